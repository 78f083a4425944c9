// The DLL's entry point. It does nothing: the library's state starts with its
// static initial values and needs no work at load.
//
// The loader's per-thread notifications stay on. The DLL has a TLS directory
// (the C++ runtime's per-thread data, and the buffers of GetErr() that each
// thread gives back when it ends), and for such a DLL the loader refuses
// DisableThreadLibraryCalls(); the notifications are also how the runtime
// runs a thread's thread_local destructors when the thread ends.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD /*reason*/, LPVOID /*reserved*/) {
    return TRUE;
}
