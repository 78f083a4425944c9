// The DLL's entry point. The library keeps no per-thread state, so the
// loader need not call it for every thread that the host starts or ends.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    // Refused for a DLL with static thread-local storage (the runtime linked
    // in may have some); the notifications then simply keep coming.
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}
