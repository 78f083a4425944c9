// Windows: the loader tells the DLL of every thread's end (DllMain,
// DLL_THREAD_DETACH), so there is nothing to arrange.
#include "core/thread_end.h"

namespace devcmd {

void WatchThreadEnd() {}

}  // namespace devcmd
