/* An allocator that fails on demand, preloaded (LD_PRELOAD) into a test
 * program so that its calls into the library meet exhaustion.
 *
 * Every allocation entry of the C library (malloc, calloc, realloc, the
 * aligned ones) is served by the C library's own allocator unless a failure
 * is due; operator new and the C library's own internal allocations go
 * through these entries too. Two ways to make failures due:
 *
 * - On one thread, from the program: failing_alloc_arm(n, once) lets the
 *   calling thread's next n allocations succeed and fails the one after
 *   (once != 0) or every one after (once == 0), until failing_alloc_disarm(),
 *   which returns how many allocations the thread asked for while armed.
 *   Other threads (a simulated device serving the call) are not touched.
 * - Process-wide, from the environment, for programs that cannot be
 *   changed: FAILING_ALLOC_AFTER=n fails every allocation after the first
 *   n; FAILING_ALLOC_RATE=p (0 to 1) fails each with probability p,
 *   FAILING_ALLOC_SEED seeding the draw.
 *
 * A failing allocation returns null with errno ENOMEM, as the C library's
 * does. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t n, size_t size);
extern void* __libc_realloc(void* p, size_t size);
extern void* __libc_memalign(size_t align, size_t size);

#define TLS __thread __attribute__((tls_model("initial-exec")))

static TLS int t_armed;
static TLS int t_once;
static TLS long t_left;
static TLS long t_asked;

static long g_after = -1;
static atomic_long g_count;
static uint32_t g_rate; /* failures per 2^32 */
static atomic_uint_fast64_t g_draw;

static long EnvLong(const char* name, long fallback) {
    const char* v = getenv(name);
    if (v == NULL || *v == '\0') return fallback;
    return strtol(v, NULL, 10);
}

__attribute__((constructor)) static void FailingAllocSetup(void) {
    g_after = EnvLong("FAILING_ALLOC_AFTER", -1);
    const char* rate = getenv("FAILING_ALLOC_RATE");
    if (rate != NULL && *rate != '\0') {
        double p = strtod(rate, NULL);
        if (p < 0) p = 0;
        if (p > 1) p = 1;
        g_rate = p >= 1 ? UINT32_MAX : (uint32_t)(p * 4294967296.0);
    }
    atomic_store(&g_draw, (uint64_t)EnvLong("FAILING_ALLOC_SEED", 1) * 0x9e3779b97f4a7c15ull + 1);
}

static int Due(void) {
    if (t_armed) {
        ++t_asked;
        if (t_left > 0) {
            --t_left;
            return 0;
        }
        if (t_once) {
            t_left = -1; /* the one failure is spent: succeed from now on */
            t_once = 0;
            return 1;
        }
        return t_left == 0;
    }
    if (g_after >= 0 && atomic_fetch_add(&g_count, 1) >= g_after) return 1;
    if (g_rate != 0) {
        /* A shared splitmix64 stream: cheap and good enough to spread faults. */
        uint64_t z = atomic_fetch_add(&g_draw, 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        if ((uint32_t)z < g_rate) return 1;
    }
    return 0;
}

static void* Refuse(void) {
    errno = ENOMEM;
    return NULL;
}

void failing_alloc_arm(long succeed, int once) {
    t_asked = 0;
    t_left = succeed < 0 ? 0 : succeed;
    t_once = once;
    t_armed = 1;
}

long failing_alloc_disarm(void) {
    t_armed = 0;
    return t_asked;
}

void* malloc(size_t size) {
    return Due() ? Refuse() : __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
    return Due() ? Refuse() : __libc_calloc(n, size);
}

void* realloc(void* p, size_t size) {
    /* A shrink to nothing frees, which never fails. */
    if (p != NULL && size == 0) return __libc_realloc(p, size);
    return Due() ? Refuse() : __libc_realloc(p, size);
}

void* memalign(size_t align, size_t size) {
    return Due() ? Refuse() : __libc_memalign(align, size);
}

void* aligned_alloc(size_t align, size_t size) {
    return Due() ? Refuse() : __libc_memalign(align, size);
}

int posix_memalign(void** out, size_t align, size_t size) {
    if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
    if (Due()) return ENOMEM;
    void* p = __libc_memalign(align, size);
    if (p == NULL) return ENOMEM;
    *out = p;
    return 0;
}
