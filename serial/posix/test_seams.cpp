// The Linux serial back-end's test seams: its ioctl replaced, its view of
// the file tree rooted elsewhere. Built into the test library only
// (devcmd_testing), never into the shipped one.
#include <cstdio>

#include "serial/posix/backend.h"

namespace devcmd::serial::posix {

IoctlFn SetIoctlForTest(IoctlFn fn) {
    return gIoctlHook.exchange(fn);
}

void SetTreeRootForTest(const char* root) {
    (void)std::snprintf(gTreeRoot, sizeof gTreeRoot, "%s", root != nullptr ? root : "");
}

}  // namespace devcmd::serial::posix
