/* A plain C99 host that watches firmware uploads through the progress
 * callback: the four single-device uploads against the simulator program,
 * each seen once per chunk exchange with figures that only grow.
 *
 *   c_progress UDP_IP UDP_PORT SERIAL_PORT REMOTE_HEX */
#include <devcmd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* CHECK adds to this and lets the program go on, so later mismatches are still reported; main
   turns a count above zero into exit status 1. */
static int failures = 0;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                              \
        }                                                                            \
    } while (0)

/* Handed to OnProgress as its context. It must start zeroed: the first call has to carry chunk 1,
   which is calls + 1, and its other figures are compared with the zeros in last. */
typedef struct Seen {
    int calls;
    int bad;
    FirmUpProgress last;
} Seen;

static void DEVCMD_CALL OnProgress(const FirmUpProgress* p, void* context) {
    Seen* seen = (Seen*)context;
    /* Every call is the next chunk, and nothing goes down. */
    if (p->size != sizeof *p || p->chunk != seen->calls + 1 || p->bytesDone < seen->last.bytesDone ||
        p->bytesDone > p->bytesTotal || p->segment < seen->last.segment || p->segment > p->segments ||
        p->chunk > p->chunks || p->devices != 1 || p->targets != 1 || p->resends < seen->last.resends)
        seen->bad++;
    seen->calls++;
    seen->last = *p;
}

/* Fills the image from a fixed seed, so a given n gives the same bytes in every run. The 32-bit
   product is meant to wrap, and bits 16 to 23 are taken because the low bits of such a generator
   repeat quickly. The caller frees the block. */
static unsigned char* Image(size_t n) {
    unsigned char* image = (unsigned char*)malloc(n);
    size_t i;
    uint32_t x = 12345u;
    for (i = 0; image != NULL && i < n; ++i) {
        x = x * 1103515245u + 12345u;
        image[i] = (unsigned char)(x >> 16);
    }
    return image;
}

/* One upload of n bytes with VCID 0xCD20 (no trailer blocks): `way` 0 FirmUp,
 * 1 RemoteFirmUp, 2 FirmUpSerial, 3 RemoteFirmUpSerial. */
static void Upload(int way, size_t n, int segments, const EtherParam* ether, const SerialParam* serial,
                   RemoteAddr* remote) {
    static const char* names[] = {"FirmUp", "RemoteFirmUp", "FirmUpSerial", "RemoteFirmUpSerial"};
    unsigned char resp[300];
    unsigned char* image = Image(n);
    CmdReq req;
    Seen seen;
    int rc = -1;
    /* Rounds up, so a short last chunk counts as one: 20000 bytes give 21023 / 1024 = 20, and
       0xD0000 + 3000 bytes give 832 + 3 = 835. */
    const int chunks = (int)((n + 1023) / 1024);
    memset(&req, 0, sizeof req);
    memset(&seen, 0, sizeof seen);
    req.vcid = 0xCD20;
    req.cmd = image;
    req.cmdLen = (int32_t)n;
    req.resp = resp;
    req.respLen = (int32_t)sizeof resp - 1;
    req.retry = 2;
    req.timeout = 1000;
    /* The context points at a local variable, so the callback has to be unset again before this
       function returns. */
    FirmUpProgressSetup(OnProgress, &seen);
    switch (way) {
        case 0:
            rc = FirmUp(&req, ether);
            break;
        case 1:
            rc = RemoteFirmUp(&req, ether, remote);
            break;
        case 2:
            rc = FirmUpSerial(&req, serial);
            break;
        default:
            rc = RemoteFirmUpSerial(&req, serial, remote);
            break;
    }
    FirmUpProgressSetup(NULL, NULL);
    if (rc != 0) fprintf(stderr, "%s: %d %s\n", names[way], rc, GetErr());
    CHECK(rc == 0);
    CHECK(seen.bad == 0);
    /* Resends must not bring calls of their own: a chunk sent twice still counts once here and
       shows only in the resends figure. */
    CHECK(seen.calls == chunks);
    CHECK(seen.last.chunks == chunks);
    CHECK(seen.last.bytesDone == (int64_t)n);
    CHECK(seen.last.bytesTotal == (int64_t)n);
    CHECK(seen.last.segment == segments && seen.last.segments == segments);
    printf("%s: %d calls for %d chunks, %lld of %lld bytes, %d resends\n", names[way], seen.calls, chunks,
           (long long)seen.last.bytesDone, (long long)seen.last.bytesTotal, (int)seen.last.resends);
    free(image);
}

int main(int argc, char** argv) {
    EtherParam ether;
    SerialParam serial;
    RemoteAddr remote;
    int i;
    /* The limits keep the strcpy calls below within their fields: 15 characters and a zero fill
       the 16 bytes of remoteIp, 7 and a zero the 8 bytes of port. The remote address is 8 bytes,
       hence 16 hex digits. */
    if (argc != 5 || strlen(argv[1]) > 15 || strlen(argv[3]) > 7 || strlen(argv[4]) != 16) {
        fprintf(stderr, "usage: c_progress UDP_IP UDP_PORT SERIAL_PORT REMOTE_HEX\n");
        return 2;
    }
    memset(&ether, 0, sizeof ether);
    strcpy(ether.remoteIp, argv[1]);
    ether.remotePort = (uint16_t)atoi(argv[2]);
    memset(&serial, 0, sizeof serial);
    strcpy(serial.port, argv[3]);
    serial.baudRate = 115200;
    serial.byteSize = 8;
    strcpy(serial.parity, "NO");
    strcpy(serial.stopBits, "ONE");
    memset(&remote, 0, sizeof remote);
    /* Each round reads at most two digits, so i = 1 takes characters 2 and 3 and leaves the rest
       to later rounds. */
    for (i = 0; i < 8; ++i) {
        unsigned int b = 0;
        sscanf(argv[4] + 2 * i, "%2x", &b);
        remote.addr[i] = (unsigned char)b;
    }

    /* Two segments over UDP; one over the slower ways. */
    Upload(0, 0xD0000 + 3000, 2, &ether, &serial, &remote);
    Upload(1, 20000, 1, &ether, &serial, &remote);
    Upload(2, 20000, 1, &ether, &serial, &remote);
    Upload(3, 9000, 1, &ether, &serial, &remote);

    /* Unset, an upload calls nothing. */
    {
        Seen idle;
        memset(&idle, 0, sizeof idle);
        /* Set first and then unset, so that there is a callback to remove. The second call still
           passes a context, which alone must not bring any calls. */
        FirmUpProgressSetup(OnProgress, &idle);
        FirmUpProgressSetup(NULL, &idle);
        {
            unsigned char resp[300];
            unsigned char* image = Image(5000);
            CmdReq req;
            memset(&req, 0, sizeof req);
            req.vcid = 0xCD20;
            req.cmd = image;
            req.cmdLen = 5000;
            req.resp = resp;
            req.respLen = 299;
            req.retry = 2;
            req.timeout = 1000;
            /* The upload has to succeed, or a count of zero calls would prove nothing. */
            CHECK(FirmUp(&req, &ether) == 0);
            free(image);
        }
        CHECK(idle.calls == 0);
    }

    if (failures == 0) printf("c_progress: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
