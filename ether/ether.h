// The Ethernet layer as the rest of the library calls it: the socket
// primitives behind the exported ETHER_ functions, and the ARP worker behind
// SetARP/ClrARP that the UDP engine steers its parallel sends with.
//
// Each function behaves exactly as its exported namesake (same arguments,
// results, codes and messages, recorded with SetErr/SetErrMsg) and runs on
// the caller's thread. Buffers and texts stay the caller's.
#pragma once

#include <cstdint>
#include <optional>

#include "devcmd.h"
#include "ether/net.h"

namespace devcmd {

// The host's own use of the sockets library (ETHER_Init, ETHER_Close).
// Does not block beyond the lock that orders every start and end. 0, or -1
// with the start-up's result as the code.
int EtherInit();
// Does not block beyond that lock. Always 1.
int EtherClose();
// The library's exchanges' use of the sockets library: one use shared by
// all of them, started by the first to begin and ended by the last to end,
// under the same lock as the host's starts and ends. BeginSocketsUse()
// returns 0, or the start-up's result (nothing recorded); each 0 is matched
// by one EndSocketsUse(). Safe from any thread.
int BeginSocketsUse();
void EndSocketsUse();
// Does not block. The new socket (the caller owns it and closes it with
// EtherCloseSock), or -1 with 90041.
int EtherOpenSock(int type);
// Does not block. 1, or 0 with the message written and the code unchanged.
// Prints the read-backs to standard output.
int EtherOptNoDelay(int noDelay, int sock);
// Blocks only for a stream connect. 1, or 0 with 90051..90055 or 90059.
// A null port pointer is taken as port 0, a null text as an empty one.
// Once a datagram socket is connected, what it holds is dropped (see
// sockets.cpp); `discardQueued` false leaves that to a caller that drops it
// itself just before its request goes.
int EtherInitDev(const char* localIp, const uint16_t* localPort, const char* remoteIp,
                 const uint16_t* remotePort, int sock, bool discardQueued = true);
// Blocks until a connection arrives. The new socket, or -1 with the message
// written and the code unchanged.
int EtherAccept(int listenSock);
// Does not block. 1, or 0 with 90042 (no use of the sockets library is ended).
int EtherCloseSock(int sock);
// EtherCloseSock for a socket that the library opened itself and owns: the
// same result and codes, without the check that the handle is a socket.
int EtherCloseOwnSock(int sock);
// Waits at most 1 ms for the socket to be writable. 0 when all len bytes went
// out in one send; else the code recorded: 90043, 90045, 90046, 90044 or the
// platform's error number. (ETHER_TX returns 1 for 0, and 0 otherwise.)
int32_t EtherSend(const void* data, int len, int sock);

// What one zero-wait receive found; `code` is the code recorded for every
// kind but kData (90047 for kNothingYet, 90048 for kTooLarge, 90043 or the
// platform's error number for kFailed).
struct EtherRxResult {
    enum class Kind { kData, kNothingYet, kTooLarge, kFailed };
    Kind kind = Kind::kFailed;
    int32_t code = 0;
};
// Never waits. *size: in, the capacity (a negative one is taken as 0); out,
// the bytes read. On a connected datagram socket only the peer's datagrams
// count; others are dropped unseen. kData on a datagram (or stream data),
// with *size its length; kFailed with 90043 leaves size unchanged, kNothingYet
// (90047) sets it to 0, kTooLarge (90048) leaves it unchanged and the datagram
// consumed. (ETHER_RX returns 1 for kData, and 0 otherwise.)
EtherRxResult EtherReceive(void* buf, int* size, int sock);

// Points ip at mac with a permanent neighbour entry on every adapter that
// carries IPv4 (create 1: delete, then create, per adapter, stopping at the
// first failed creation), or only deletes the entries (create 0). Sets the
// error code to 0 once the text passed its length check; returns 1 when the
// code is still 0 at the end, else 0 (90054, 90057, 90056, or the platform's
// error number with "GetInterfaceInfo failed with error: %d" or
// "ARP Entry Error : %d"). A null mac is taken as all zeros. Blocks for the
// kernel's answers (one rtnetlink socket per call, closed before return).
int UpdateARP(const char* ip, const MacAddr* mac, int create);

// The host's IPv4 addresses as ChkEther lists them: up to 16 dotted-quad
// texts in 16-byte slots at `slots`, ascending. `count` is the number
// written; `code` is 0, or the failure recorded (the platform's error
// number, or 90061 without memory for the table), which a listing of no
// addresses cannot tell by its count alone.
struct HostAddresses {
    int count = 0;
    int32_t code = 0;
};
HostAddresses ListHostAddresses(char* slots);

// UpdateARP for many calls in a row, as the parallel exchange steers one
// address at one device after another: the first call opens the session
// with the host's network configuration and lists the adapters, and the
// later calls reuse both instead of fetching the adapter list again for
// every device. Each Update() has the effects of UpdateARP(ip, mac, create)
// on the ARP table, its result and the error state. A session whose listing
// or neighbour request failed is dropped, so the next call starts anew as
// UpdateARP would. Closed with the object; blocks as UpdateARP does.
class ArpSteering {
  public:
    // Opens the session and lists the adapters now, unless a session is
    // open: a parallel exchange takes what it steers with before it opens
    // its targets' sockets, so that a descriptor limit reached on the way
    // fails those sockets, not the steering. Records nothing; 0, or the
    // platform's error number (ether::kTableNoMemory when a table could not
    // be had). Update() opens it the same way when it is not open.
    int Open();
    int Update(const char* ip, const MacAddr* mac, int create);

  private:
    std::optional<ether::HostNetwork> host_;
    ether::Table<ether::Adapter> adapters_;
};

}  // namespace devcmd
