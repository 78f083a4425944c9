// Tells from inside the target whether it can do what a whole program under
// test needs (for the tests that run a program, not a GoogleTest case):
// exits 77 with the reason on standard output where it cannot, 0 where it can.
//
//   devcmd_emulation_probe termios2|neighbours...
#include <cstdio>
#include <cstring>

#include "tests/support/emulation.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* why = nullptr;
        if (std::strcmp(argv[i], "termios2") == 0) {
            why = devcmd::test::NoTermios2();
        } else if (std::strcmp(argv[i], "neighbours") == 0) {
            why = devcmd::test::NoNeighbourNetlink();
        } else {
            std::fprintf(stderr, "devcmd_emulation_probe: unknown need %s\n", argv[i]);
            return 2;
        }
        if (why != nullptr) {
            std::printf("SKIPPED: %s\n", why);
            return 77;
        }
    }
    return 0;
}
