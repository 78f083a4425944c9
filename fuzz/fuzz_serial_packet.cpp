// The receiving half of the serial packet framing (un-escape, checksum, frame
// check) over arbitrary line bytes, as one complete packet arrives from the
// port.
//
// Two kinds of input, told apart by the first byte:
//
//   even: the rest is one packet as it came off the line (normally ending in
//         the terminator a2, but any bytes are allowed). The library's
//         verdict is compared with the simulator's own decoder (written
//         apart from the library) and a frame check written here: the same
//         packets are accepted, with the same body, and a refusal carries
//         the code that the first failing step gives.
//   odd:  the rest describes an answer (VCID, Access ID, body); the
//         simulator encodes it as a device would, and the library must
//         accept it and hand back the same body.
//
// The packet lies in a buffer of exactly its size, so any access past the
// received bytes is an AddressSanitizer finding.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "core/state.h"
#include "fuzz_check.h"
#include "protocol/serial_packet.h"
#include "sim/device.h"
#include "sim/serial_device.h"

namespace {

constexpr uint8_t kMarker[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xab};

// The code that the frame check gives a whole frame f (lead-in included),
// 0 when it passes. The terminator delimits a serial frame, so its Data
// Body Length must count exactly the bytes from offset 14 to its end.
int32_t FrameCode(const std::vector<uint8_t>& f) {
    if (f.size() < 34 || f.size() > 1472) return 90011;
    for (int i = 0; i < 8; ++i) {
        if (f[2 + i] != kMarker[i]) return 90012;
    }
    const size_t dbl = f[12] + 256u * f[13];
    if (dbl < 20 || dbl > 1456 || 14 + dbl != f.size()) return 90013;
    return 0;
}

void RawPacket(const uint8_t* data, size_t size) {
    std::vector<uint8_t> buf(data, data + size);
    int32_t bodyLen = -1;
    devcmd::ErrCode = 0;
    const bool ok = devcmd::UnwrapSerialPacket(buf.data(), static_cast<int32_t>(size), &bodyLen);

    if (size < 34 || size > 2945) {
        FUZZ_CHECK(!ok);
        FUZZ_CHECK(devcmd::ErrCode == 90014);
        char want[128];
        std::snprintf(want, sizeof want, "Recv Data Length(Serial) (34~2945Byte), %d",
                      static_cast<int>(size));
        FUZZ_CHECK(std::strcmp(devcmd::ErrMsg, want) == 0);
        return;
    }
    // The last byte is the terminator's place, whatever it holds.
    const std::optional<std::vector<uint8_t>> frame =
        devcmd::sim::DecodeSerialPacket(std::span<const uint8_t>(data, size - 1));
    if (!frame) {
        FUZZ_CHECK(!ok);
        FUZZ_CHECK(devcmd::ErrCode == 90015);
        return;
    }
    const int32_t code = FrameCode(*frame);
    if (code != 0) {
        FUZZ_CHECK(!ok);
        FUZZ_CHECK(devcmd::ErrCode == code);
        return;
    }
    FUZZ_CHECK(ok);
    const size_t dbl = (*frame)[12] + 256u * (*frame)[13];
    FUZZ_CHECK(bodyLen == static_cast<int32_t>(dbl) - 16);
    FUZZ_CHECK(std::memcmp(buf.data(), frame->data() + 30, static_cast<size_t>(bodyLen)) == 0);
    FUZZ_CHECK(buf[static_cast<size_t>(bodyLen)] == 0);
    // A frame that the device's own parser takes whole is one the library
    // takes too (the library is the more lenient of the two).
    if (const std::optional<devcmd::sim::Command> c = devcmd::sim::ParseFrame(*frame)) {
        FUZZ_CHECK(c->body.size() == static_cast<size_t>(bodyLen));
    }
}

void RoundTrip(const uint8_t* data, size_t size) {
    if (size < 6 + 4) return;
    const uint16_t vcid = static_cast<uint16_t>(data[0] | (data[1] << 8));
    const uint32_t accessId = static_cast<uint32_t>(data[2]) << 24 | static_cast<uint32_t>(data[3]) << 16 |
                              static_cast<uint32_t>(data[4]) << 8 | data[5];
    std::span<const uint8_t> body(data + 6, std::min<size_t>(size - 6, 1440));
    const std::vector<uint8_t> frame = devcmd::sim::BuildFrame(vcid, accessId, body);
    std::vector<uint8_t> line = devcmd::sim::EncodeSerialPacket(frame);
    int32_t bodyLen = -1;
    devcmd::ErrCode = 0;
    const bool ok = devcmd::UnwrapSerialPacket(line.data(), static_cast<int32_t>(line.size()), &bodyLen);
    FUZZ_CHECK(ok);
    FUZZ_CHECK(bodyLen == static_cast<int32_t>(body.size()));
    FUZZ_CHECK(std::memcmp(line.data(), body.data(), body.size()) == 0);
    FUZZ_CHECK(line[body.size()] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 6000) return 0;
    if ((data[0] & 1) == 0) {
        RawPacket(data + 1, size - 1);
    } else {
        RoundTrip(data + 1, size - 1);
    }
    return 0;
}
