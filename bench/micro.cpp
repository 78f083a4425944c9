// Micro-benchmarks of the library's hot byte paths: the CRC-32 of a full
// firmware segment, the escaping and un-escaping of a longest serial frame,
// and the building and checking of a command frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "firmware/image.h"
#include "protocol/frame.h"
#include "protocol/serial_packet.h"

namespace {

// Random bytes: about 2 in 256 need escaping, as in a real image.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(gen());
    return v;
}

void BM_Crc32Segment(benchmark::State& state) {
    const std::vector<uint8_t> seg = RandomBytes(0xD0000, 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(devcmd::CalcCRC32(seg.data(), static_cast<int32_t>(seg.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(seg.size()));
}
BENCHMARK(BM_Crc32Segment)->Unit(benchmark::kMicrosecond);

// The longest frame (1470 bytes: a 1440-byte body) as the serial exchange
// escapes it, in a buffer with room for the worst case.
void BM_SerialEscape(benchmark::State& state) {
    const std::vector<uint8_t> packet = RandomBytes(1470, 2);
    std::vector<uint8_t> buf(2 * packet.size());
    size_t n = 0;
    for (auto _ : state) {
        std::memcpy(buf.data(), packet.data(), packet.size());
        n = devcmd::EscapeInPlace(buf.data(), packet.size());
        benchmark::DoNotOptimize(buf.data());
    }
    state.counters["escaped_len"] = static_cast<double>(n);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1470);
}
BENCHMARK(BM_SerialEscape);

void BM_SerialUnescape(benchmark::State& state) {
    std::vector<uint8_t> escaped = RandomBytes(1470, 2);
    escaped.resize(2 * 1470);
    const size_t len = devcmd::EscapeInPlace(escaped.data(), 1470);
    std::vector<uint8_t> buf(len);
    for (auto _ : state) {
        std::memcpy(buf.data(), escaped.data(), len);
        benchmark::DoNotOptimize(devcmd::UnescapeInPlace(buf.data(), len));
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}
BENCHMARK(BM_SerialUnescape);

// The copies of the memcpy that the two benchmarks above make, on their
// own, to subtract.
void BM_CopyFrame(benchmark::State& state) {
    const std::vector<uint8_t> packet = RandomBytes(1470, 2);
    std::vector<uint8_t> buf(2 * packet.size());
    for (auto _ : state) {
        std::memcpy(buf.data(), packet.data(), packet.size());
        benchmark::DoNotOptimize(buf.data());
    }
}
BENCHMARK(BM_CopyFrame);

void BM_FrameBuild(benchmark::State& state) {
    const std::vector<uint8_t> body = RandomBytes(static_cast<size_t>(state.range(0)), 3);
    std::vector<uint8_t> frame(1600);
    for (auto _ : state) {
        std::memcpy(frame.data() + devcmd::kFrameHeaderLen, body.data(), body.size());
        int32_t len = static_cast<int32_t>(body.size());
        benchmark::DoNotOptimize(devcmd::MakeCmdFrame(frame.data(), &len, 0x7001));
        benchmark::DoNotOptimize(frame.data());
    }
}
BENCHMARK(BM_FrameBuild)->Arg(10)->Arg(1040)->Arg(1440);

void BM_FrameCheck(benchmark::State& state) {
    const std::vector<uint8_t> body = RandomBytes(static_cast<size_t>(state.range(0)), 4);
    std::vector<uint8_t> frame(1600);
    std::memcpy(frame.data() + devcmd::kFrameHeaderLen, body.data(), body.size());
    int32_t frameLen = static_cast<int32_t>(body.size());
    devcmd::MakeCmdFrame(frame.data(), &frameLen, 0x7001);
    std::vector<uint8_t> buf(1600);
    for (auto _ : state) {
        std::memcpy(buf.data(), frame.data(), static_cast<size_t>(frameLen));
        int32_t len = frameLen;
        benchmark::DoNotOptimize(devcmd::ChkRespFrame(buf.data(), &len));
        benchmark::DoNotOptimize(buf.data());
    }
}
BENCHMARK(BM_FrameCheck)->Arg(10)->Arg(1040)->Arg(1440);

}  // namespace

BENCHMARK_MAIN();
