// The platform back-end of the Ethernet layer: sockets and the host's
// network configuration (IPv4 addresses, adapters, neighbour table).
//
// Everything the portable code of ether/ and protocol/ needs from the
// platform goes through this header; the Linux implementation lives in
// ether/posix/. Calls record nothing in the library's error state: they
// report the platform's error number (LastSocketError(), or a returned
// number) and the portable callers turn it into codes and messages.
//
// Handles are plain 32-bit socket values owned by whoever opened them; -1
// means no socket. No call here keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace devcmd::ether {

using Socket = int32_t;
inline constexpr Socket kNoSocket = -1;

// ---------------------------------------------------------------------------
// Sockets library
// ---------------------------------------------------------------------------

// Starts one use of the sockets library. Returns 0, or the platform's
// start-up result. Does not block. (Linux needs no start-up: always 0.)
int StartSockets();
// Ends one use of the sockets library. Does not block. (Linux: nothing.)
void EndSockets();
// The platform's error number of the last failed socket call on this thread
// (errno on Linux).
int LastSocketError();

// ---------------------------------------------------------------------------
// Sockets. Blocking mode throughout; the waits below bound every wait the
// portable code makes.
// ---------------------------------------------------------------------------

// Opens an IPv4 socket, stream (TCP) or datagram (UDP), protocol 0, not
// inherited by child programs. Returns the socket, or kNoSocket. Does not block.
Socket OpenSocket(bool stream);

enum class Option { kTcpNoDelay, kRecvBuffer, kSendBuffer, kReuseAddress };
// Sets / reads a 4-byte integer socket option. True on success. Do not block.
bool SetOption(Socket sock, Option option, int value);
bool GetOption(Socket sock, Option option, int* value);

// The all-ones value that the dotted-quad parser returns for a text it
// refuses (so 255.255.255.255 is refused too).
inline constexpr uint32_t kBadAddress = 0xFFFFFFFFu;
// Parses a NUL-terminated IPv4 text the way the platform's classic
// dotted-quad parser does (inet_addr: "a.b.c.d", also shorter and
// octal/hex forms). Returns the address in network byte order, or
// kBadAddress.
uint32_t ParseAddress(const char* text);

// addr in network byte order, port in host byte order. True on success.
// Bind and Listen do not block; Connect blocks on a stream socket until the
// connection is made (a datagram connect only fixes the peer).
bool Bind(Socket sock, uint32_t addr, uint16_t port);
// Switches address reuse (SO_REUSEADDR) on and binds, as one step, so that
// the back-end can order the two as its platform needs: with port 0 the
// socket gets a port that no other socket holds. kOptionFailed when the
// option cannot be set (the socket is then not bound), kBindFailed when the
// bind fails (LastSocketError() tells why). Does not block.
enum class BindResult { kBound, kOptionFailed, kBindFailed };
BindResult BindReusable(Socket sock, uint32_t addr, uint16_t port);
bool Connect(Socket sock, uint32_t addr, uint16_t port);
bool Listen(Socket sock, int backlog);
// Blocks until a connection arrives. Returns the new socket (not inherited
// by child programs), or kNoSocket. The peer's address is not asked for.
Socket Accept(Socket listenSock);
// Closes the handle once (never retried). True on success. A handle that is
// open but no socket is refused (ENOTSOCK on Linux) and stays open.
bool CloseSocket(Socket sock);
// Closes a socket that the library opened itself and still owns, without
// looking first at what the handle is (a system call per exchange and
// target that can only confirm what the caller knows).
bool CloseOwnSocket(Socket sock);

enum class Wait { kReady, kTimedOut, kFailed };
// Waits at most timeoutMs (0: an immediate check) for the one socket to be
// writable / to have something to read. A pending socket error or a hang-up
// counts as ready, so that the send or receive that follows reports it; only
// a stream socket that was never connected has nothing to read (kTimedOut).
Wait WaitWritable(Socket sock, int timeoutMs);
Wait WaitReadable(Socket sock, int timeoutMs);
// Blocks at most timeoutMs and returns as soon as any of the sockets has
// something to read (or a pending error). kNoSocket entries are skipped.
// Nothing is allocated: up to kStackWaitSockets are watched from the stack
// (host threads may have small stacks). Of more, all but the last
// kStackWaitSockets or fewer are looked at once without waiting, and only
// the last group is waited on: a reply for an earlier one is then read by
// the caller's next pass, at most timeoutMs later.
inline constexpr size_t kStackWaitSockets = 64;
void WaitAnyReadable(std::span<const Socket> socks, int timeoutMs);

// One send call without flags, except that a send on a stream whose peer is
// gone fails with an error number instead of raising a signal. Returns the
// bytes sent, or -1. May block while the socket's send buffer is full.
int64_t Send(Socket sock, std::span<const uint8_t> data);

// Sends once if the socket takes the bytes without waiting: where it
// succeeds, the same as a writability check that found the socket ready
// followed by Send(), in one platform call. kSent with the bytes sent;
// kFailed when the send failed with an error that the socket held pending
// (a refused datagram), which a readiness check would have let the send
// report just so (LastSocketError() tells it); kUnsure in every other case
// (the socket would wait, or refuses the send in its state): nothing was
// sent or consumed, and the caller's readiness check and Send() decide.
// Does not block.
struct SentNow {
    enum class Kind { kSent, kFailed, kUnsure };
    Kind kind = Kind::kUnsure;
    int64_t bytes = 0;
};
SentNow SendNow(Socket sock, std::span<const uint8_t> data);

// True when the socket is a datagram socket. Does not block.
bool IsDatagramSocket(Socket sock);

// Reads and drops, without waiting, every datagram that a connected datagram
// socket holds, at most kMaxDiscarded of them; an error that the socket held
// pending (a refused datagram) is dropped with them. For a socket whose
// request has not gone yet: nothing it holds can answer that request.
// Records nothing. Does not block.
inline constexpr int kMaxDiscarded = 65536;
void DiscardQueued(Socket sock);

// The platform's error number for an address and port that another socket
// holds (EADDRINUSE on Linux).
int AddressInUseError();

struct Received {
    enum class Kind {
        kData,       // `bytes` bytes were read (a 0-byte datagram included)
        kTooLarge,   // the datagram was larger than the buffer: it is consumed
                     // and never reported as data (the buffer may hold its
                     // first bytes, which mean nothing)
        kFailed,     // LastSocketError() tells why
        kWouldWait,  // nothing (else) is there to read yet: ReceiveNow, or
                     // Receive after dropping other senders' datagrams
        kRefused,    // ReceiveNow only: the socket takes no read in its state
                     // (not connected, listening, not an open socket);
                     // nothing was consumed
    };
    Kind kind = Kind::kFailed;
    int32_t bytes = 0;
};
// Reads once: at most one datagram, or what a stream has. Blocks when nothing
// is waiting (callers check readiness first).
//
// On a connected datagram socket only the peer's datagrams are handed over,
// as the connect promises: a datagram from any other address or port can
// only have been queued before the connect (or raced it), and is dropped;
// the read then goes on with the next datagram without waiting, and reports
// kWouldWait when nothing else is there.
Received Receive(Socket sock, std::span<uint8_t> buffer);
// Reads once if something is there, without waiting: the same as a
// zero-wait readiness check followed by Receive(), in one platform call.
// kWouldWait when nothing is waiting; kRefused when the socket cannot be
// read in its state, where the readiness check tells the caller more.
// Does not block.
Received ReceiveNow(Socket sock, std::span<uint8_t> buffer);

// ---------------------------------------------------------------------------
// Host network configuration
// ---------------------------------------------------------------------------

// A table fetched from the platform into one heap block that the table owns
// and frees on every path.
template <typename T>
struct Table {
    std::unique_ptr<T[]> rows;
    size_t count = 0;
    std::span<const T> view() const { return {rows.get(), count}; }
};

// One network adapter that carries IPv4.
struct Adapter {
    uint32_t index = 0;  // the platform's interface index
    char name[16] = {};  // NUL-terminated
};

// Result of the table fetches below, besides a platform error number.
inline constexpr int kTableNoMemory = -1;

// One session with the host's network configuration: on Linux one rtnetlink
// socket, opened by Open() and closed by the destructor. Every call blocks
// until the kernel has answered (at most about a second each).
class HostNetwork {
  public:
    HostNetwork() = default;
    ~HostNetwork();
    HostNetwork(const HostNetwork&) = delete;
    HostNetwork& operator=(const HostNetwork&) = delete;

    // 0, or the platform's error number.
    int Open();

    // The host's IPv4 addresses (network byte order), one row per address
    // and interface, loopback included, in the platform's order. 0,
    // kTableNoMemory, or the platform's error number.
    int ListAddresses(Table<uint32_t>& out);

    // The adapters that carry IPv4: up, not loopback, able to resolve
    // neighbours (ARP), with at least one IPv4 address; ascending by
    // interface index. An empty table is a success. 0, kTableNoMemory, or
    // the platform's error number.
    int ListAdapters(Table<Adapter>& out);

    // Deletes the neighbour entry for addr (network byte order) on the
    // adapter. 0, or the platform's error number (no entry is an error too).
    int DeleteNeighbour(uint32_t ifIndex, uint32_t addr);
    // Creates (or replaces) a permanent neighbour entry addr -> mac on the
    // adapter. 0, or the platform's error number.
    int AddPermanentNeighbour(uint32_t ifIndex, uint32_t addr, const uint8_t (&mac)[6]);
    // Points addr at mac on the adapter with a permanent entry, whatever
    // entry was there before: the deletion of any old entry and the creation
    // of the new one. Where the platform can replace an entry in one request
    // the address is never without an entry in between. When the creation
    // fails no entry for addr is left on the adapter. 0, or the platform's
    // error number of the creation.
    int SetPermanentNeighbour(uint32_t ifIndex, uint32_t addr, const uint8_t (&mac)[6]);

  private:
    int handle_ = -1;  // the platform's handle on the configuration
    uint32_t seq_ = 0;
};

}  // namespace devcmd::ether
