// Port aliases: "COMn" names that a host gives to any serial device of its
// own choosing, such as the stable /dev/serial/by-id/... names of USB
// adapters, which neither fit the port field nor keep a number of the fixed
// table when adapters are replugged.
//
// Sources, the first that names a port wins:
//   1. aliases given by the program itself (AddProcessAlias), for a device
//      named by a path too long for the port field;
//   2. the file named by the environment variable DEVCMD_PORTS;
//   3. the system's file (SystemAliasFile(): /etc/devcmd/ports on Linux).
// A port without an alias keeps the platform's fixed table.
//
// File format, one alias a line:
//
//   # comment
//   COM40  /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0
//
// The name is "COM" and 1..255 as UART_Init takes it; the target is an
// absolute path under /dev/. Blank lines and text after '#' are ignored. A
// line that breaks these rules, and a second line for the same name in one
// file, are ignored (ListAliases reports them). Whether a target really is a
// tty device is checked when it is used (the back-end's AliasTargetOk), not
// here, since the device may come and go.
//
// Files are read into fixed buffers of one block per lookup (per survey of
// all ports for ChkSerial), and a lookup parses them again, so that every
// open sees the files as they are now. Only a plain file of at most
// kMaxAliasFile bytes is read; anything else in its place (a FIFO, a
// terminal, a device, a directory, a longer file) counts as no file, so that
// no opening of a port can wait on it or read without end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace devcmd::serial {

inline constexpr size_t kMaxAliasTarget = 255;  // longest target path, characters
inline constexpr size_t kMaxAliasFile = 16384;  // a longer file is not read
inline constexpr int kMaxProcessAliases = 16;
inline constexpr const char* kAliasFileEnv = "DEVCMD_PORTS";

enum class AliasIssue : uint8_t {
    kNone,
    kBadName,    // the first word is not COM1..COM255
    kBadTarget,  // the target is no absolute path under /dev/, or holds ".."
    kTooLong,    // the target is longer than kMaxAliasTarget
    kFields,     // not exactly two words
    kDuplicate,  // the name has an earlier line in the same file
};

// Text of the issue, for listings: "not a COMn name", ...
const char* AliasIssueText(AliasIssue issue);

// One alias file as read: `present` when it could be read at all.
struct AliasFile {
    char path[4096] = {};
    char text[kMaxAliasFile + 1] = {};
    size_t len = 0;
    bool present = false;
    bool tooLarge = false;  // a plain file longer than kMaxAliasFile: not read
    bool notPlain = false;  // no plain file (a FIFO, a device, ...): not read
};

// The files of sources 2 and 3, read now.
struct AliasSources {
    AliasFile env;     // $DEVCMD_PORTS (path empty when unset)
    AliasFile system;  // the system's file
};
void LoadAliasSources(AliasSources* sources);

// One line of a file as parsed; the views point into the file's text.
struct AliasLine {
    int lineNo = 0;
    int com = 0;  // 1..255 when the name parsed
    const char* target = nullptr;
    size_t targetLen = 0;
    AliasIssue issue = AliasIssue::kNone;
};

// Calls fn(const AliasLine&) for every line that is neither blank nor a
// comment, in order.
template <class Fn>
void ForEachAliasLine(const AliasFile& file, Fn&& fn);

// Target of COMn, zero-terminated into `target`; false when no source names
// the port (or the target does not fit). Source 1 first, then 2, then 3.
bool FindAlias(const AliasSources& sources, int n, std::span<char> target);

// The same with the files read now.
bool FindAlias(int n, std::span<char> target);

// Gives `target` a COMn name for the rest of the process and returns n, or
// 0 when the target is refused (not a /dev path, too long) or the table is
// full. The same target gets the same name again. Names are taken from
// COM255 downward, among those without an entry of the fixed table or of the
// alias files.
int AddProcessAlias(const char* target);

// Parses "COMn" as UART_Init does: "COM" in any case, then 1..255 without a
// leading zero; the text ends after the digits. Returns n or 0.
int ParseComName(const char* name, size_t len);

// --- details -------------------------------------------------------------

namespace detail {
// Parses one line [begin, end); false for a blank or comment line.
bool ParseAliasLine(const char* begin, const char* end, AliasLine* out);
}  // namespace detail

template <class Fn>
void ForEachAliasLine(const AliasFile& file, Fn&& fn) {
    if (!file.present) return;
    const char* p = file.text;
    const char* const end = file.text + file.len;
    int lineNo = 0;
    // Names seen in this file, for the duplicate check.
    bool seen[256] = {};
    while (p < end) {
        const char* eol = p;
        while (eol < end && *eol != '\n') ++eol;
        ++lineNo;
        AliasLine line;
        if (detail::ParseAliasLine(p, eol, &line)) {
            line.lineNo = lineNo;
            if (line.issue == AliasIssue::kNone) {
                if (seen[line.com]) {
                    line.issue = AliasIssue::kDuplicate;
                } else {
                    seen[line.com] = true;
                }
            }
            fn(static_cast<const AliasLine&>(line));
        }
        p = eol + 1;
    }
}

}  // namespace devcmd::serial
