// The DLL's entry point. The library's state starts with its static initial
// values and needs no work at load; a thread that ends gives back what it
// took of the library's (core/thread_end.h).
//
// The loader's per-thread notifications stay on: they are how the library
// learns of a thread's end, and the loader refuses
// DisableThreadLibraryCalls() for a DLL with a TLS directory, as this one
// has.
#include <windows.h>

#include "core/thread_end.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_THREAD_DETACH) devcmd::ThreadEnded();
    return TRUE;
}
