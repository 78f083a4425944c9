// The shared library's own translation unit. On POSIX there is nothing to do
// at load time: the library needs no initialisation and its state starts
// with its static initial values. (A Windows build turns off per-thread
// attach notifications in its entry point, core/win/dllmain.cpp.)
