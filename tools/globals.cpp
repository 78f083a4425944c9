#include <cstdio>

#include "tools/commands.h"
#include "tools/platform.h"

namespace devcmd::tool {

bool Globals::ProgressWanted() const {
    if (progress == "always") return true;
    if (progress == "never") return false;
    return platform::IsTerminal(stderr);
}

}  // namespace devcmd::tool
