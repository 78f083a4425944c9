#include "tools/report.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "tools/library_surface.h"

namespace devcmd::tool {

std::string OneLine(const std::string& message) {
    std::string s = message;
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    // The end is already trimmed, so only breaks inside the message become blanks.
    for (char& c : s) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return s;
}

std::string DescribeCode(int32_t code) {
    if (code == 0) return "OK";
    if (code == kCancelCode) return "Operation cancelled";
    // The library's own table of codes (core/errors.h).
    for (const lib::ErrorCodeInfo& t : lib::kErrorCodes) {
        if (t.code == code) return t.text;
    }
    // The library's table is searched first, so its text wins over the system's for a number in
    // both.
    if (code > 0 && code < 4096) return std::strerror(code);
    return "error " + std::to_string(code);
}

ErrorInfo ErrorFor(int32_t result) {
    ErrorInfo e;
    e.code = result;
    if (result == 0) {
        e.message = "OK";
    } else if (result == kCancelCode) {
        // The library's formatted message is used only while its last code equals this result;
        // otherwise the text could belong to a different failure.
        e.message = "Operation cancelled";
    } else if (lib::LastErrCode() == result) {
        e.message = GetErr();
    } else {
        e.message = DescribeCode(result);
    }
    return e;
}

Json ErrorJson(const ErrorInfo& e) {
    Json j = Json::MakeObject();
    j.Set("code", e.code);
    j.Set("message", e.message);
    if (!e.hint.empty()) j.Set("hint", e.hint);
    return j;
}

void PrintError(const std::string& what, const ErrorInfo& e, const std::string& tail) {
    if (e.hint.empty()) {
        std::fprintf(stderr, "devcmd: %s: %s (code %d)%s\n", what.c_str(), OneLine(e.message).c_str(), e.code,
                     tail.c_str());
    } else {
        std::fprintf(stderr, "devcmd: %s: %s; library: %s (code %d)%s\n", what.c_str(), e.hint.c_str(),
                     OneLine(e.message).c_str(), e.code, tail.c_str());
    }
}

namespace {
std::string& FirstUsageText() {
    static std::string text;
    return text;
}
}  // namespace

int UsageError(const std::string& text) {
    std::fprintf(stderr, "devcmd: %s\n", text.c_str());
    // The first mistake is the one to fix; later texts follow from it.
    if (FirstUsageText().empty()) FirstUsageText() = text;
    return kExitUsage;
}

Json UsageJson() {
    Json doc = Json::MakeObject();
    doc.Set("ok", false);
    doc.Set("usage", true);
    doc.Set("exitStatus", kExitUsage);
    Json e = Json::MakeObject();
    e.Set("message",
          FirstUsageText().empty() ? std::string("bad command line (see standard error)") : FirstUsageText());
    doc.Set("error", std::move(e));
    return doc;
}

void Warn(const std::string& text) {
    std::fprintf(stderr, "devcmd: warning: %s\n", text.c_str());
}

namespace {
bool jsonPrinted = false;
}  // namespace

bool JsonPrinted() {
    return jsonPrinted;
}

void PrintJson(const Json& doc) {
    jsonPrinted = true;
    const std::string text = doc.Dump(true);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace devcmd::tool
