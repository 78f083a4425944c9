// The shared library's own translation unit. There is nothing to do at load
// time: the library needs no initialisation and its state starts with its
// static initial values. (The Windows DLL's entry point, core/win/dllmain.cpp,
// does nothing either.)
