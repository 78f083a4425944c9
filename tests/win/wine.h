// Where the Windows tests run: under Wine, or on Windows itself. Wine is
// known by the function that only its ntdll exports. Where Wine is known to
// behave unlike Windows, a test checks Wine's behaviour under Wine and
// Windows' behaviour elsewhere, and says which one it saw.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

namespace devcmd::wintest {

// Wine's version text, or nullptr on Windows.
inline const char* WineVersion() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll == nullptr) return nullptr;
    // Through the generic function type, which any function pointer may be
    // cast to and from without a warning.
    const auto generic = reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "wine_get_version"));
    if (generic == nullptr) return nullptr;
    return reinterpret_cast<const char* (*)()>(generic)();
}

inline bool UnderWine() {
    return WineVersion() != nullptr;
}

// Prints a line about a place where Wine differs from Windows, in the
// program's output next to the test that met it.
inline void NoteWineDifference(const std::string& what) {
    std::printf("[   WINE   ] %s (Wine %s)\n", what.c_str(), WineVersion() != nullptr ? WineVersion() : "?");
    std::fflush(stdout);
}

}  // namespace devcmd::wintest
