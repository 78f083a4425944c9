// The socket primitives: thin, stateless steps over the platform back-end,
// each failure recorded with its code and message.
#include <cstdio>
#include <mutex>
#include <new>

#include "core/args.h"
#include "core/state.h"
#include "ether/ether.h"
#include "ether/net.h"

namespace devcmd {

namespace {

constexpr int kListenBacklog = 5;
constexpr int kSocketBufferSize = 65535;
constexpr int kMaxSendLen = 1472;
constexpr int kSendWaitMs = 1;

bool Empty(const char* text) {
    return text == nullptr || text[0] == '\0';
}

}  // namespace

namespace {

// Every start and end of the sockets library that the library makes goes
// through this lock, and its own exchanges share one use of it, counted
// here: the library's use is taken by the first exchange that needs it and
// ended by the last one to finish. So the platform's count never reaches
// zero while an exchange of the library runs, and when it does reach zero
// (which on Windows closes every socket of the process, and which Wine does
// not order against a start on another thread), no other thread of the
// library is between its start and its sockets. Made on first use and never
// destroyed, so that an exchange running while the process exits finds it.
std::mutex& StartLock() {
    // In storage of its own rather than from the heap: taking it must not
    // need memory.
    alignas(std::mutex) static unsigned char storage[sizeof(std::mutex)];
    static std::mutex* const lock = ::new (storage) std::mutex;
    return *lock;
}
int32_t g_exchangeUses = 0;  // guarded by StartLock()

}  // namespace

int EtherInit() {
    int r = 0;
    {
        const std::lock_guard<std::mutex> hold(StartLock());
        r = ether::StartSockets();
    }
    if (r != 0) {
        SetErr(r, MSG_WINSOCK_INIT, r);
        return -1;
    }
    return 0;
}

int EtherClose() {
    const std::lock_guard<std::mutex> hold(StartLock());
    ether::EndSockets();
    return 1;
}

int BeginSocketsUse() {
    const std::lock_guard<std::mutex> hold(StartLock());
    if (g_exchangeUses == 0) {
        if (const int r = ether::StartSockets(); r != 0) return r;
    }
    ++g_exchangeUses;
    return 0;
}

void EndSocketsUse() {
    const std::lock_guard<std::mutex> hold(StartLock());
    if (g_exchangeUses > 0 && --g_exchangeUses == 0) ether::EndSockets();
}

int EtherOpenSock(int type) {
    const ether::Socket s = ether::OpenSocket(type == 1);
    if (s == ether::kNoSocket) {
        const int e = ether::LastSocketError();
        SetErr(kErrSockOpen, MSG_SOCK_OPEN, e);
        return -1;
    }
    return s;
}

int EtherOptNoDelay(int noDelay, int sock) {
    if (!ether::SetOption(sock, ether::Option::kTcpNoDelay, noDelay)) {
        SetErrMsg(MSG_OPT_NODELAY, ether::LastSocketError());
        return 0;
    }
    int value = 0;
    if (!ether::GetOption(sock, ether::Option::kTcpNoDelay, &value))
        std::printf("Ether getsockopt TCP_NODELAY, %d", ether::LastSocketError());
    std::printf("// TCP_NODELAY = %d\n", value);

    if (!ether::SetOption(sock, ether::Option::kRecvBuffer, kSocketBufferSize)) {
        SetErrMsg(MSG_OPT_RCVBUF, ether::LastSocketError());
        (void)std::fflush(stdout);
        return 0;
    }
    value = 0;
    if (!ether::GetOption(sock, ether::Option::kRecvBuffer, &value))
        std::printf("Ether getsockopt SO_RCVBUF, %d", ether::LastSocketError());

    if (!ether::SetOption(sock, ether::Option::kSendBuffer, kSocketBufferSize)) {
        SetErrMsg(MSG_OPT_SNDBUF, ether::LastSocketError());
        (void)std::fflush(stdout);
        return 0;
    }
    value = 0;
    if (!ether::GetOption(sock, ether::Option::kSendBuffer, &value))
        std::printf("Ether getsockopt SO_SNDBUF, %d", ether::LastSocketError());
    // The lines are diagnostics for a person at a console: let them appear
    // now rather than whenever the host's output buffer fills.
    (void)std::fflush(stdout);
    return 1;
}

int EtherInitDev(const char* localIp, const uint16_t* localPort, const char* remoteIp,
                 const uint16_t* remotePort, int sock, bool discardQueued) {
    if (!Empty(localIp)) {
        const uint32_t addr = ether::ParseAddress(localIp);
        if (addr == ether::kBadAddress) {
            SetErr(kErrLocalIp, MSG_LOCAL_IP, localIp);
            return 0;
        }
        const uint16_t port = localPort != nullptr ? *localPort : 0;
        // Address reuse on, then the bind; the back-end orders the two calls
        // so that a port chosen by the platform is never shared.
        switch (ether::BindReusable(sock, addr, port)) {
            case ether::BindResult::kBound:
                break;
            case ether::BindResult::kOptionFailed:
                SetErr(kErrSetsockopt, MSG_SETSOCKOPT);
                return 0;
            case ether::BindResult::kBindFailed: {
                const int e = ether::LastSocketError();
                SetErr(kErrBind, MSG_BIND, e);
                return 0;
            }
        }
    }
    if (!Empty(remoteIp)) {
        const uint32_t addr = ether::ParseAddress(remoteIp);
        if (addr == ether::kBadAddress) {
            SetErr(kErrRemoteIp, MSG_REMOTE_IP, remoteIp);
            return 0;
        }
        const uint16_t port = remotePort != nullptr ? *remotePort : 0;
        if (!ether::Connect(sock, addr, port)) {
            const int e = ether::LastSocketError();
            SetErr(kErrConnect, MSG_CONNECT, e);
            return 0;
        }
        // From the connect on, the platform hands a datagram socket only
        // its peer's datagrams; what reached it between the bind and the
        // connect came from whoever knew the port (with a fixed local port,
        // anyone on the network) and stays queued. Nothing of it can be an
        // answer: a socket is set up before its first request goes, so
        // nothing has been asked on it yet. It is dropped here. A stream's
        // data is the connection's own and stays.
        if (discardQueued && ether::IsDatagramSocket(sock)) ether::DiscardQueued(sock);
        return 1;
    }
    if (!ether::Listen(sock, kListenBacklog)) {
        const int e = ether::LastSocketError();
        SetErr(kErrListen, MSG_LISTEN, e);
        return 0;
    }
    return 1;
}

int EtherAccept(int listenSock) {
    const ether::Socket s = ether::Accept(listenSock);
    if (s == ether::kNoSocket) {
        SetErrMsg(MSG_ACCEPT, ether::LastSocketError());
        return -1;
    }
    return s;
}

namespace {

// A failed close ends no use of the sockets library: the use is the
// caller's (ETHER_Init, or an exchange's own), and a handle that was no
// socket was never counted in it. Ending one there would stop the library
// under the host's own sockets, or under another thread's exchange.
int CloseReported(bool closed) {
    if (!closed) {
        const int e = ether::LastSocketError();
        SetErr(kErrSockClose, MSG_SOCK_CLOSE, e);
        return 0;
    }
    return 1;
}

}  // namespace

int EtherCloseSock(int sock) {
    return CloseReported(ether::CloseSocket(sock));
}

int EtherCloseOwnSock(int sock) {
    return CloseReported(ether::CloseOwnSocket(sock));
}

int32_t EtherSend(const void* data, int len, int sock) {
    if (sock == ether::kNoSocket) {
        SetErr(kErrSockNotOpen, MSG_SOCK_NOT_OPEN);
        return kErrSockNotOpen;
    }
    // One unsigned comparison refuses 0, negative lengths and lengths above
    // the largest datagram payload alike.
    if (static_cast<uint32_t>(len) - 1u >= static_cast<uint32_t>(kMaxSendLen)) {
        SetErr(kErrSockDataLen, MSG_SOCK_DATA_LEN, len);
        return kErrSockDataLen;
    }
    const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(data), static_cast<size_t>(len));
    // The readiness check and the send in one call where the socket takes
    // the bytes at once, as nearly every datagram's does; otherwise the
    // check with its wait decides, as it would have before the send.
    const ether::SentNow now = ether::SendNow(sock, bytes);
    int64_t sent = now.bytes;
    if (now.kind == ether::SentNow::Kind::kFailed) {
        sent = -1;
    } else if (now.kind == ether::SentNow::Kind::kSent && sent < len) {
        // A stream took only part without waiting; a send that was allowed
        // to wait would have taken all of it, as the rest now is.
        const int64_t rest = ether::Send(sock, bytes.subspan(static_cast<size_t>(sent)));
        sent = rest < 0 ? -1 : sent + rest;
    } else if (now.kind == ether::SentNow::Kind::kUnsure) {
        if (ether::WaitWritable(sock, kSendWaitMs) != ether::Wait::kReady) {
            SetErr(kErrSockTxFull, MSG_SOCK_TX_FULL);
            return kErrSockTxFull;
        }
        sent = ether::Send(sock, bytes);
    }
    if (sent < 0) {
        const int e = ether::LastSocketError();
        SetErr(e, MSG_SOCK_SEND, e);
        return e;
    }
    if (sent < len) {
        SetErr(kErrSockShortSend, MSG_SOCK_SHORT_SEND, static_cast<int>(sent), len);
        return kErrSockShortSend;
    }
    return 0;
}

EtherRxResult EtherReceive(void* buf, int* size, int sock) {
    using Kind = EtherRxResult::Kind;
    if (sock == ether::kNoSocket) {
        SetErr(kErrSockNotOpen, MSG_SOCK_NOT_OPEN);
        return {Kind::kFailed, kErrSockNotOpen};
    }
    const int capacity = *size;
    // A negative capacity would become a huge buffer size; no buffer is
    // negative, so it is taken as empty (every non-empty datagram is then
    // reported as too large). A missing buffer holds nothing either.
    const size_t usable = capacity > 0 && buf != nullptr ? static_cast<size_t>(capacity) : 0;
    const std::span<uint8_t> buffer(static_cast<uint8_t*>(buf), usable);
    // The zero-wait readiness check and the read in one call: the engine
    // makes one such check per device and pass, and most find nothing.
    ether::Received r = ether::ReceiveNow(sock, buffer);
    if (r.kind == ether::Received::Kind::kRefused) {
        // A socket that takes no read in its state: the readiness check
        // decides, as it would have before the read.
        if (ether::WaitReadable(sock, 0) != ether::Wait::kReady)
            r.kind = ether::Received::Kind::kWouldWait;
        else
            r = ether::Receive(sock, buffer);
    }
    if (r.kind == ether::Received::Kind::kWouldWait || r.kind == ether::Received::Kind::kRefused) {
        *size = 0;
        SetErr(kErrSockNoData, MSG_SOCK_NO_DATA);
        return {Kind::kNothingYet, kErrSockNoData};
    }
    switch (r.kind) {
        case ether::Received::Kind::kData:
            *size = r.bytes;
            return {Kind::kData, 0};
        case ether::Received::Kind::kTooLarge:
            SetErr(kErrSockReadShort, MSG_SOCK_READ_SHORT, capacity);
            return {Kind::kTooLarge, kErrSockReadShort};
        case ether::Received::Kind::kFailed:
        case ether::Received::Kind::kWouldWait:
        case ether::Received::Kind::kRefused:
            break;
    }
    const int e = ether::LastSocketError();
    SetErr(e, MSG_SOCK_RECV, e);
    return {Kind::kFailed, e};
}

}  // namespace devcmd

extern "C" {

int ETHER_Init(void) {
    return devcmd::EtherInit();
}
int ETHER_Close(void) {
    return devcmd::EtherClose();
}
int ETHER_OpenSock(int type) {
    return devcmd::EtherOpenSock(type);
}
int ETHER_OptNoDelay(int noDelay, int sock) {
    return devcmd::EtherOptNoDelay(noDelay, sock);
}
int ETHER_InitDev(const char* localIp, const uint16_t* localPort, const char* remoteIp,
                  const uint16_t* remotePort, int sock) {
    using namespace devcmd;
    if (RefuseNull(localIp, "localIp") || RefuseNull(remoteIp, "remoteIp")) return 0;
    // A port is read only with its address: a listening socket has no
    // remote port, and a socket left unbound no local one.
    if ((localIp[0] != '\0' && RefuseNull(localPort, "localPort")) ||
        (remoteIp[0] != '\0' && RefuseNull(remotePort, "remotePort")))
        return 0;
    // Read as far as the address fields of EtherParam reach: a text that
    // fills them holds no address, and is shown in the message as far.
    const AddressText local(localIp);
    const AddressText remote(remoteIp);
    return EtherInitDev(local.c_str(), localPort, remote.c_str(), remotePort, sock);
}
int ETHER_Accept(int listenSock) {
    return devcmd::EtherAccept(listenSock);
}
int ETHER_CloseSock(int sock) {
    return devcmd::EtherCloseSock(sock);
}
int ETHER_TX(const void* data, int len, int sock) {
    using namespace devcmd;
    // The data are read only once the socket and the length have passed.
    if (sock != ether::kNoSocket && len >= 1 && len <= kMaxSendLen && RefuseNull(data, "data")) return 0;
    return EtherSend(data, len, sock) == 0 ? 1 : 0;
}
int ETHER_RX(void* buf, int* size, int sock) {
    using namespace devcmd;
    if (sock != ether::kNoSocket && (RefuseNull(buf, "buf") || RefuseNull(size, "size"))) return 0;
    return EtherReceive(buf, size, sock).kind == EtherRxResult::Kind::kData ? 1 : 0;
}

}  // extern "C"
