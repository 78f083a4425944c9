#include "tools/json.h"

#include <cmath>
#include <cstdio>

namespace devcmd::tool {

namespace {

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the bytes
// there do not form one (overlong forms, surrogates and values above
// U+10FFFF included).
size_t Utf8SequenceLength(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t n;
    uint32_t cp;
    if (c < 0x80) return 1;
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
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3f);
    }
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

const Json* Json::Find(std::string_view key) const {
    if (!IsObject()) return nullptr;
    for (const auto& [k, v] : std::get<Object>(v_)) {
        if (k == key) return &v;
    }
    return nullptr;
}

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

}  // namespace devcmd::tool
