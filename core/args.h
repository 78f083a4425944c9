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
#include "devcmd.h"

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
    (void)std::snprintf(what, sizeof what, "%s[%d]", list, static_cast<int>(i));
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

// The body lengths a command accepts (a command frame's body, and so what
// every exchange checks first with 90002).
inline constexpr int kMinBodyLen = 4;
inline constexpr int kMaxBodyLen = 1440;
// What a relayed command's envelope and inner header take of those bytes.
inline constexpr int kRelayOverheadLen = 48;

// When an operation reads the bytes at cmd: a command or a relayed command
// only with a length its own check lets through (a length out of range keeps
// its own code), an upload with any image of at least one byte.
enum class CmdUse { kCommand, kRelayed, kImage };

// The checks that CmdEther, CmdSerial, the relayed commands and the uploads
// make on entry: 0 when req and the transport's record (and remote, when the
// call takes one) are there, and cmd where it would be read (`use`); else
// 90004, recorded, naming the first missing one. The other record is not
// looked at (pass nullptr for it).
int RefuseMissing(const CmdReq* req, const void* transport, const char* transportName,
                  const RemoteAddr* remote = nullptr, bool needsRemote = false,
                  CmdUse use = CmdUse::kCommand);

// The checks that ParaCmdEther and ParaFirmUp make before anything else:
// req, ether and cmd; with a positive count, the arrays, and for every
// device that takes part (result entry 0) its response buffer and its
// hardware address. 0 when all are there; else 90004, recorded, naming the
// first missing one, and written into every result entry when there is a
// result list. Reads the arrays only; touches no socket and no ARP entry.
int RefuseParaMissing(ParaCmdReq* req, const EtherParam* ether, CmdUse use = CmdUse::kCommand);

// Address texts: the 16 characters of an EtherParam address field.
inline constexpr size_t kAddressTextMax = 16;
using AddressText = BoundedText<kAddressTextMax>;

}  // namespace devcmd
