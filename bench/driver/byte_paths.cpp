// Micro-benchmarks of the byte paths (devcmd_bench_micro).

#include <cstdio>

#include "bench/driver/driver.h"

namespace devcmd::bench {

void BytePathMicrobenchmarks(const Config& c) {
    std::printf("\n[m] Micro-benchmarks of the byte paths (Google Benchmark)\n");
    const Run r = RunBounded({Prog(c, "devcmd_bench_micro"), "--benchmark_min_time=0.2"}, 120.0);
    std::fputs(r.out.c_str(), stdout);
}

}  // namespace devcmd::bench
