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

  private:
    void DumpTo(std::string& out, bool pretty, int depth) const;

    std::variant<std::monostate, bool, int64_t, double, std::string, Array, Object> v_;
};

// Appends s as a JSON string literal (quotes included) to out.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace devcmd::tool
