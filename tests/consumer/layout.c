/* The records of the interface as a C host compiler lays them out: every
 * size and offset against the table of this pointer width, printed and
 * checked at run time (the header asserts the same at compile time; this
 * program shows what a C host of each build really gets). On 32-bit targets
 * every field of CmdReq and ParaCmdReq is four bytes wide and EtherParam has
 * no gaps. Exits non-zero on the first mismatch. */
#include <devcmd.h>
#include <stddef.h>
#include <stdio.h>

static int failures = 0;

static void check(const char* what, size_t have, size_t want) {
    printf("  %-24s %3u", what, (unsigned)have);
    if (have != want) {
        printf("   expected %u", (unsigned)want);
        failures++;
    }
    printf("\n");
}

#define SIZE(rec, p32, p64) check("sizeof(" #rec ")", sizeof(rec), sizeof(void*) == 4 ? (p32) : (p64))
#define AT(rec, field, p32, p64) \
    check(#rec "." #field, offsetof(rec, field), sizeof(void*) == 4 ? (p32) : (p64))

int main(void) {
    if (sizeof(void*) != 4 && sizeof(void*) != 8) {
        printf("layout: no table for %u-byte pointers\n", (unsigned)sizeof(void*));
        return 1;
    }
    printf("layout of the records with %u-byte pointers:\n", (unsigned)sizeof(void*));

    SIZE(CmdReq, 32, 48);
    AT(CmdReq, vcid, 0, 0);
    AT(CmdReq, cmd, 4, 8);
    AT(CmdReq, cmdLen, 8, 16);
    AT(CmdReq, resp, 12, 24);
    AT(CmdReq, respLen, 16, 32);
    AT(CmdReq, retry, 20, 36);
    AT(CmdReq, timeout, 24, 40);
    AT(CmdReq, reserved, 28, 44);

    SIZE(ParaCmdReq, 44, 72);
    AT(ParaCmdReq, vcid, 0, 0);
    AT(ParaCmdReq, cmd, 4, 8);
    AT(ParaCmdReq, cmdLen, 8, 16);
    AT(ParaCmdReq, respList, 12, 24);
    AT(ParaCmdReq, respLenList, 16, 32);
    AT(ParaCmdReq, retry, 20, 40);
    AT(ParaCmdReq, timeout, 24, 44);
    AT(ParaCmdReq, reserved, 28, 48);
    AT(ParaCmdReq, count, 32, 52);
    AT(ParaCmdReq, macList, 36, 56);
    AT(ParaCmdReq, resultList, 40, 64);

    SIZE(SerialParam, 32, 32);
    AT(SerialParam, port, 0, 0);
    AT(SerialParam, baudRate, 8, 8);
    AT(SerialParam, byteSize, 12, 12);
    AT(SerialParam, parity, 16, 16);
    AT(SerialParam, stopBits, 24, 24);

    SIZE(EtherParam, 36, 36);
    AT(EtherParam, localIp, 0, 0);
    AT(EtherParam, localPort, 16, 16);
    AT(EtherParam, remoteIp, 18, 18);
    AT(EtherParam, remotePort, 34, 34);

    SIZE(MacAddr, 6, 6);
    SIZE(RemoteAddr, 9, 9);
    AT(RemoteAddr, addr, 0, 0);
    AT(RemoteAddr, status, 8, 8);

    if (failures != 0) {
        printf("layout: %d mismatches\n", failures);
        return 1;
    }
    printf("layout: every size and offset as the interface declares\n");
    return 0;
}
