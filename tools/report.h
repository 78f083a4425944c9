// How the tool reports: exit statuses, the error record of --json, the
// message on standard error, and the describing text for a bare code.
#pragma once

#include <cstdint>
#include <string>

#include "tools/json.h"

namespace devcmd::tool {

// Exit statuses of devcmd.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;       // the operation (or one device) failed
inline constexpr int kExitUsage = 2;        // the command line was wrong
inline constexpr int kExitLocal = 3;        // a local resource failed: a file, the simulator
inline constexpr int kExitCancelled = 130;  // Ctrl-C (128 + SIGINT)

inline constexpr int32_t kCancelCode = 91001;

// The code and message that describe a library result: for 91001 the cancel;
// when the library's error state holds this very code, its message exactly;
// otherwise DescribeCode().
struct ErrorInfo {
    ErrorInfo() = default;
    ErrorInfo(int32_t c, std::string m, std::string h = {})
        : code(c), message(std::move(m)), hint(std::move(h)) {}
    int32_t code = 0;
    std::string message;
    std::string hint;  // what the message means here, for people ("" when it speaks for itself)
};
ErrorInfo ErrorFor(int32_t result);

// A text for a code without its formatted message: the library's fixed
// message for codes whose message has no placeholder, the message's words up
// to the placeholder for the others, the system's text for an error number.
std::string DescribeCode(int32_t code);

// {"code": .., "message": ..}, and "hint" when there is one.
Json ErrorJson(const ErrorInfo& e);

// The message without the line feeds and blanks that some library messages
// end with, for one-line output.
std::string OneLine(const std::string& message);

// Writes "devcmd: <what>: <message> (code N)" to standard error, or with a
// hint "devcmd: <what>: <hint>; library: <message> (code N)"; `tail` (such
// as ", 3 attempts, 2 resends") goes at the end of the line.
void PrintError(const std::string& what, const ErrorInfo& e, const std::string& tail = "");

// Prints doc to standard output as one JSON document (indented).
void PrintJson(const Json& doc);
// Whether PrintJson() has printed a document in this run.
bool JsonPrinted();

// A mistake of the command line: writes "devcmd: <text>" to standard error,
// keeps the text for the --json error document (UsageJson) and returns
// kExitUsage, so that a caller reports and leaves in one statement.
int UsageError(const std::string& text);

// The JSON document of a run that ended with kExitUsage: {"ok": false,
// "usage": true, "exitStatus": 2, "error": {"message": the first usage text}}.
Json UsageJson();

// A note on standard error that does not stop the run ("devcmd: warning: ...").
void Warn(const std::string& text);

}  // namespace devcmd::tool
