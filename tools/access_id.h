// Where the Access ID of a run comes from. The command line is readable by
// every local user (ps, /proc/PID/cmdline) for as long as the tool runs, so
// the Access ID is best given in a file only its owner can read, or in the
// environment, which only the same user (and root) can read.
//
// Precedence: --access-id or --access-id-file (not both), then the
// environment's DEVCMD_ACCESS_ID, then the library's built-in one.
#pragma once

#include <cstdint>
#include <string>

namespace devcmd::tool {

inline constexpr const char kAccessIdEnv[] = "DEVCMD_ACCESS_ID";

struct AccessIdChoice {
    bool given = false;  // false: the built-in one stays
    uint32_t id = 0;
    std::string source;  // "--access-id", "--access-id-file FILE", "DEVCMD_ACCESS_ID"
};

// Chooses the Access ID from the option texts ("" when not given) and the
// environment's value (nullptr or "" when unset). Returns 0 with *out filled,
// or the exit status of the failure with its text in *why: the command
// line's (a bad number, both options, a file that is missing, not a regular
// file, or readable by others) or a local one (a file that cannot be read).
int ChooseAccessId(const std::string& option, const std::string& file, const char* env, AccessIdChoice* out,
                   std::string* why);

}  // namespace devcmd::tool
