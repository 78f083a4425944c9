/*
 * Stores, writes and reads JSON. A Json holds one alternative of the variant v_, and a null one
 * turns into an object or array at the first Set or Push. Dump walks the tree recursively through
 * DumpTo and escapes strings so that bytes which are not UTF-8 still give valid output. Parse runs
 * the recursive Parser, whose methods share one read position and give up on the whole text at the
 * first error. The read accessors answer a wrong type or a missing entry with a fallback or a
 * shared null, so lookups can be chained without checks.
 */
#include "tools/json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace devcmd::tool {

namespace {

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the bytes
// there do not form one (overlong forms, surrogates and values above
// U+10FFFF included).
size_t Utf8SequenceLength(std::string_view s, size_t i) {
    // Reads bytes as unsigned, since a plain char may be negative from 0x80 up and would break the
    // range tests.
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t n;
    uint32_t cp;
    if (c < 0x80) return 1;
    // c0 and c1 could only start overlong forms, and f5 and above would exceed U+10FFFF. These and
    // stray continuation bytes end in the final else.
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string is invalid; this check also keeps the loop below
    // within bounds.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xc0) != 0x80) return 0;
        // Each continuation byte adds six bits: e2 82 ac gives 2, then 0x82, then 0x20ac.
        cp = (cp << 6) | (b(i + k) & 0x3f);
    }
    // Two-byte overlong forms need no test here, because the lead byte range already excludes
    // them.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff) return 0;
    if (cp >= 0xd800 && cp <= 0xdfff) return 0;
    return n;
}

void AppendEscapedByte(std::string& out, unsigned char c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", c);
    out += buf;
}

void Indent(std::string& out, int depth) {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
    out += '"';
    // The loop header does not advance i. Each path moves it by what it consumed and then
    // continues the loop, not the switch; a new case must do the same or the loop never ends.
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                ++i;
                continue;
            case '\\':
                out += "\\\\";
                ++i;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            case '\b':
                out += "\\b";
                ++i;
                continue;
            case '\f':
                out += "\\f";
                ++i;
                continue;
            default:
                break;
        }
        // JSON would allow 0x7f unescaped, but it is written as an escape like the other control
        // characters.
        if (c < 0x20 || c == 0x7f) {
            AppendEscapedByte(out, c);
            ++i;
            continue;
        }
        const size_t n = Utf8SequenceLength(s, i);
        if (n == 0) {
            // Not UTF-8: show the byte as the code point of the same value,
            // which keeps the output valid and the byte recognisable.
            AppendEscapedByte(out, c);
            ++i;
            continue;
        }
        out.append(s.substr(i, n));
        i += n;
    }
    out += '"';
}

// Replaces the value of an existing key in place, so the key keeps its position, and appends a new
// key at the end. On a value that is neither null nor an object, std::get throws
// std::bad_variant_access.
Json& Json::Set(std::string_view key, Json value) {
    if (IsNull()) v_ = Object{};
    auto& obj = std::get<Object>(v_);
    for (auto& [k, v] : obj) {
        if (k == key) {
            v = std::move(value);
            return v;
        }
    }
    obj.emplace_back(std::string(key), std::move(value));
    return obj.back().second;
}

// The pointer refers to the entry inside this value, so it must not outlive it. Null means either
// a missing key or a value that is not an object.
const Json* Json::Find(std::string_view key) const {
    if (!IsObject()) return nullptr;
    for (const auto& [k, v] : std::get<Object>(v_)) {
        if (k == key) return &v;
    }
    return nullptr;
}

// Like Set, it turns null into the container it needs and throws on any other type.
Json& Json::Push(Json value) {
    if (IsNull()) v_ = Array{};
    auto& arr = std::get<Array>(v_);
    arr.push_back(std::move(value));
    return arr.back();
}

std::string Json::Dump(bool pretty) const {
    std::string out;
    DumpTo(out, pretty, 0);
    return out;
}

// Tests the alternatives in turn, which leaves only the object for the last branch. The depth
// affects indentation alone.
void Json::DumpTo(std::string& out, bool pretty, int depth) const {
    if (std::holds_alternative<std::monostate>(v_)) {
        out += "null";
    } else if (const bool* b = std::get_if<bool>(&v_)) {
        out += *b ? "true" : "false";
    } else if (const int64_t* i = std::get_if<int64_t>(&v_)) {
        out += std::to_string(*i);
    } else if (const double* d = std::get_if<double>(&v_)) {
        if (!std::isfinite(*d)) {
            out += "null";  // JSON has no NaN or infinity
        } else {
            char buf[32];
            // Six significant digits are kept, so 1234567.0 is written as 1.23457e+06. A whole
            // double such as 2.0 is written as 2 and reads back as an integer.
            std::snprintf(buf, sizeof buf, "%.6g", *d);
            out += buf;
        }
    } else if (const std::string* s = std::get_if<std::string>(&v_)) {
        AppendJsonString(out, *s);
    } else if (const Array* a = std::get_if<Array>(&v_)) {
        out += '[';
        for (size_t k = 0; k < a->size(); ++k) {
            if (k) out += ',';
            if (pretty) Indent(out, depth + 1);
            (*a)[k].DumpTo(out, pretty, depth + 1);
        }
        // Puts the closing bracket on its own line, while an empty array stays as [].
        if (pretty && !a->empty()) Indent(out, depth);
        out += ']';
    } else {
        const Object& o = std::get<Object>(v_);
        out += '{';
        for (size_t k = 0; k < o.size(); ++k) {
            if (k) out += ',';
            if (pretty) Indent(out, depth + 1);
            AppendJsonString(out, o[k].first);
            out += pretty ? ": " : ":";
            o[k].second.DumpTo(out, pretty, depth + 1);
        }
        if (pretty && !o.empty()) Indent(out, depth);
        out += '}';
    }
}

namespace {

// One static null gives the index operators something to refer to after a failed lookup, and
// indexing it again yields the same null.
const Json& NullJson() {
    static const Json kNull;
    return kNull;
}

// A recursive descent parser. i_ is the next unread character, and each method leaves it just
// after what it accepted. After a failure the position has no meaning, as the empty result is
// passed all the way up.
class Parser {
  public:
    explicit Parser(std::string_view text) : t_(text) {}

    std::optional<Json> Document() {
        auto v = Value(0);
        Blanks();
        // Blanks may follow the value, but any other text after it makes the whole document
        // invalid.
        if (!v || i_ != t_.size()) return std::nullopt;
        return v;
    }

  private:
    void Blanks() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
    }
    // Moves on only when the word matches. It does not look at what follows: in "truex" the word
    // is accepted and the caller then fails on the x.
    bool Literal(std::string_view word) {
        if (t_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }
    std::optional<Json> Value(int depth) {
        // The outermost value has depth 0, so 65 nested arrays are accepted if the innermost is
        // empty, while a value inside that one would have depth 65 and is refused.
        if (depth > 64) return std::nullopt;  // nesting bound: no stack exhaustion on hostile input
        Blanks();
        if (i_ >= t_.size()) return std::nullopt;
        const char c = t_[i_];
        if (c == '{') return ObjectValue(depth);
        if (c == '[') return ArrayValue(depth);
        if (c == '"') {
            auto s = String();
            if (!s) return std::nullopt;
            return Json(std::move(*s));
        }
        if (Literal("true")) return Json(true);
        if (Literal("false")) return Json(false);
        if (Literal("null")) return Json();
        // Whatever is left must be a number; Number refuses text that has no digit where one is
        // due.
        return Number();
    }
    std::optional<Json> ObjectValue(int depth) {
        ++i_;
        Json obj = Json::MakeObject();
        Blanks();
        // The empty object is handled only here. After a comma the loop insists on another key, so
        // a trailing comma as in {"a":1,} is refused.
        if (i_ < t_.size() && t_[i_] == '}') {
            ++i_;
            return obj;
        }
        while (true) {
            Blanks();
            if (i_ >= t_.size() || t_[i_] != '"') return std::nullopt;
            auto key = String();
            if (!key) return std::nullopt;
            Blanks();
            if (i_ >= t_.size() || t_[i_] != ':') return std::nullopt;
            ++i_;
            auto v = Value(depth + 1);
            if (!v) return std::nullopt;
            // With a repeated key Set overwrites, so the last value wins at the position of the
            // first.
            obj.Set(*key, std::move(*v));
            Blanks();
            if (i_ >= t_.size()) return std::nullopt;
            if (t_[i_] == ',') {
                ++i_;
                continue;
            }
            if (t_[i_] == '}') {
                ++i_;
                return obj;
            }
            return std::nullopt;
        }
    }
    std::optional<Json> ArrayValue(int depth) {
        ++i_;
        Json arr = Json::MakeArray();
        Blanks();
        // As with objects, only this test accepts an empty array; in [1,] the bracket after the
        // comma reaches Number and fails.
        if (i_ < t_.size() && t_[i_] == ']') {
            ++i_;
            return arr;
        }
        while (true) {
            auto v = Value(depth + 1);
            if (!v) return std::nullopt;
            arr.Push(std::move(*v));
            Blanks();
            if (i_ >= t_.size()) return std::nullopt;
            if (t_[i_] == ',') {
                ++i_;
                continue;
            }
            if (t_[i_] == ']') {
                ++i_;
                return arr;
            }
            return std::nullopt;
        }
    }
    // Splits the code point into six-bit groups behind a lead byte that tells the length: 0x1f600
    // becomes f0 9f 98 80.
    static void AppendUtf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }
    // Consumes exactly four hex digits of either case, and checks first that four characters
    // remain.
    std::optional<uint32_t> Hex4() {
        if (i_ + 4 > t_.size()) return std::nullopt;
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = t_[i_++];
            int d = -1;
            if (c >= '0' && c <= '9') d = c - '0';
            if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            if (d < 0) return std::nullopt;
            v = v * 16 + static_cast<uint32_t>(d);
        }
        return v;
    }
    std::optional<std::string> String() {
        ++i_;  // the opening quote
        std::string out;
        while (i_ < t_.size()) {
            const char c = t_[i_++];
            if (c == '"') return out;
            // A raw control character, a line break included, must be escaped inside a string.
            // Bytes from 0x80 up are copied without a UTF-8 check.
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= t_.size()) return std::nullopt;
            const char e = t_[i_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    auto cp = Hex4();
                    if (!cp) return std::nullopt;
                    if (*cp < 0x100) {
                        // The writer escapes single bytes this way: give the byte back.
                        out += static_cast<char>(*cp);
                    } else if (*cp >= 0xd800 && *cp <= 0xdbff) {
                        if (!Literal("\\u")) return std::nullopt;
                        auto lo = Hex4();
                        if (!lo || *lo < 0xdc00 || *lo > 0xdfff) return std::nullopt;
                        AppendUtf8(out, 0x10000 + ((*cp - 0xd800) << 10) + (*lo - 0xdc00));
                    } else if (*cp >= 0xdc00 && *cp <= 0xdfff) {
                        return std::nullopt;
                    } else {
                        AppendUtf8(out, *cp);
                    }
                    break;
                }
                default:
                    return std::nullopt;
            }
        }
        // The text ended before the closing quote.
        return std::nullopt;
    }
    std::optional<Json> Number() {
        const size_t start = i_;
        bool isDouble = false;
        if (i_ < t_.size() && t_[i_] == '-') ++i_;
        const size_t digits = i_;
        while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
        // At least one digit is required here, after a decimal point and after an exponent mark,
        // so "-", "1." and "1e" are refused.
        if (i_ == digits) return std::nullopt;
        if (i_ < t_.size() && t_[i_] == '.') {
            isDouble = true;
            ++i_;
            const size_t frac = i_;
            while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
            if (i_ == frac) return std::nullopt;
        }
        if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
            isDouble = true;
            ++i_;
            if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
            const size_t exp = i_;
            while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
            if (i_ == exp) return std::nullopt;
        }
        const std::string text(t_.substr(start, i_ - start));
        // At most 18 characters, sign included, always fit in 64 bits, so stoll cannot overflow.
        // Longer integers become doubles and may lose their last digits.
        if (!isDouble && text.size() < 19) return Json(static_cast<long long>(std::stoll(text)));
        // A number too large for a double, such as 1e999, becomes infinity rather than an error,
        // and DumpTo then writes it as null.
        return Json(std::strtod(text.c_str(), nullptr));
    }

    // Only a view, so the text must stay alive while the parser runs; the strings it produces are
    // copies.
    std::string_view t_;
    size_t i_ = 0;
};

}  // namespace

std::optional<Json> Json::Parse(std::string_view text) {
    return Parser(text).Document();
}

// Nothing is converted: a number such as 1 gives the fallback.
bool Json::AsBool(bool fallback) const {
    const bool* b = std::get_if<bool>(&v_);
    return b ? *b : fallback;
}

int64_t Json::AsInt(int64_t fallback) const {
    if (const int64_t* i = std::get_if<int64_t>(&v_)) return *i;
    // A fraction is cut towards zero: 2.9 gives 2 and -2.9 gives -2.
    if (const double* d = std::get_if<double>(&v_)) return static_cast<int64_t>(*d);
    return fallback;
}

double Json::AsDouble(double fallback) const {
    // Integers beyond 2^53 may be rounded here, as a double cannot hold each of them exactly.
    if (const int64_t* i = std::get_if<int64_t>(&v_)) return static_cast<double>(*i);
    if (const double* d = std::get_if<double>(&v_)) return *d;
    return fallback;
}

// Other types are not rendered as text: the number 5 gives an empty string, just as a missing
// entry does.
std::string Json::AsString() const {
    const std::string* s = std::get_if<std::string>(&v_);
    return s ? *s : std::string();
}

// Counts elements or keys; a string has size 0, whatever its length.
size_t Json::Size() const {
    if (const Array* a = std::get_if<Array>(&v_)) return a->size();
    if (const Object* o = std::get_if<Object>(&v_)) return o->size();
    return 0;
}

// An index past the end and a value that is not an array both give the shared null.
const Json& Json::operator[](size_t index) const {
    const Array* a = std::get_if<Array>(&v_);
    return a && index < a->size() ? (*a)[index] : NullJson();
}

// A missing key and a key stored as null look alike here; Find tells them apart.
const Json& Json::operator[](std::string_view key) const {
    const Json* v = Find(key);
    return v ? *v : NullJson();
}

}  // namespace devcmd::tool
