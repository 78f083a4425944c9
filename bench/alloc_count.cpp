// Interposes the C allocator in the benchmark client, so that a measured
// call can be checked for heap allocations. The program's own definitions
// win over the C library's for every caller in the process, the library
// under test included; each forwards to the C library's implementation.
#include "bench/alloc_count.h"

#include <malloc.h>

#include <cstddef>

namespace devcmd::bench {

uint64_t HeapInUse() {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

}  // namespace devcmd::bench

#if defined(DEVCMD_BENCH_NO_MALLOC_HOOK)

namespace devcmd::bench {

bool AllocCountingAvailable() {
    return false;
}
void AllocCountStart() {}
uint64_t AllocCountStop() {
    return 0;
}

}  // namespace devcmd::bench

#else

namespace {
thread_local bool tCounting = false;
thread_local uint64_t tCount = 0;
}  // namespace

namespace devcmd::bench {

bool AllocCountingAvailable() {
    return true;
}
void AllocCountStart() {
    tCount = 0;
    tCounting = true;
}
uint64_t AllocCountStop() {
    tCounting = false;
    return tCount;
}

}  // namespace devcmd::bench

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
    if (tCounting) ++tCount;
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t m) {
    if (tCounting) ++tCount;
    return __libc_calloc(n, m);
}
void* realloc(void* p, size_t n) {
    if (tCounting) ++tCount;
    return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n) {
    if (tCounting) ++tCount;
    return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n) {
    if (tCounting) ++tCount;
    return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n) {
    if (tCounting) ++tCount;
    void* p = __libc_memalign(a, n);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
void free(void* p) {
    __libc_free(p);
}
}

#endif
