// A small JSON value for the tool's --json output.
//
// Objects keep their keys in insertion order, so the output reads in the order
// the tool writes it. Strings are bytes: valid UTF-8 passes through, control
// characters and bytes that do not form valid UTF-8 are escaped, so the output
// is always valid JSON whatever a device name or a library message holds.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace devcmd::tool {

class Json {
  public:
    using Array = std::vector<Json>;
    using Object = std::vector<std::pair<std::string, Json>>;

    Json() = default;  // null
    Json(std::nullptr_t) {}
    Json(bool b) : v_(b) {}
    Json(int v) : v_(int64_t{v}) {}
    Json(unsigned v) : v_(int64_t{v}) {}
    Json(long v) : v_(int64_t{v}) {}
    Json(unsigned long v) : v_(static_cast<int64_t>(v)) {}
    Json(long long v) : v_(int64_t{v}) {}
    Json(unsigned long long v) : v_(static_cast<int64_t>(v)) {}
    Json(double d) : v_(d) {}
    Json(const char* s) : v_(std::string(s)) {}
    Json(std::string s) : v_(std::move(s)) {}
    Json(std::string_view s) : v_(std::string(s)) {}
    Json(Array a) : v_(std::move(a)) {}
    Json(Object o) : v_(std::move(o)) {}

    static Json MakeObject() { return Json(Object{}); }
    static Json MakeArray() { return Json(Array{}); }

    bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
    bool IsObject() const { return std::holds_alternative<Object>(v_); }
    bool IsArray() const { return std::holds_alternative<Array>(v_); }

    // Object access: sets (or replaces) a key; the value turns into an object
    // first if it was null.
    Json& Set(std::string_view key, Json value);
    // The value stored under key, or nullptr.
    const Json* Find(std::string_view key) const;
    // Array access: appends; a null value turns into an array first.
    Json& Push(Json value);

    // Compact (one line) or indented text.
    std::string Dump(bool pretty = false) const;

    // Reads one JSON document (what Dump writes, and standard JSON in
    // general; \u escapes above U+00FF come back as UTF-8). nullopt when the
    // text is not JSON or has anything but blanks after the document.
    static std::optional<Json> Parse(std::string_view text);

    // Readers for parsed documents; a value of another type gives the
    // fallback (or an empty string, or a null value).
    bool IsBool() const { return std::holds_alternative<bool>(v_); }
    bool IsNumber() const {
        return std::holds_alternative<int64_t>(v_) || std::holds_alternative<double>(v_);
    }
    bool IsString() const { return std::holds_alternative<std::string>(v_); }
    bool AsBool(bool fallback = false) const;
    int64_t AsInt(int64_t fallback = 0) const;
    double AsDouble(double fallback = 0) const;
    std::string AsString() const;
    size_t Size() const;                                 // elements of an array, keys of an object
    const Json& operator[](size_t index) const;          // array element
    const Json& operator[](std::string_view key) const;  // object member

  private:
    void DumpTo(std::string& out, bool pretty, int depth) const;

    std::variant<std::monostate, bool, int64_t, double, std::string, Array, Object> v_;
};

// Appends s as a JSON string literal (quotes included) to out.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace devcmd::tool
