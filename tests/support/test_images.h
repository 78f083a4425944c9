// Firmware images for the tests: reproducible pseudo-random bytes, and the
// large images of a trailer class that name their main length in their own
// header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

// n bytes from a fixed generator, so that a failure replays with its seed.
inline std::vector<uint8_t> RandomImage(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// A large image of a trailer class: byte 0 not 2, the main length minus 4 in
// the 24-bit field at offset 32, then `region` bytes of trailer region.
inline std::vector<uint8_t> LargeImage(int32_t mainLen, int32_t region, uint32_t seed) {
    std::vector<uint8_t> v = RandomImage(static_cast<size_t>(mainLen + region), seed);
    v[0] = 0x01;
    const int32_t h = mainLen - 4;
    v[32] = static_cast<uint8_t>(h);
    v[33] = static_cast<uint8_t>(h >> 8);
    v[34] = static_cast<uint8_t>(h >> 16);
    return v;
}
