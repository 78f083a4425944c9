// The unwrap of a relay command's answer over arbitrary answer bodies, as
// the exchange hands them over: the status byte, 19 further bytes, then the
// remote device's response frame without its lead-in.
//
// Two kinds of input, told apart by the first byte:
//
//   even: the rest is the outer answer body. It lies in a buffer of exactly
//         its size (AddressSanitizer catches any access past it), and the
//         verdict is compared with a reference written here: the carried
//         frame is the body from offset 20 with a two-byte lead-in in front,
//         checked as any response frame.
//   odd:  the rest is what a remote device answers (status and body); the
//         simulator's relay forwards a command to a simulated remote device
//         scripted with that answer and builds the attached device's answer,
//         which the library must unwrap to the same body.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/state.h"
#include "fuzz_check.h"
#include "protocol/relay_answer.h"
#include "sim/device.h"
#include "sim/relay.h"

namespace {

constexpr uint8_t kMarker[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xab};

void RawBody(const uint8_t* data, size_t size) {
    std::vector<uint8_t> buf(data, data + size);
    int32_t innerLen = -7;
    devcmd::ErrCode = 0;
    const int rc = devcmd::UnwrapRelayAnswer(buf.data(), static_cast<int32_t>(size), &innerLen);

    // The reference: the carried frame with its lead-in restored.
    int32_t want = 0;
    size_t wantBody = 0;
    if (size < 20) {
        want = 90011;
        FUZZ_CHECK(buf == std::vector<uint8_t>(data, data + size));  // nothing moved
    } else {
        std::vector<uint8_t> frame = {0, 0};
        frame.insert(frame.end(), data + 20, data + size);
        const size_t dbl = frame.size() >= 14 ? frame[12] + 256u * frame[13] : 0;
        if (frame.size() < 34 || frame.size() > 1472) {
            want = 90011;
        } else if (std::memcmp(frame.data() + 2, kMarker, 8) != 0) {
            want = 90012;
        } else if (dbl < 20 || dbl > 1456 || 14 + dbl > frame.size()) {
            want = 90013;
        } else {
            wantBody = dbl - 16;
            FUZZ_CHECK(rc == 0);
            FUZZ_CHECK(innerLen == static_cast<int32_t>(wantBody));
            FUZZ_CHECK(std::memcmp(buf.data(), frame.data() + 30, wantBody) == 0);
            FUZZ_CHECK(buf[wantBody] == 0);
            return;
        }
    }
    FUZZ_CHECK(rc == want);
    FUZZ_CHECK(devcmd::ErrCode == want);
    FUZZ_CHECK(innerLen == -7);
    if (want == 90011) {
        char msg[128];
        std::snprintf(msg, sizeof msg, "Invalid Recv Data Length (34~1472B), %d",
                      static_cast<int>(size) - 18);
        FUZZ_CHECK(std::strcmp(devcmd::ErrMsg, msg) == 0);
    }
}

void ThroughTheRelay(const uint8_t* data, size_t size) {
    if (size < 12 + 4) return;
    // Address and inner command come from the input too.
    devcmd::sim::Relay::Address addr{};
    std::memcpy(addr.data(), data, 8);
    const uint16_t vcid = static_cast<uint16_t>(data[8] | (data[9] << 8));
    const uint32_t accessId = static_cast<uint32_t>(data[10]) << 8 | data[11];
    // The remote device's answer body: whatever fits an answer carried in a
    // relay answer (1472 - 30 - 20 - 2 = 1420 bytes at most reach the host
    // in a valid outer frame, but the unwrap itself takes up to 1440).
    const size_t n = std::min<size_t>(size - 12, 1440);
    std::vector<uint8_t> answer(data + 12, data + 12 + n);

    devcmd::sim::Device remote;
    devcmd::sim::Action a;
    a.body = answer;
    remote.Script(a);
    devcmd::sim::Relay relay;
    relay.AddRemote(addr, remote);

    // The envelope as the library builds it: zero, address, zero, N, then
    // the inner frame from its marker on.
    const std::vector<uint8_t> inner =
        devcmd::sim::BuildFrame(vcid, accessId, std::vector<uint8_t>{1, 2, 3, 4});
    devcmd::sim::Command cmd;
    cmd.vcid = devcmd::sim::Relay::kVcid;
    cmd.accessId = accessId;
    cmd.body.assign(4, 0);
    cmd.body.insert(cmd.body.end(), addr.begin(), addr.end());
    cmd.body.insert(cmd.body.end(), 4, 0);
    const uint32_t carried = static_cast<uint32_t>(inner.size() - 2);
    for (int i = 0; i < 4; ++i) cmd.body.push_back(static_cast<uint8_t>(carried >> (8 * i)));
    cmd.body.insert(cmd.body.end(), inner.begin() + 2, inner.end());

    std::vector<uint8_t> outer = relay.Handle(cmd);
    FUZZ_CHECK(outer.size() >= 20);
    FUZZ_CHECK(outer[0] == devcmd::sim::Relay::kStatusOk);
    int32_t innerLen = -1;
    const int rc = devcmd::UnwrapRelayAnswer(outer.data(), static_cast<int32_t>(outer.size()), &innerLen);
    if (n < 4) {
        // A body shorter than the shortest frame body is refused.
        FUZZ_CHECK(rc == 90011);
        return;
    }
    FUZZ_CHECK(rc == 0);
    FUZZ_CHECK(innerLen == static_cast<int32_t>(n));
    FUZZ_CHECK(std::memcmp(outer.data(), answer.data(), n) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4000) return 0;
    if ((data[0] & 1) == 0) {
        RawBody(data + 1, size - 1);
    } else {
        ThroughTheRelay(data + 1, size - 1);
    }
    return 0;
}
