// What went on the wire during the tool's run: a count of the frames sent
// and of the resends among them (for the final line of every operation),
// and with --trace one line per frame on standard error (--trace-hex adds
// the bytes). Built on the exchange engines' internal trace function.
#pragma once

#include <cstdint>

namespace devcmd::tool {

class WireTrace {
  public:
    // Registers with the library for the rest of the run; lines are printed
    // only when `print` (and the bytes when `hex`).
    static void Install(bool print, bool hex);
    static void Uninstall();

    // Since the last Reset(): frames sent (every attempt), the resends among
    // them (attempts after the first), and frames received.
    static void Reset();
    static int64_t Sent();
    static int64_t Resends();
    static int64_t Received();
    // ", 3 attempts, 2 resends" (", 1 attempt, 0 resends") for a final line.
    static const char* Summary();
};

}  // namespace devcmd::tool
