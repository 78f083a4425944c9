/* A Windows host of the kind that 32-bit device DLLs are written for, in C.
 * Built twice against the release-built DLL:
 *
 *  - with GCC's -mrtd (every function of the host stdcall by default, like
 *    MSVC's /Gz), including devcmd.h unchanged and linking the import
 *    library: the header's own convention must hold whatever the host's
 *    default;
 *  - with DEVCMD_HOST_BY_HAND: the host declares the functions itself as the
 *    manual documents (WINAPI, that is stdcall on x86) and finds them by
 *    their plain names with GetProcAddress.
 *
 * Each calls the functions many times at -O2 (a convention that differs
 * between host and DLL leaves the stack pointer off by the arguments on every
 * call, which soon overflows the stack or corrupts the host's frame), and,
 * with the native simulator's UDP device (DEVCMD_WIN_UDP_PORT, set by
 * with-sim.sh), runs an upload whose progress callback is declared with the
 * header's DEVCMD_CALL. Exits non-zero on the first mismatch. */
#include <windows.h>

#include <devcmd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef const char*(WINAPI* GetErrFn)(void);
typedef uint32_t(WINAPI* AccessIdSetupFn)(const uint32_t* id);
typedef int(WINAPI* EtherTxFn)(const void* data, int len, int sock);
typedef int(WINAPI* EtherRxFn)(void* buf, int* size, int sock);
typedef int(WINAPI* UartInitDevFn)(int32_t baudRate, int32_t byteSize, const char* parity,
                                   const char* stopBits, void* handle);
typedef int(WINAPI* CmdEtherFn)(CmdReq* req, const EtherParam* ether);
typedef int(WINAPI* FirmUpFn)(CmdReq* req, const EtherParam* ether);
typedef void(WINAPI* ProgressFn)(const FirmUpProgress* progress, void* context);
typedef void(WINAPI* FirmUpProgressSetupFn)(ProgressFn callback, void* context);

static struct {
    GetErrFn GetErr;
    AccessIdSetupFn AccessIdSetup;
    EtherTxFn ETHER_TX;
    EtherRxFn ETHER_RX;
    UartInitDevFn UART_InitDev;
    CmdEtherFn CmdEther;
    FirmUpFn FirmUp;
    FirmUpProgressSetupFn FirmUpProgressSetup;
} lib;

static int failures = 0;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                              \
        }                                                                            \
    } while (0)

#ifdef DEVCMD_HOST_BY_HAND
static FARPROC Find(HMODULE dll, const char* name) {
    FARPROC f = GetProcAddress(dll, name);
    if (f == NULL) {
        fprintf(stderr, "devcmd.dll exports no %s\n", name);
        exit(1);
    }
    return f;
}
/* Through the generic function type, which any function pointer may be cast
 * to and from without a warning. */
#define FIND(name, type) lib.name = (type)(void (*)(void))Find(dll, #name)
#endif

static int Bind(void) {
#ifdef DEVCMD_HOST_BY_HAND
    HMODULE dll = LoadLibraryA("devcmd.dll");
    if (dll == NULL) {
        fprintf(stderr, "devcmd.dll not loaded: %lu\n", (unsigned long)GetLastError());
        return 0;
    }
    FIND(GetErr, GetErrFn);
    FIND(AccessIdSetup, AccessIdSetupFn);
    FIND(ETHER_TX, EtherTxFn);
    FIND(ETHER_RX, EtherRxFn);
    FIND(UART_InitDev, UartInitDevFn);
    FIND(CmdEther, CmdEtherFn);
    FIND(FirmUp, FirmUpFn);
    FIND(FirmUpProgressSetup, FirmUpProgressSetupFn);
#else
    /* The header's declarations, taken as the manual's hand-written types: on
     * x86 this compiles only where the header says stdcall. */
    lib.GetErr = GetErr;
    lib.AccessIdSetup = AccessIdSetup;
    lib.ETHER_TX = ETHER_TX;
    lib.ETHER_RX = ETHER_RX;
    lib.UART_InitDev = UART_InitDev;
    lib.CmdEther = CmdEther;
    lib.FirmUp = FirmUp;
    lib.FirmUpProgressSetup = FirmUpProgressSetup;
#endif
    return 1;
}

/* Many calls of every shape of argument list, each result checked. */
static void ManyCalls(void) {
    volatile int guard = 0x5eed;
    unsigned char byte = 1;
    unsigned char buf[8];
    uint32_t i;
    for (i = 0; i < 300000u; ++i) {
        int size = (int)sizeof buf;
        uint32_t id = i;
        if (lib.ETHER_TX(&byte, 1, -1) != 0) break;
        if (lib.ETHER_RX(buf, &size, -1) != 0 || size != (int)sizeof buf) break;
        if (lib.AccessIdSetup(&id) != i) break;
        if (lib.UART_InitDev(9600, 8, "NO", "ONE", NULL) != 0) break;
        if ((i & 0xfff) == 0 && strcmp(lib.GetErr(), "COM Port is not selected") != 0) break;
    }
    CHECK(i == 300000u);
    CHECK(guard == 0x5eed);
    CHECK(strcmp(lib.GetErr(), "COM Port is not selected") == 0);
    /* Direct calls through the header as well, where the host links them. */
#ifndef DEVCMD_HOST_BY_HAND
    CHECK(ETHER_TX(&byte, 1, -1) == 0);
    CHECK(strcmp(GetErr(), "Ether Socket is not opened yet") == 0);
#endif
}

struct Seen {
    int calls;
    int lastChunk;
    int chunks;
};

/* The progress callback, declared with the header's convention macro. */
static void DEVCMD_CALL OnProgress(const FirmUpProgress* p, void* context) {
    struct Seen* seen = (struct Seen*)context;
    seen->calls++;
    seen->lastChunk = p->chunk;
    seen->chunks = p->chunks;
}

static void Upload(uint16_t port) {
    static unsigned char image[12 * 1024];
    unsigned char resp[2048];
    unsigned char body[4] = {0x10, 0x20, 0x30, 0x40};
    EtherParam ether;
    CmdReq req;
    struct Seen seen = {0, 0, 0};
    size_t k;
    volatile int guard = 0x5eed;

    memset(&ether, 0, sizeof ether);
    strcpy(ether.remoteIp, "127.0.0.1");
    ether.remotePort = port;

    memset(&req, 0, sizeof req);
    req.vcid = 0x1234;
    req.cmd = body;
    req.cmdLen = 4;
    req.resp = resp;
    req.respLen = (int32_t)sizeof resp;
    req.retry = 2;
    req.timeout = 500;
    CHECK(lib.CmdEther(&req, &ether) == 0);
    CHECK(req.respLen == 5 && resp[0] == 0 && resp[4] == 0x40);

    for (k = 0; k < sizeof image; ++k) image[k] = (unsigned char)(k * 7 + 3);
    memset(&req, 0, sizeof req);
    req.vcid = 0x2345;
    req.cmd = image;
    req.cmdLen = (int32_t)sizeof image;
    req.resp = resp;
    req.respLen = (int32_t)sizeof resp;
    req.retry = 2;
    req.timeout = 500;
    lib.FirmUpProgressSetup(OnProgress, &seen);
    CHECK(lib.FirmUp(&req, &ether) == 0);
    lib.FirmUpProgressSetup(NULL, NULL);
    CHECK(seen.calls > 1);
    CHECK(seen.calls == seen.chunks);
    CHECK(seen.lastChunk == seen.chunks);
    CHECK(guard == 0x5eed);
    if (failures != 0) fprintf(stderr, "last failure: %s\n", lib.GetErr());
}

int __cdecl main(void) {
    const char* port = getenv("DEVCMD_WIN_UDP_PORT");
    if (!Bind()) return 1;
    ManyCalls();
    if (port != NULL && port[0] != '\0') {
        Upload((uint16_t)atoi(port));
    } else {
        printf("stdcall_host: no simulated device (run through with-sim.sh): upload left out\n");
    }
    if (failures == 0) printf("stdcall_host: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
