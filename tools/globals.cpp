/*
 * "always" and "never" decide outright; any other value asks whether standard error is a terminal.
 */
#include <unistd.h>

#include "tools/commands.h"

namespace devcmd::tool {

bool Globals::ProgressWanted() const {
    if (progress == "always") return true;
    if (progress == "never") return false;
    return isatty(STDERR_FILENO) == 1;
}

}  // namespace devcmd::tool
