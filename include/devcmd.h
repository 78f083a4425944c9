/*
 * devcmd: device-management library for network communication devices.
 *
 * A flat C interface: every call is synchronous, runs on the caller's thread
 * and returns an integer result. A failure also leaves a numeric error code and
 * a short English message in library-wide state; GetErr() returns the message.
 * The error state describes the last recorded failure, not the last call: a
 * successful call clears nothing.
 *
 * Result conventions:
 *  - transport primitives and host helpers return 1 for success and 0 for
 *    failure, unless a socket, a port handle or a count is named;
 *  - command and firmware operations return 0 for success and otherwise the
 *    failure's code; 91001 always means that the operation was cancelled.
 *
 * Ownership: the host owns every record and buffer it passes; the library
 * reads and writes them during the call and keeps no pointer afterwards.
 *
 * Arguments: every pointer is checked before anything else is done. A null
 * record, array, array entry, buffer or text is refused with code 90004 and
 * the message "Invalid Argument, <name> is NULL" naming the argument (for an
 * array entry "macList[3]" and the like), unless a function below says what
 * its null means; nothing is then sent, opened or steered. Texts are read no
 * further than their record field reaches (16 characters for an address) or,
 * for a port name, one character past the longest accepted name (27).
 *
 * Threads. The library starts no thread. Safe from several threads at once:
 *  - operations on different devices (different ports, sockets, addresses),
 *    one per thread: each takes its decisions and its result from its own
 *    steps, so another thread's failure never changes what a call does or
 *    returns;
 *  - GetErr() from any thread, at any time: it returns a buffer of the
 *    calling thread (the same pointer on every call from that thread; it
 *    stays readable after the thread ends, for as long as the library is
 *    loaded) that always holds one whole message of a recorded failure,
 *    refreshed by every GetErr() call and by every failure recorded on that
 *    thread (after the thread ends, a thread started later may take the
 *    buffer over);
 *  - OperationCancel() from any thread, at any time: every command and
 *    firmware operation running when it is called, on any thread, ends with
 *    91001 (one already past its last step returns its own result), also
 *    when other calls start meanwhile; an operation that starts after it is
 *    not affected.
 * What a host must not rely on: the error state (code and message) is one
 * for the whole process, so while several calls run, GetErr() shows the last
 * failure that any of them recorded, not necessarily the one of the call that
 * just failed on this thread; take a call's outcome from its return value.
 * One port or socket is used by one call at a time. AccessIdSetup() may be
 * called at any time; a frame carries the ID current when it is built, so an
 * operation running meanwhile may send frames with either ID. The static ARP
 * entries are the host's, shared by every process.
 *
 * This header is plain C (C99 and later) and compiles as C++.
 */
#ifndef DEVCMD_H
#define DEVCMD_H

#include <stdint.h>

/* Calling convention. DEVCMD_CALL is the convention of every function below
 * and of the progress callback: __stdcall in the 32-bit (x86) Windows DLL,
 * the convention of the Windows API (WINAPI), where the function removes its
 * own arguments; nothing on x64 Windows and elsewhere, which have one
 * convention each. The DLLs export plain names (CmdEther, never
 * _CmdEther@8); the x86 import library maps the decorated names that a
 * stdcall declaration asks for onto them. A host that declares the functions
 * itself declares them stdcall on x86 (WINAPI in C, CallingConvention.StdCall
 * or the default Winapi in .NET, a VB-style Declare, stdcall in Delphi);
 * docs/platforms.md shows each. */
#if defined(_WIN32) && (defined(__i386__) || defined(_M_IX86))
#  define DEVCMD_CALL __stdcall
#else
#  define DEVCMD_CALL
#endif

#if defined(_WIN32)
#  if defined(DEVCMD_BUILDING)
#    define DEVCMD_API __declspec(dllexport)
#  else
#    define DEVCMD_API __declspec(dllimport)
#  endif
#else
#  define DEVCMD_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Request records. Field order, widths and signedness are part of the ABI.  */
/* ------------------------------------------------------------------------ */

/* One command to one device. For a firmware upload, cmd/cmdLen carry the
 * image; the upload rearranges the image buffer and overwrites cmdLen. */
typedef struct CmdReq {
    uint32_t vcid;          /* in: command identifier, 0..65535 */
    unsigned char *cmd;     /* in: command body (firmware: the image) */
    int32_t cmdLen;         /* in: body length (firmware: image size, in/out) */
    unsigned char *resp;    /* out: response body followed by one zero byte */
    int32_t respLen;        /* in: capacity of resp; out on success: body length */
    int32_t retry;          /* in: further attempts after the first */
    int32_t timeout;        /* in: wait of one attempt, milliseconds */
    uint32_t reserved;      /* in: carried along, never acted on */
} CmdReq;

/* Hardware address of a device, in wire order. Exactly 6 bytes are read. */
typedef struct MacAddr {
    unsigned char addr[6];
} MacAddr;

/* The same command to `count` devices sharing one IPv4 address. */
typedef struct ParaCmdReq {
    uint32_t vcid;
    unsigned char *cmd;
    int32_t cmdLen;
    unsigned char **respList;   /* out: one response buffer per device */
    int32_t *respLenList;       /* in: capacities; out: body lengths */
    int32_t retry;
    int32_t timeout;
    uint32_t reserved;
    int32_t count;              /* number of devices, at most 2048 */
    MacAddr **macList;          /* in: hardware address of each device */
    int32_t *resultList;        /* in: 0 = take part; out: 0 or failure code */
} ParaCmdReq;

/* Settings of one serial port. */
typedef struct SerialParam {
    char port[8];       /* "COM3", or a tty name relative to /dev */
    int32_t baudRate;   /* at most 4000000 */
    int32_t byteSize;   /* 7 or 8 */
    char parity[8];     /* "NO", "EVEN" or "ODD" */
    char stopBits[8];   /* "ONE" or "TWO" */
} SerialParam;

/* Addresses and ports of one UDP exchange. Answers are taken only from
 * remoteIp:remotePort and only once the request has gone; with a fixed
 * localPort a late answer to an earlier exchange can still be taken for a
 * later one's (docs/reliability.md). ParaCmdEther and ParaFirmUp refuse a
 * fixed localPort for more than one device with 90053 "Ether Bind %d" (the
 * platform's number for an address in use) before anything is sent. */
typedef struct EtherParam {
    char localIp[16];       /* dotted IPv4; empty: no bind */
    uint16_t localPort;     /* host byte order; 0: the system chooses */
    char remoteIp[16];      /* dotted IPv4 of the device */
    uint16_t remotePort;    /* host byte order */
} EtherParam;

/* Address of a remote device reached through the attached one. */
typedef struct RemoteAddr {
    unsigned char addr[8];  /* in: copied unchanged into the relay envelope */
    unsigned char status;   /* out: status byte of the last completed exchange */
} RemoteAddr;

/* ------------------------------------------------------------------------ */
/* Library state                                                            */
/* ------------------------------------------------------------------------ */

/* Text of the last recorded failure ("No Error" before any), of the whole
 * process. The pointer is the same on every call from one thread (each
 * thread reads through a buffer of its own, see Threads above); the text
 * changes with the next failure. It takes a short lock: not for signal
 * handlers. */
DEVCMD_API const char *DEVCMD_CALL GetErr(void);

/* Asks every running command or firmware operation to stop; each then
 * returns 91001. Meant to be called from another thread. A cancel made while
 * no operation runs has no effect: every operation re-arms the flag at start,
 * and no later start undoes a cancel for an operation already running. */
DEVCMD_API void DEVCMD_CALL OperationCancel(void);

/* Replaces the Access ID written into every command frame built from now on.
 * Returns the value stored. A null id stores nothing and returns the current
 * Access ID. */
DEVCMD_API uint32_t DEVCMD_CALL AccessIdSetup(const uint32_t *id);

/* ------------------------------------------------------------------------ */
/* Socket primitives                                                        */
/* Socket handles are 32-bit values; -1 means no socket.                    */
/* ------------------------------------------------------------------------ */

/* Starts the sockets library. 0 on success, -1 on failure ("Winsock Init, %d",
 * code: the start-up's result). On POSIX it always succeeds. */
DEVCMD_API int DEVCMD_CALL ETHER_Init(void);

/* Ends one use of the sockets library. Always 1. */
DEVCMD_API int DEVCMD_CALL ETHER_Close(void);

/* Opens an IPv4 socket: type 1 = TCP, anything else = UDP. Returns the socket
 * or -1 (90041 "Ether Socket can't be opened, %d"). */
DEVCMD_API int DEVCMD_CALL ETHER_OpenSock(int type);

/* Sets TCP_NODELAY to noDelay and both buffer sizes to 65535, printing the
 * read-backs to standard output. 1 on success; 0 when an option is refused,
 * with the message written and the error code left unchanged. */
DEVCMD_API int DEVCMD_CALL ETHER_OptNoDelay(int noDelay, int sock);

/* Binds (when localIp is not empty; address reuse on) and connects to
 * remoteIp:remotePort, or listens (backlog 5) when remoteIp is empty.
 * 1 on success; 0 with 90051, 90052, 90053, 90054, 90055 or 90059. The socket
 * stays open after a failure. Each text is read at most 16 characters far; a
 * text that fills them is no address (90051 or 90054, showing those 16).
 * Null localIp or remoteIp: 0 with 90004; a null localPort with a local
 * address, or a null remotePort with a remote address, the same (a port
 * whose address is empty is not read). A datagram socket keeps nothing from
 * before its connect: what reached it after its bind is dropped. */
DEVCMD_API int DEVCMD_CALL ETHER_InitDev(const char *localIp, const uint16_t *localPort,
                                         const char *remoteIp, const uint16_t *remotePort,
                                         int sock);

/* Accepts one connection. Returns the new socket, or -1 with the message
 * "Ether Accept %d" written and the error code left unchanged. */
DEVCMD_API int DEVCMD_CALL ETHER_Accept(int listenSock);

/* Closes a socket. 1 on success; 0 with 90042. A failed close ends no use of
 * the sockets library (a handle that is no socket leaves the host's own
 * sockets working). */
DEVCMD_API int DEVCMD_CALL ETHER_CloseSock(int sock);

/* Sends len (1..1472) bytes in one send. 1 when all went out; 0 with 90043,
 * 90045, 90046, 90044 or the platform's error number ("Ether Send Error, %d").
 * Null data with a socket other than -1 and a length in range: 0 with
 * 90004, nothing sent. */
DEVCMD_API int DEVCMD_CALL ETHER_TX(const void *data, int len, int sock);

/* Reads at most one waiting datagram without waiting (on a connected
 * datagram socket, only its peer's; others are dropped). *size: in, capacity;
 * out, bytes received. 1 on success (a 0-byte datagram included); 0 with
 * 90043, 90047 (nothing waiting, *size set to 0), 90048 (datagram larger than
 * the capacity; never handed over cut) or the platform's error number.
 * Null buf or size on a socket other than -1: 0 with 90004, nothing read. */
DEVCMD_API int DEVCMD_CALL ETHER_RX(void *buf, int *size, int sock);

/* ------------------------------------------------------------------------ */
/* Host network helpers                                                     */
/* ------------------------------------------------------------------------ */

/* Writes the host's IPv4 addresses, ascending, as dotted texts into up to 16
 * slots of 16 characters at ipList (256 bytes). Returns the number of slots
 * written; 0 also on failure. Null ipList: 0 with 90004. */
DEVCMD_API int DEVCMD_CALL ChkEther(void *ipList);

/* Points ip at mac with a permanent neighbour entry on every adapter that
 * carries IPv4, deleting the old entry first. 1 on success, 0 on failure
 * (90054, 90056, 90057 or the platform's error number, "ARP Entry Error : %d").
 * Leaves the error code at 0 when no step failed. ip is read at most 16
 * characters far (16 are too many: 90054 showing them). Null ip or mac: 0
 * with 90004, and the neighbour table is not touched. */
DEVCMD_API int DEVCMD_CALL SetARP(const char *ip, const MacAddr *mac);

/* Deletes the entries for ip on every adapter. 1 on success, 0 on failure.
 * ip is read as by SetARP; a null ip: 0 with 90004, nothing touched. */
DEVCMD_API int DEVCMD_CALL ClrARP(const char *ip);

/* ------------------------------------------------------------------------ */
/* Serial port primitives                                                   */
/* Port handles are opaque; NULL means no port. A handle names a port that  */
/* the library opened with UART_Init, never a descriptor: a handle that     */
/* names no open port (made up, closed, or from another process) is taken   */
/* as no port at all and reaches nothing of the host. Closing a port while  */
/* another thread's call works on it makes the handle invalid at once; the  */
/* port itself is closed when that call is done.                            */
/* ------------------------------------------------------------------------ */

/* Lists the serial ports that exist as "COMn" texts in consecutive 7-byte
 * slots (up to 255 of them). Returns the number found. Records nothing, also
 * for a null list (0). */
DEVCMD_API int DEVCMD_CALL ChkSerial(void *list);

/* Opens a port by name ("COMn" or a tty name relative to /dev). Returns the
 * handle, or NULL with 90021 "%s is not Available\n". The name is read at
 * most 28 characters far (27 is the longest name). A name that leads out of
 * the tty devices (through /dev/fd, /proc, or a link whose target lies
 * outside /dev) is refused with 90021, and so is a null name ("(null) is not
 * Available\n"). */
DEVCMD_API void *DEVCMD_CALL UART_Init(const char *port);

/* Applies the line settings. 1 on success; 0 with 90023, 90031, 90032, 90033,
 * 90034 or 90035. A null or unknown handle: 90023; a null parity or stopBits
 * word: 90033 or 90034, the word shown as "(null)". */
DEVCMD_API int DEVCMD_CALL UART_InitDev(int32_t baudRate, int32_t byteSize,
                                        const char *parity, const char *stopBits,
                                        void *handle);

/* Closes a port. 1 on success; 0 with 90022, also for a null or unknown
 * handle (a port closed already, say), which closes nothing. */
DEVCMD_API int DEVCMD_CALL UART_Close(void *handle);

/* Writes len (1..3000) bytes. 1 when every byte was written; 0 with 90023,
 * 90025, 90024 or the platform's error number. A null or unknown handle:
 * 90023; null data on an open port with a length in range: 90004, nothing
 * written. The write waits for the driver to take the bytes at most
 * max(1 s, T) + 0.1 s, T being the time the line needs at its rate to send
 * them, what is queued before them and 1024 bytes more; a device that stops
 * reading then gets 90024 "Can't Send All Data, <written>/<len>B". An
 * OperationCancel() while it waits ends it with the same message and the
 * code 91001. (The writes of the serial operations have the same bound with
 * the attempt's window, attempt k x timeout, in place of the 1 s.) */
DEVCMD_API int DEVCMD_CALL UART_TX(const void *data, int32_t len, void *handle);

/* Takes what is already waiting, one byte at a time, never waiting.
 * termMode 1: stop after the termination byte (low 8 bits of termCode);
 * termMode 0: take everything. *size: in, capacity; out, bytes stored.
 * Results and codes: 90023, 90028, 90027, 90024 (bytes but no termination
 * byte yet) or the platform's error number. A null or unknown handle: 90023
 * (*size set to 0); null buf or size on an open port: 90004, nothing read. */
DEVCMD_API int DEVCMD_CALL UART_RX(void *buf, uint32_t *size, uint32_t termCode,
                                   uint32_t termMode, void *handle);

/* ------------------------------------------------------------------------ */
/* Command operations: 0 on success, otherwise the failure's code.          */
/* Each refuses with 90004, before anything is sent, a null req, a null     */
/* carrier record (ether or serial), a null remote where it takes one, and  */
/* a null req->cmd. A null resp holds nothing: no answer fits into it.      */
/* ------------------------------------------------------------------------ */

/* One command to the device on a serial port, with retries and time-outs. */
DEVCMD_API int DEVCMD_CALL CmdSerial(CmdReq *req, const SerialParam *serial);

/* One command to one device over UDP. */
DEVCMD_API int DEVCMD_CALL CmdEther(CmdReq *req, const EtherParam *ether);

/* One command to many devices sharing ether->remoteIp, each steered by a
 * static ARP entry; one result per device in req->resultList. Everything is
 * checked before the first steering: besides req, ether and cmd, with a
 * positive count the arrays resultList, respList, respLenList and macList,
 * and the respList and macList entries of every device whose result entry
 * is 0. A null one: 90004 in every result entry (when there is a list) and
 * as the result; nothing is sent and no ARP entry is touched.
 * Steering is exclusive: the call holds the shared address from its first
 * steering to its final clearing, against the other threads of the process
 * and, through a lock file per address and network namespace in /run/devcmd
 * (created 0700, its files 0600), against other processes on the host. Where
 * that folder cannot be used (it cannot be created, or it or a lock file is
 * not a plain one of the caller's user that others cannot write), only the
 * threads of the process are kept apart. A cancel while waiting for the
 * address ends the call with 91001 without steering.
 * A device whose steering cannot be done (the host's neighbour table cannot
 * be reached or refuses the entry, no descriptor or memory is left for the
 * session or the lock file) is not sent to: its result entry is 90058,
 * "ARP Steering Error, %d" with the failed step's code (a platform error
 * number such as 24 for too many open files, or 90056, 90057; a remoteIp
 * that is no address fails every send instead, as the sockets were refused
 * it too). The lock file and the session are taken before the devices'
 * sockets, so a host short of descriptors sees its devices fail with their
 * socket codes (90043 after 90041) rather than a steering left out. As for any device that
 * fails, the call still returns 0 unless a device never answered (90017), it
 * was cancelled, the final clearing failed, or the lock file itself could
 * not be had (90058: nothing was steered, sent or cleared).
 * A host killed while it steered leaves the address's static entry; the
 * lock file keeps a record of it, and the next call that steers any address
 * in the same network namespace clears the entry and the record. In a child
 * made by fork() nothing of the parent's steering is held. */
DEVCMD_API int DEVCMD_CALL ParaCmdEther(ParaCmdReq *req, const EtherParam *ether);

/* A command relayed through the attached device (UDP) to a remote device. */
DEVCMD_API int DEVCMD_CALL RemoteEther(CmdReq *req, const EtherParam *ether,
                                       RemoteAddr *remote);

/* A command relayed through the attached device (serial) to a remote device. */
DEVCMD_API int DEVCMD_CALL RemoteSerial(CmdReq *req, const SerialParam *serial,
                                        RemoteAddr *remote);

/* ------------------------------------------------------------------------ */
/* Firmware operations: 0 on success, otherwise the failure's code.         */
/* The image buffer is rearranged for images of more than one segment, and  */
/* cmdLen ends with the size of the part sent last.                         */
/* Null arguments are refused with 90004 before anything is sent, as for    */
/* the command operations (req, ether or serial, remote, req->cmd as the    */
/* image); ParaFirmUp checks its arrays and entries as ParaCmdEther does.   */
/* ------------------------------------------------------------------------ */

DEVCMD_API int DEVCMD_CALL FirmUp(CmdReq *req, const EtherParam *ether);
DEVCMD_API int DEVCMD_CALL RemoteFirmUp(CmdReq *req, const EtherParam *ether,
                                        RemoteAddr *remote);
/* Steers as ParaCmdEther does, holding the address for the whole upload: a
 * device whose steering fails for a chunk gets 90058 and is left out of the
 * rest; the upload then returns a non-zero code. */
DEVCMD_API int DEVCMD_CALL ParaFirmUp(ParaCmdReq *req, const EtherParam *ether);
DEVCMD_API int DEVCMD_CALL FirmUpSerial(CmdReq *req, const SerialParam *serial);
DEVCMD_API int DEVCMD_CALL RemoteFirmUpSerial(CmdReq *req, const SerialParam *serial,
                                              RemoteAddr *remote);

/* ------------------------------------------------------------------------ */
/* Addition: upload progress                                                */
/* An extension beside the functions above. A host that never calls         */
/* FirmUpProgressSetup() sees every upload behave exactly as without it.     */
/* ------------------------------------------------------------------------ */

/* Where an upload stands, handed to the progress callback. The record begins
 * with its own size: later versions may append fields, so a host reads only
 * the fields that lie below `size` and never copies the record by value past
 * what it knows. During one upload bytesDone, segment, chunk and resends
 * never go down, and devices never goes up. */
typedef struct FirmUpProgress {
    uint32_t size;          /* sizeof(FirmUpProgress) of the library calling */
    int32_t devices;        /* devices still taking part (single uploads: 1) */
    int64_t bytesDone;      /* image bytes (main part and trailer blocks) accepted */
    int64_t bytesTotal;     /* image bytes the upload sends when nothing fails */
    int32_t segment;        /* segment being sent, 1-based */
    int32_t segments;       /* segments of this upload */
    int32_t chunk;          /* chunk exchanges completed in this upload, 1-based */
    int32_t chunks;         /* chunk exchanges of the whole upload */
    int32_t resends;        /* requests sent again so far in this upload: after no
                               answer in time, or after a relay's "again" status;
                               the parallel upload counts them over all devices */
    int32_t targets;        /* devices addressed (single uploads: 1) */
} FirmUpProgress;

/* The progress callback: `progress` is valid during the call only; `context`
 * is the pointer given to FirmUpProgressSetup(). */
typedef void (DEVCMD_CALL *FirmUpProgressCallback)(const FirmUpProgress *progress,
                                                   void *context);

/* Sets the progress callback of every later firmware upload (FirmUp,
 * RemoteFirmUp, ParaFirmUp, FirmUpSerial, RemoteFirmUpSerial); NULL, the
 * initial state, turns reporting off: an upload then calls nothing and
 * builds no record.
 *
 * The callback runs on the thread that runs the upload, synchronously, once
 * after each chunk exchange that was accepted (by at least one device of a
 * parallel upload): the trailer chunk, every data chunk and the last chunk of
 * each segment. The exchange that ends an upload with a failure is not
 * reported; the upload's result tells it. While it runs the upload waits, so
 * it should return quickly. It must not call the library, with one
 * exception: OperationCancel(), which stops the upload as from any thread
 * and is seen before the next data chunk; the upload then returns 91001
 * (one with no data chunk left to send completes as usual).
 *
 * The setting is process-wide, like the Access ID: one callback for every
 * thread. An upload reads the callback and its context once, when it starts,
 * and keeps them until it returns; a call made during an upload (from another
 * thread) takes effect with the next upload. Safe to call from any thread. */
DEVCMD_API void DEVCMD_CALL FirmUpProgressSetup(FirmUpProgressCallback callback,
                                                void *context);

#ifdef __cplusplus
}
#endif

/* Layout pins for this platform: natural alignment, pointer-width pointers. */
#if defined(__cplusplus)
#  define DEVCMD_STATIC_ASSERT(c, m) static_assert(c, m)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define DEVCMD_STATIC_ASSERT(c, m) _Static_assert(c, m)
#else
#  define DEVCMD_SA_CAT2(a, b) a##b
#  define DEVCMD_SA_CAT(a, b) DEVCMD_SA_CAT2(a, b)
#  define DEVCMD_STATIC_ASSERT(c, m) \
    typedef char DEVCMD_SA_CAT(devcmd_static_assert_, __LINE__)[(c) ? 1 : -1]
#endif

#include <stddef.h>

DEVCMD_STATIC_ASSERT(sizeof(MacAddr) == 6, "MacAddr is 6 bytes");
DEVCMD_STATIC_ASSERT(sizeof(RemoteAddr) == 9, "RemoteAddr is 9 bytes");
DEVCMD_STATIC_ASSERT(offsetof(RemoteAddr, status) == 8, "RemoteAddr.status");
DEVCMD_STATIC_ASSERT(sizeof(EtherParam) == 36, "EtherParam has no gaps");
DEVCMD_STATIC_ASSERT(offsetof(EtherParam, localPort) == 16, "localPort");
DEVCMD_STATIC_ASSERT(offsetof(EtherParam, remoteIp) == 18, "remoteIp");
DEVCMD_STATIC_ASSERT(offsetof(EtherParam, remotePort) == 34, "remotePort");
DEVCMD_STATIC_ASSERT(offsetof(SerialParam, baudRate) == 8, "baudRate");
DEVCMD_STATIC_ASSERT(offsetof(SerialParam, byteSize) == 12, "byteSize");
DEVCMD_STATIC_ASSERT(offsetof(SerialParam, parity) == 16, "parity");
DEVCMD_STATIC_ASSERT(offsetof(SerialParam, stopBits) == 24, "stopBits");
DEVCMD_STATIC_ASSERT(sizeof(SerialParam) == 32, "SerialParam size");

DEVCMD_STATIC_ASSERT(offsetof(FirmUpProgress, devices) == 4, "devices");
DEVCMD_STATIC_ASSERT(offsetof(FirmUpProgress, bytesDone) == 8, "bytesDone");
DEVCMD_STATIC_ASSERT(offsetof(FirmUpProgress, segment) == 24, "segment");
DEVCMD_STATIC_ASSERT(offsetof(FirmUpProgress, targets) == 44, "targets");
DEVCMD_STATIC_ASSERT(sizeof(FirmUpProgress) == 48, "FirmUpProgress size");

#if UINTPTR_MAX == 0xffffffffffffffffu
DEVCMD_STATIC_ASSERT(offsetof(CmdReq, cmd) == 8, "CmdReq.cmd");
DEVCMD_STATIC_ASSERT(offsetof(CmdReq, cmdLen) == 16, "CmdReq.cmdLen");
DEVCMD_STATIC_ASSERT(offsetof(CmdReq, resp) == 24, "CmdReq.resp");
DEVCMD_STATIC_ASSERT(offsetof(CmdReq, respLen) == 32, "CmdReq.respLen");
DEVCMD_STATIC_ASSERT(offsetof(CmdReq, retry) == 36, "CmdReq.retry");
DEVCMD_STATIC_ASSERT(offsetof(CmdReq, timeout) == 40, "CmdReq.timeout");
DEVCMD_STATIC_ASSERT(offsetof(CmdReq, reserved) == 44, "CmdReq.reserved");
DEVCMD_STATIC_ASSERT(sizeof(CmdReq) == 48, "CmdReq size");
DEVCMD_STATIC_ASSERT(offsetof(ParaCmdReq, respList) == 24, "respList");
DEVCMD_STATIC_ASSERT(offsetof(ParaCmdReq, respLenList) == 32, "respLenList");
DEVCMD_STATIC_ASSERT(offsetof(ParaCmdReq, retry) == 40, "ParaCmdReq.retry");
DEVCMD_STATIC_ASSERT(offsetof(ParaCmdReq, count) == 52, "ParaCmdReq.count");
DEVCMD_STATIC_ASSERT(offsetof(ParaCmdReq, macList) == 56, "macList");
DEVCMD_STATIC_ASSERT(offsetof(ParaCmdReq, resultList) == 64, "resultList");
DEVCMD_STATIC_ASSERT(sizeof(ParaCmdReq) == 72, "ParaCmdReq size");
#elif UINTPTR_MAX == 0xffffffffu
/* 32-bit targets (Windows x86, Linux armhf): every field four bytes wide. */
DEVCMD_STATIC_ASSERT(offsetof(CmdReq, cmd) == 4, "CmdReq.cmd");
DEVCMD_STATIC_ASSERT(offsetof(CmdReq, cmdLen) == 8, "CmdReq.cmdLen");
DEVCMD_STATIC_ASSERT(offsetof(CmdReq, resp) == 12, "CmdReq.resp");
DEVCMD_STATIC_ASSERT(offsetof(CmdReq, respLen) == 16, "CmdReq.respLen");
DEVCMD_STATIC_ASSERT(offsetof(CmdReq, retry) == 20, "CmdReq.retry");
DEVCMD_STATIC_ASSERT(offsetof(CmdReq, timeout) == 24, "CmdReq.timeout");
DEVCMD_STATIC_ASSERT(offsetof(CmdReq, reserved) == 28, "CmdReq.reserved");
DEVCMD_STATIC_ASSERT(sizeof(CmdReq) == 32, "CmdReq: eight 4-byte fields");
DEVCMD_STATIC_ASSERT(offsetof(ParaCmdReq, cmd) == 4, "ParaCmdReq.cmd");
DEVCMD_STATIC_ASSERT(offsetof(ParaCmdReq, cmdLen) == 8, "ParaCmdReq.cmdLen");
DEVCMD_STATIC_ASSERT(offsetof(ParaCmdReq, respList) == 12, "respList");
DEVCMD_STATIC_ASSERT(offsetof(ParaCmdReq, respLenList) == 16, "respLenList");
DEVCMD_STATIC_ASSERT(offsetof(ParaCmdReq, retry) == 20, "ParaCmdReq.retry");
DEVCMD_STATIC_ASSERT(offsetof(ParaCmdReq, timeout) == 24, "ParaCmdReq.timeout");
DEVCMD_STATIC_ASSERT(offsetof(ParaCmdReq, reserved) == 28, "ParaCmdReq.reserved");
DEVCMD_STATIC_ASSERT(offsetof(ParaCmdReq, count) == 32, "ParaCmdReq.count");
DEVCMD_STATIC_ASSERT(offsetof(ParaCmdReq, macList) == 36, "macList");
DEVCMD_STATIC_ASSERT(offsetof(ParaCmdReq, resultList) == 40, "resultList");
DEVCMD_STATIC_ASSERT(sizeof(ParaCmdReq) == 44, "ParaCmdReq: eleven fields");
#else
#  error "devcmd.h: no record layout for this pointer width"
#endif

#endif /* DEVCMD_H */
