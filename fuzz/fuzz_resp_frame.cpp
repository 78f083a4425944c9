// ChkRespFrame over arbitrary received bytes, as a UDP datagram or an
// unwrapped serial or relayed packet hands them to it.
//
// The frame lies in a buffer of exactly the received size, so reading or
// writing one byte past what arrived is an AddressSanitizer finding. Beyond
// memory safety the fuzzer checks the outcome against a reference written
// here from the frame layout: which inputs are accepted, the body and its
// length, the terminating zero, and on a refusal the code, the message, and
// that neither the buffer nor the length changed.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/state.h"
#include "fuzz_check.h"
#include "protocol/frame.h"

namespace {

constexpr uint8_t kMarker[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xab};

struct Expected {
    int32_t code = 0;  // 0: accepted
    char message[128] = {};
    int32_t bodyLen = 0;
};

Expected Reference(const uint8_t* f, size_t size) {
    Expected e;
    if (size < 34 || size > 1472) {
        e.code = 90011;
        std::snprintf(e.message, sizeof e.message, "Invalid Recv Data Length (34~1472B), %d",
                      static_cast<int>(size));
        return e;
    }
    unsigned diff = 0;
    for (int i = 0; i < 8; ++i) diff |= f[2 + i] ^ kMarker[i];
    if (diff != 0) {
        e.code = 90012;
        std::snprintf(e.message, sizeof e.message, "Format Indication Code(aaaaaaaa_aaaaaaab), %x", diff);
        return e;
    }
    const int dbl = f[12] + 256 * f[13];
    if (dbl < 20 || dbl > 1456 || static_cast<size_t>(14 + dbl) > size) {
        e.code = 90013;
        std::snprintf(e.message, sizeof e.message, "Data Body Length (20~1456B), %d", dbl);
        return e;
    }
    e.bodyLen = dbl - 16;
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Past 4096 bytes nothing new can happen: everything above 1472 is
    // refused by its length alone.
    if (size > 4096) return 0;
    std::vector<uint8_t> buf(data, data + size);
    int32_t len = static_cast<int32_t>(size);
    devcmd::ErrCode = 0;
    std::snprintf(devcmd::ErrMsg, sizeof devcmd::ErrMsg, "before");

    const int r = devcmd::ChkRespFrame(buf.data(), &len);
    const Expected e = Reference(data, size);
    if (e.code == 0) {
        FUZZ_CHECK(r == 1);
        FUZZ_CHECK(len == e.bodyLen);
        FUZZ_CHECK(len >= 4 && len <= 1440);
        FUZZ_CHECK(std::memcmp(buf.data(), data + 30, static_cast<size_t>(len)) == 0);
        FUZZ_CHECK(buf[static_cast<size_t>(len)] == 0);
        // Success records nothing.
        FUZZ_CHECK(devcmd::ErrCode == 0);
        FUZZ_CHECK(std::strcmp(devcmd::ErrMsg, "before") == 0);
    } else {
        FUZZ_CHECK(r == 0);
        FUZZ_CHECK(len == static_cast<int32_t>(size));
        FUZZ_CHECK(size == 0 || std::memcmp(buf.data(), data, size) == 0);
        FUZZ_CHECK(devcmd::ErrCode == e.code);
        FUZZ_CHECK(std::strcmp(devcmd::ErrMsg, e.message) == 0);
    }
    return 0;
}
