// The Winsock back-end through the exported ETHER_ functions, on 127.0.0.1
// inside the test process: the Windows error numbers, WSAEMSGSIZE for a
// datagram too large for the buffer, the start and end of the sockets
// library, and sockets that child programs do not inherit.
#include <gtest/gtest.h>

#include <winsock2.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/state.h"
#include "devcmd.h"
#include "ether/net.h"
#include "tests/support/library_state.h"
#include "tests/win/wine.h"

using namespace devcmd;
using devcmd::wintest::NoteWineDifference;
using devcmd::wintest::UnderWine;

namespace {

SOCKET AsSocket(int s) {
    return static_cast<SOCKET>(static_cast<intptr_t>(s));
}

uint16_t LocalPort(SOCKET s) {
    sockaddr_in sa{};
    int len = sizeof sa;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

// A plain Winsock UDP socket on 127.0.0.1, to talk to the library's sockets.
class Peer {
  public:
    Peer() {
        s_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        port_ = LocalPort(s_);
    }
    ~Peer() { Close(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    uint16_t port() const { return port_; }
    void Close() {
        if (s_ != INVALID_SOCKET) closesocket(s_);
        s_ = INVALID_SOCKET;
    }
    bool SendTo(uint16_t port, const std::vector<uint8_t>& data) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sendto(s_, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0,
                      reinterpret_cast<sockaddr*>(&to), sizeof to) == static_cast<int>(data.size());
    }
    // One datagram, waiting at most a second; -1 when none came.
    int Receive(std::vector<uint8_t>* out) {
        WSAPOLLFD p{};
        p.fd = s_;
        p.events = POLLRDNORM;
        if (WSAPoll(&p, 1, 1000) != 1) return -1;
        out->assign(2048, 0);
        const int n = recv(s_, reinterpret_cast<char*>(out->data()), static_cast<int>(out->size()), 0);
        if (n >= 0) out->resize(static_cast<size_t>(n));
        return n;
    }

  private:
    SOCKET s_ = INVALID_SOCKET;
    uint16_t port_ = 0;
};

// Polls ETHER_RX for up to a second, until it finds something or fails with
// another code than "no data".
int PollRx(void* buf, int* size, int sock) {
    const int capacity = *size;
    const int64_t start = MonoNowNs();
    for (;;) {
        *size = capacity;
        const int r = ETHER_RX(buf, size, sock);
        if (r == 1 || ErrCode != 90047 || MonoElapsedMs(start) > 1000) return r;
        SleepMs(1);
    }
}

class WinSockets : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(ETHER_Init(), 0);
        testsupport::ResetLibraryState();
    }
    void TearDown() override {
        for (int s : open_) ETHER_CloseSock(s);
        ETHER_Close();
    }
    // A UDP socket of the library bound to 127.0.0.1 (any port) and
    // connected to 127.0.0.1:port.
    int Connected(uint16_t port) {
        const int s = ETHER_OpenSock(0);
        EXPECT_NE(s, -1) << GetErr();
        uint16_t local = 0;
        EXPECT_EQ(ETHER_InitDev("127.0.0.1", &local, "127.0.0.1", &port, s), 1) << GetErr();
        open_.push_back(s);
        return s;
    }
    std::vector<int> open_;
};

TEST_F(WinSockets, DatagramsBothWaysWithTheLengthLimitsAndTheReceiveFailures) {
    Peer peer;
    const int s = Connected(peer.port());
    const uint16_t mine = LocalPort(AsSocket(s));
    ASSERT_NE(mine, 0);

    uint8_t buf[2048] = {};
    int size = 100;
    EXPECT_EQ(ETHER_RX(buf, &size, s), 0);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(ErrCode, 90047);
    EXPECT_STREQ(GetErr(), "No data in Ether Buffer");

    std::vector<uint8_t> big(1473, 0x5A);
    EXPECT_EQ(ETHER_TX(big.data(), 0, s), 0);
    EXPECT_EQ(ErrCode, 90045);
    EXPECT_STREQ(GetErr(), "Invalid DataLen 0, (1~1472B)");
    EXPECT_EQ(ETHER_TX(big.data(), 1473, s), 0);
    EXPECT_STREQ(GetErr(), "Invalid DataLen 1473, (1~1472B)");
    EXPECT_EQ(ETHER_TX(big.data(), -1, s), 0);
    EXPECT_EQ(ErrCode, 90045);
    ASSERT_EQ(ETHER_TX(big.data(), 1472, s), 1) << GetErr();
    std::vector<uint8_t> got;
    EXPECT_EQ(peer.Receive(&got), 1472);

    // An empty datagram is a datagram.
    ASSERT_TRUE(peer.SendTo(mine, {}));
    size = 100;
    EXPECT_EQ(PollRx(buf, &size, s), 1) << GetErr();
    EXPECT_EQ(size, 0);

    // Too large for the buffer: Winsock fails the receive with WSAEMSGSIZE
    // and drops the datagram, so the next one is read whole.
    ASSERT_TRUE(peer.SendTo(mine, std::vector<uint8_t>(200, 0x11)));
    size = 100;
    EXPECT_EQ(PollRx(buf, &size, s), 0);
    EXPECT_EQ(ErrCode, 90048);
    EXPECT_STREQ(GetErr(), "Ether Read Buffer is too short, 100");
    EXPECT_EQ(size, 100) << "the size stays as it was";
    ASSERT_TRUE(peer.SendTo(mine, {1, 2, 3, 4, 5}));
    size = 100;
    ASSERT_EQ(PollRx(buf, &size, s), 1) << GetErr();
    ASSERT_EQ(size, 5);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[4], 5);

    size = 77;
    EXPECT_EQ(ETHER_RX(buf, &size, -1), 0);
    EXPECT_EQ(ErrCode, 90043);
    EXPECT_STREQ(GetErr(), "Ether Socket is not opened yet");
    EXPECT_EQ(size, 77);
    EXPECT_EQ(ETHER_TX(buf, 5, -1), 0);
    EXPECT_EQ(ErrCode, 90043);
}

TEST_F(WinSockets, WhatASocketHeldBeforeItsConnectIsNeverHandedOver) {
    // Datagrams that reached a bound socket before its connect came from
    // whoever knew the port. After ETHER_InitDev connects it they are gone
    // (no request has gone on it, so none answers one); where the host
    // connects the socket itself, ETHER_RX hands over only the peer's.
    for (bool byInitDev : {true, false}) {
        SCOPED_TRACE(byInitDev ? "ETHER_InitDev connects" : "the host connects");
        Peer peer;
        Peer stranger;
        const int s = ETHER_OpenSock(0);
        ASSERT_NE(s, -1) << GetErr();
        open_.push_back(s);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(AsSocket(s), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        const uint16_t mine = LocalPort(AsSocket(s));
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(stranger.SendTo(mine, {'f', 'o', 'r', 'g', 'e', 'd'}));
        ASSERT_TRUE(peer.SendTo(mine, {'e', 'a', 'r', 'l', 'y'}));
        WSAPOLLFD p{};
        p.fd = AsSocket(s);
        p.events = POLLRDNORM;
        ASSERT_EQ(WSAPoll(&p, 1, 1000), 1);
        SleepMs(20);  // loopback keeps the order: the last one is there too

        uint16_t peerPort = peer.port();
        const uint16_t none = 0;
        if (byInitDev) {
            ASSERT_EQ(ETHER_InitDev("", &none, "127.0.0.1", &peerPort, s), 1) << GetErr();
        } else {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(peerPort);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(connect(AsSocket(s), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        }
        char buf[64] = {};
        int size = sizeof buf;
        if (!byInitDev) {
            ASSERT_EQ(ETHER_RX(buf, &size, s), 1) << GetErr();
            EXPECT_EQ(std::string(buf, static_cast<size_t>(size)), "early");
            size = sizeof buf;
        }
        EXPECT_EQ(ETHER_RX(buf, &size, s), 0);
        EXPECT_EQ(ErrCode, 90047) << GetErr();

        ASSERT_TRUE(peer.SendTo(mine, {'a', 'n', 's', 'w', 'e', 'r'}));
        size = sizeof buf;
        ASSERT_EQ(PollRx(buf, &size, s), 1) << GetErr();
        EXPECT_EQ(std::string(buf, static_cast<size_t>(size)), "answer");
    }
}

TEST_F(WinSockets, ARefusedDatagramReadsBackTheConnectionError) {
    uint16_t closedPort = 0;
    {
        Peer gone;
        closedPort = gone.port();
    }
    const int s = Connected(closedPort);
    const uint8_t data[10] = {};
    uint8_t buf[64];
    int size = 0;
    int r = 0;
    // Windows hands the port-unreachable answer to the next receive. Wine
    // marks the socket only from the second refused datagram on, so up to
    // three are sent.
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_EQ(ETHER_TX(data, sizeof data, s), 1) << GetErr();
        size = sizeof buf;
        r = PollRx(buf, &size, s);
        if (ErrCode != 90047) break;
        EXPECT_TRUE(UnderWine()) << "Windows reports the first refusal";
    }
    EXPECT_EQ(r, 0);
    const int expected = UnderWine() ? WSAECONNREFUSED : WSAECONNRESET;
    EXPECT_EQ(ErrCode, expected);
    EXPECT_EQ(std::string(GetErr()), "Ether RX Recv Error, " + std::to_string(expected));
    if (UnderWine())
        NoteWineDifference(
            "a datagram refused by a closed port reads back 10061 (WSAECONNREFUSED), from the "
            "second refusal on; Windows gives 10054 (WSAECONNRESET)");
}

TEST_F(WinSockets, AStreamConnectionThroughListenAcceptAndTheNoDelayReadBack) {
    const int listener = ETHER_OpenSock(1);
    ASSERT_NE(listener, -1) << GetErr();
    open_.push_back(listener);
    uint16_t any = 0;
    // No remote address: the socket listens.
    ASSERT_EQ(ETHER_InitDev("127.0.0.1", &any, "", nullptr, listener), 1) << GetErr();
    uint16_t port = LocalPort(AsSocket(listener));
    ASSERT_NE(port, 0);

    const int client = ETHER_OpenSock(1);
    ASSERT_NE(client, -1);
    open_.push_back(client);
    ASSERT_EQ(ETHER_InitDev("", nullptr, "127.0.0.1", &port, client), 1) << GetErr();
    const int served = ETHER_Accept(listener);
    ASSERT_NE(served, -1) << GetErr();
    open_.push_back(served);

    testing::internal::CaptureStdout();
    const int r = ETHER_OptNoDelay(1, client);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, 1) << GetErr();
    EXPECT_EQ(printed, "// TCP_NODELAY = 1\n");

    const char hello[] = "hello";
    ASSERT_EQ(ETHER_TX(hello, 5, client), 1) << GetErr();
    char buf[16] = {};
    int size = sizeof buf;
    ASSERT_EQ(PollRx(buf, &size, served), 1) << GetErr();
    EXPECT_EQ(std::string(buf, static_cast<size_t>(size)), "hello");
}

TEST_F(WinSockets, StreamSocketsWithoutDataAndAStreamThatEnded) {
    uint8_t buf[8];
    int size = sizeof buf;
    const int never = ETHER_OpenSock(1);
    ASSERT_NE(never, -1);
    open_.push_back(never);
    EXPECT_EQ(ETHER_RX(buf, &size, never), 0) << "never connected: nothing to read";
    EXPECT_EQ(ErrCode, 90047);
    EXPECT_EQ(size, 0);

    const int listener = ETHER_OpenSock(1);
    open_.push_back(listener);
    uint16_t any = 0;
    ASSERT_EQ(ETHER_InitDev("127.0.0.1", &any, "", nullptr, listener), 1);
    size = sizeof buf;
    EXPECT_EQ(ETHER_RX(buf, &size, listener), 0) << "listening, nobody waiting";
    EXPECT_EQ(ErrCode, 90047);

    uint16_t port = LocalPort(AsSocket(listener));
    const int client = ETHER_OpenSock(1);
    open_.push_back(client);
    ASSERT_EQ(ETHER_InitDev("", nullptr, "127.0.0.1", &port, client), 1);
    const int served = ETHER_Accept(listener);
    ASSERT_NE(served, -1);
    ASSERT_EQ(ETHER_CloseSock(served), 1);
    // The end of the stream is a read of no bytes.
    size = sizeof buf;
    EXPECT_EQ(PollRx(buf, &size, client), 1) << GetErr();
    EXPECT_EQ(size, 0);
}

TEST_F(WinSockets, AHandleThatIsNoSocketIsNotClosed) {
    char path[MAX_PATH];
    char dir[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof dir, dir), 0u);
    ASSERT_NE(GetTempFileNameA(dir, "dcm", 0, path), 0u);
    const HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const int asSocket = static_cast<int>(reinterpret_cast<intptr_t>(file));
    EXPECT_EQ(ETHER_CloseSock(asSocket), 0);
    EXPECT_EQ(ErrCode, 90042);
    EXPECT_STREQ(GetErr(), "Close Ether Socket opened yet, 10038");
    DWORD flags = 0;
    EXPECT_TRUE(GetHandleInformation(file, &flags)) << "the file is still open";
    EXPECT_TRUE(CloseHandle(file));
}

TEST_F(WinSockets, SetUpFailuresCarryTheWinsockNumbers) {
    const int udp = ETHER_OpenSock(0);
    ASSERT_NE(udp, -1);
    open_.push_back(udp);

    // TCP_NODELAY means nothing to a datagram socket: message only, nothing
    // printed. Windows refuses the option as unknown for the socket
    // (WSAENOPROTOOPT); Wine refuses it as an invalid argument (WSAEINVAL).
    ErrCode = 4242;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ETHER_OptNoDelay(1, udp), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(ErrCode, 4242);
    if (UnderWine()) {
        EXPECT_STREQ(GetErr(), "Ether setsockopt TCP_NODELAY, 10022");
        NoteWineDifference(
            "TCP_NODELAY on a UDP socket fails with 10022 (WSAEINVAL); Windows gives 10042 "
            "(WSAENOPROTOOPT)");
    } else {
        EXPECT_STREQ(GetErr(), "Ether setsockopt TCP_NODELAY, 10042");
    }

    uint16_t port = 0;
    EXPECT_EQ(ETHER_InitDev("255.255.255.255", &port, "", nullptr, udp), 0);
    EXPECT_EQ(ErrCode, 90051);
    EXPECT_STREQ(GetErr(), "Irregal Local IP 255.255.255.255");

    // Listening needs a bound socket first (WSAEINVAL) and a stream socket
    // (WSAEOPNOTSUPP).
    EXPECT_EQ(ETHER_InitDev("", nullptr, "", nullptr, udp), 0);
    EXPECT_EQ(ErrCode, 90059);
    EXPECT_STREQ(GetErr(), "Ether Listen 10022");
    EXPECT_EQ(ETHER_InitDev("127.0.0.1", &port, "", nullptr, udp), 0);
    EXPECT_EQ(ErrCode, 90059);
    EXPECT_STREQ(GetErr(), "Ether Listen 10045");

    // An address that is not the host's. (Wine lets a UDP socket bind to
    // any address, so a stream socket shows the refusal.)
    const int tcp = ETHER_OpenSock(1);
    ASSERT_NE(tcp, -1);
    open_.push_back(tcp);
    EXPECT_EQ(ETHER_InitDev("192.0.2.1", &port, "", nullptr, tcp), 0);
    EXPECT_EQ(ErrCode, 90053);
    EXPECT_STREQ(GetErr(), "Ether Bind 10049");  // WSAEADDRNOTAVAIL
    const int udp2 = ETHER_OpenSock(0);
    ASSERT_NE(udp2, -1);
    open_.push_back(udp2);
    uint16_t peerPort = 9;
    const int foreign = ETHER_InitDev("192.0.2.1", &port, "127.0.0.1", &peerPort, udp2);
    if (UnderWine()) {
        EXPECT_EQ(foreign, 1);
        NoteWineDifference(
            "a UDP socket binds to an address that is not the host's; Windows refuses it "
            "with 10049 (WSAEADDRNOTAVAIL)");
    } else {
        EXPECT_EQ(foreign, 0);
        EXPECT_STREQ(GetErr(), "Ether Bind 10049");
    }

    // Accept on a stream socket that does not listen.
    const int notListening = ETHER_OpenSock(1);
    ASSERT_NE(notListening, -1);
    open_.push_back(notListening);
    ErrCode = 4243;
    EXPECT_EQ(ETHER_Accept(notListening), -1);
    EXPECT_EQ(ErrCode, 4243) << "a failed accept leaves the code";
    EXPECT_STREQ(GetErr(), "Ether Accept 10022");  // WSAEINVAL
}

// A host with Winsock of its own (one use, its own sockets) hands the library
// a handle that is no socket. The close fails, and it ends no use of the
// sockets library: had it ended the host's only use, Winsock would have
// destroyed the host's sockets (10038) and refused new ones (10093).
TEST(WinSocketLibrary, ClosingWhatIsNoSocketLeavesTheHostsOwnSocketsWorking) {
    testsupport::ResetLibraryState();
    WSADATA data{};
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    {
        Peer a;
        Peer b;
        for (const int bogus : {0x1234567, 0x7ff0}) {
            SCOPED_TRACE(bogus);
            EXPECT_EQ(ETHER_CloseSock(bogus), 0);
            EXPECT_EQ(ErrCode, 90042);
            EXPECT_STREQ(GetErr(), "Close Ether Socket opened yet, 10038");  // WSAENOTSOCK
        }
        ASSERT_TRUE(a.SendTo(b.port(), {1, 2, 3})) << "the host's socket: " << WSAGetLastError();
        std::vector<uint8_t> got;
        EXPECT_EQ(b.Receive(&got), 3) << WSAGetLastError();
        const SOCKET fresh = socket(AF_INET, SOCK_DGRAM, 0);
        EXPECT_NE(fresh, INVALID_SOCKET) << "a new socket of the host: " << WSAGetLastError();
        if (fresh != INVALID_SOCKET) closesocket(fresh);
    }
    WSACleanup();
}

TEST_F(WinSockets, ChildProgramsInheritNoSocket) {
    Peer peer;
    const int udp = Connected(peer.port());
    DWORD flags = 0xFFFFFFFF;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(AsSocket(udp)), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);

    const int listener = ETHER_OpenSock(1);
    open_.push_back(listener);
    uint16_t any = 0;
    ASSERT_EQ(ETHER_InitDev("127.0.0.1", &any, "", nullptr, listener), 1);
    uint16_t port = LocalPort(AsSocket(listener));
    const int client = ETHER_OpenSock(1);
    open_.push_back(client);
    ASSERT_EQ(ETHER_InitDev("", nullptr, "127.0.0.1", &port, client), 1);
    const int served = ETHER_Accept(listener);
    ASSERT_NE(served, -1);
    open_.push_back(served);
    for (int s : {listener, client, served}) {
        flags = 0xFFFFFFFF;
        ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(AsSocket(s)), &flags));
        EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    }
}

TEST(WinSocketLibrary, SocketsBeforeTheStartFailWithWsanotinitialised) {
    EXPECT_EQ(ETHER_OpenSock(0), -1);
    EXPECT_EQ(ErrCode, 90041);
    EXPECT_STREQ(GetErr(), "Ether Socket can't be opened, 10093");
    EXPECT_EQ(ETHER_Init(), 0);
    EXPECT_EQ(ETHER_Init(), 0);
    EXPECT_EQ(ETHER_Close(), 1);
    const int s = ETHER_OpenSock(0);
    EXPECT_NE(s, -1) << "one use is still held";
    EXPECT_EQ(ETHER_CloseSock(s), 1);
    EXPECT_EQ(ETHER_Close(), 1);
    EXPECT_EQ(ETHER_Close(), 1) << "an extra end is harmless";
}

TEST(WinSocketWait, AnEmptySetSleepsAndAReadySocketEndsTheWaitEarly) {
    int64_t start = MonoNowNs();
    ether::WaitAnyReadable({}, 30);
    EXPECT_GE(MonoElapsedMs(start), 29)
        << "WSAPoll refuses an empty set at once; the wait must still be slept";

    ASSERT_EQ(ether::StartSockets(), 0);
    {
        Peer a;
        Peer b;
        const ether::Socket none = ether::kNoSocket;
        ASSERT_TRUE(a.SendTo(b.port(), {7}));
        // b's socket is not reachable through the interface; a library socket is.
        const ether::Socket s = ether::OpenSocket(false);
        ASSERT_NE(s, ether::kNoSocket);
        ASSERT_TRUE(ether::Bind(s, htonl(INADDR_LOOPBACK), 0));
        ASSERT_TRUE(a.SendTo(LocalPort(AsSocket(s)), {8}));
        const ether::Socket set[] = {none, s};
        start = MonoNowNs();
        ether::WaitAnyReadable(set, 2000);
        EXPECT_LT(MonoElapsedMs(start), 1000);
        EXPECT_EQ(ether::WaitReadable(s, 0), ether::Wait::kReady);
        ether::CloseSocket(s);
    }
    ether::EndSockets();
}

}  // namespace
