/* A plain C99 host: includes the public header, links the shared library and
 * calls it. Exits non-zero on the first mismatch. */
#include <devcmd.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;

#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__,    \
                    __LINE__, #cond);                                 \
            failures++;                                               \
        }                                                             \
    } while (0)

int main(void) {
    uint32_t id = 0xCAFEF00Du;
    CmdReq req;
    unsigned char body[4] = {1, 2, 3, 4};

    CHECK(strcmp(GetErr(), "No Error") == 0);
    CHECK(AccessIdSetup(&id) == 0xCAFEF00Du);
    OperationCancel();

    /* A C host can fill every record of the interface. */
    memset(&req, 0, sizeof req);
    req.vcid = 0x1234;
    req.cmd = body;
    req.cmdLen = 4;
    CHECK(req.cmd[3] == 4);

    /* An out-of-range body length is refused before anything is sent. */
    req.cmdLen = 3;
    {
        EtherParam ep;
        memset(&ep, 0, sizeof ep);
        strcpy(ep.remoteIp, "127.0.0.1");
        ep.remotePort = 9;
        CHECK(CmdEther(&req, &ep) == 90002);
        CHECK(strcmp(GetErr(), "Send Cmd Length (4~1440 byte), 3") == 0);
    }
    CHECK(ETHER_TX(body, 4, -1) == 0);
    CHECK(strcmp(GetErr(), "Ether Socket is not opened yet") == 0);
    CHECK(UART_Init("no-such-port") == NULL);
    CHECK(strcmp(GetErr(), "no-such-port is not Available\n") == 0);

    if (failures == 0) printf("c_consumer: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
