// Checks that the exported functions make on their arguments before they do
// anything else: a null pointer is refused with 90004 and the argument's
// name, and a text from the host is read no further than its record field
// (or the longest text the call accepts), so that a text without its zero is
// never read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/state.h"

namespace devcmd {

// True, with 90004 "Invalid Argument, <what> is NULL" recorded, when p is null.
inline bool RefuseNull(const void* p, const char* what) {
    if (p != nullptr) return false;
    SetErr(kErrNullArgument, MSG_NULL_ARGUMENT, what);
    return true;
}

// True, with 90004 naming the entry ("macList[7]"), when entry i is null.
inline bool RefuseNullEntry(const void* p, const char* list, int32_t i) {
    if (p != nullptr) return false;
    char what[40];
    std::snprintf(what, sizeof what, "%s[%d]", list, static_cast<int>(i));
    SetErr(kErrNullArgument, MSG_NULL_ARGUMENT, what);
    return true;
}

// A host's text read at most N bytes far, kept with a terminator of its own.
// A text without a zero among its first N bytes is kept as those N bytes;
// Full() then tells that it filled them.
template <size_t N>
class BoundedText {
  public:
    explicit BoundedText(const char* text) {
        const size_t len = text != nullptr ? strnlen(text, N) : 0;
        if (len > 0) std::memcpy(buf_, text, len);
        buf_[len] = '\0';
        len_ = len;
    }
    const char* c_str() const { return buf_; }
    size_t size() const { return len_; }
    bool Full() const { return len_ == N; }

  private:
    char buf_[N + 1];
    size_t len_ = 0;
};

// Address texts: the 16 characters of an EtherParam address field.
inline constexpr size_t kAddressTextMax = 16;
using AddressText = BoundedText<kAddressTextMax>;

}  // namespace devcmd
