// The socket primitives on real sockets over 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/state.h"
#include "devcmd.h"
#include "ether/net.h"

using namespace devcmd;

namespace {

// Returns host byte order, the form passed to ETHER_InitDev here. It has to go through htons again
// before it is put into a sockaddr.
uint16_t LocalPort(int sock) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// A UDP socket of the library's, bound to 127.0.0.1 and connected to a plain
// peer socket that the test sends from.
struct UdpPair {
    int lib = -1;
    int peer = -1;
    // The order is forced by the ports. The peer is bound first so that its port exists when the
    // library's socket connects to it, and the peer can connect back only once ETHER_InitDev has
    // bound the other end. With both ends connected, each receives only from the other, and send
    // needs no address.
    UdpPair() {
        peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(peer, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        lib = ETHER_OpenSock(0);
        const uint16_t zero = 0;
        const uint16_t peerPort = LocalPort(peer);
        EXPECT_EQ(ETHER_InitDev("127.0.0.1", &zero, "127.0.0.1", &peerPort, lib), 1) << GetErr();
        // The structure still holds the family and the loopback address from the bind, so only the
        // port is replaced.
        sa.sin_port = htons(LocalPort(lib));
        connect(peer, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    ~UdpPair() {
        close(lib);
        close(peer);
    }
    // The bytes count up from 0 and wrap after 255. A length of 0 sends a real, empty datagram.
    // The ASSERT leaves only this helper, not the test that called it.
    void PeerSends(size_t n) {
        std::vector<uint8_t> data(n);
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i);
        ASSERT_EQ(send(peer, data.data(), n, 0), static_cast<ssize_t>(n));
    }
    // Waits (bounded) until the library's socket has something to read.
    void WaitReadable() {
        for (int i = 0; i < 1000; ++i) {
            int pending = 0;
            // MSG_PEEK leaves the datagram queued for the read under test, so the small buffer
            // cuts nothing off. The comparison includes 0 because an empty datagram counts as
            // readable. After about a second without data the helper simply returns, and the
            // caller's own checks fail.
            if (recv(lib, &pending, sizeof pending, MSG_PEEK | MSG_DONTWAIT) >= 0) return;
            usleep(1000);
        }
    }
};

// A descriptor number that is surely not open.
int UnusedFd() {
    // The number is free only until something opens a descriptor again, so callers have to use it
    // at once.
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(fd);
    return fd;
}

struct Refusal {
    const char* name;
    // Gets a pair made for this case alone. Cases that need an unbound socket open one of their
    // own and close it before returning.
    std::function<int(UdpPair&)> call;
    // Usually 0. ETHER_Accept returns a descriptor on success, so its refusal is -1.
    int result;
    int code;  // 0: the code must stay as it was
    std::string message;
};

}  // namespace

TEST(EtherPrimitives, RefusalsCarryTheirCodeAndMessage) {
    // The lambdas capture both ports by reference, so these are declared in the same scope as the
    // table.
    const uint16_t zero = 0;
    const uint16_t port9 = 9;
    const std::vector<Refusal> cases = {
        {"tx length 0", [](UdpPair& p) { return ETHER_TX("x", 0, p.lib); }, 0, 90045,
         "Invalid DataLen 0, (1~1472B)"},
        {"tx negative length", [](UdpPair& p) { return ETHER_TX("x", -1, p.lib); }, 0, 90045,
         "Invalid DataLen -1, (1~1472B)"},
        {"tx length 1473",
         [](UdpPair& p) {
             // One byte over the limit, in a buffer that really has that size, so only the length
             // can be the reason for the refusal.
             std::vector<uint8_t> big(1473);
             return ETHER_TX(big.data(), 1473, p.lib);
         },
         0, 90045, "Invalid DataLen 1473, (1~1472B)"},
        {"tx without socket", [](UdpPair&) { return ETHER_TX("x", 1, -1); }, 0, 90043,
         "Ether Socket is not opened yet"},
        {"rx without socket",
         [](UdpPair&) {
             uint8_t buf[8];
             int size = 8;
             const int r = ETHER_RX(buf, &size, -1);
             EXPECT_EQ(size, 8) << "the size stays as it was";
             return r;
         },
         0, 90043, "Ether Socket is not opened yet"},
        {"rx with nothing queued",
         [](UdpPair& p) {
             uint8_t buf[8];
             int size = 8;
             const int r = ETHER_RX(buf, &size, p.lib);
             // The capacity of 8 is replaced by 0, whereas the case without a socket leaves it at
             // 8.
             EXPECT_EQ(size, 0);
             return r;
         },
         0, 90047, "No data in Ether Buffer"},
        {"local text all ones",
         [&](UdpPair&) {
             const int s = ETHER_OpenSock(0);
             // Well formed as dotted text, yet expected to be refused just like the malformed one
             // that follows. The remote text is valid, so it cannot be the cause.
             const int r = ETHER_InitDev("255.255.255.255", &zero, "127.0.0.1", &port9, s);
             // The plain close leaves the recorded code and message as they are, and the loop
             // checks them after the call.
             close(s);
             return r;
         },
         0, 90051, "Irregal Local IP 255.255.255.255"},
        {"local text malformed",
         [&](UdpPair&) {
             const int s = ETHER_OpenSock(0);
             const int r = ETHER_InitDev("127.0.0.x", &zero, "", &port9, s);
             close(s);
             return r;
         },
         0, 90051, "Irregal Local IP 127.0.0.x"},
        {"remote text malformed",
         [&](UdpPair&) {
             const int s = ETHER_OpenSock(0);
             // With an empty local text there is no bind, so the remote text is the first thing
             // that can be refused.
             const int r = ETHER_InitDev("", &zero, "999.1.1.1", &port9, s);
             close(s);
             return r;
         },
         0, 90054, "Irregal Remote IP 999.1.1.1"},
        {"bind to an address the host lacks",
         [&](UdpPair&) {
             const int s = ETHER_OpenSock(0);
             // The address is from a range reserved for documentation, so no host should own it
             // and the bind fails.
             const int r = ETHER_InitDev("203.0.113.55", &zero, "", &port9, s);
             close(s);
             return r;
         },
         0, 90053, "Ether Bind " + std::to_string(EADDRNOTAVAIL)},
        {"connect on something that is not a socket",
         [&](UdpPair&) {
             const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
             // Without a local text, neither address reuse nor a bind is tried first, so the error
             // comes from the connect itself.
             const int r = ETHER_InitDev("", &zero, "127.0.0.1", &port9, fd);
             close(fd);
             return r;
         },
         0, 90055, "Ether Connect " + std::to_string(ENOTSOCK)},
        {"both texts empty on a datagram socket: only a listen is tried",
         [&](UdpPair&) {
             const int s = ETHER_OpenSock(0);
             // Datagram sockets cannot listen, so this error proves that the listen was reached
             // without a bind or a connect before it.
             const int r = ETHER_InitDev("", &zero, "", &zero, s);
             close(s);
             return r;
         },
         0, 90059, "Ether Listen " + std::to_string(EOPNOTSUPP)},
        {"close of a handle that is not open", [](UdpPair&) { return ETHER_CloseSock(UnusedFd()); }, 0, 90042,
         "Close Ether Socket opened yet, " + std::to_string(EBADF)},
        {"accept on a datagram socket", [](UdpPair& p) { return ETHER_Accept(p.lib); }, -1, 0,
         "Ether Accept " + std::to_string(EOPNOTSUPP)},
        {"TCP_NODELAY on a datagram socket", [](UdpPair& p) { return ETHER_OptNoDelay(1, p.lib); }, 0, 0,
         "Ether setsockopt TCP_NODELAY, " + std::to_string(ENOPROTOOPT)},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        // Built before SetErr, because its constructor calls the library and must not disturb the
        // values under test. A new pair per case also means that no datagram is left over from the
        // one before.
        UdpPair pair;
        SetErr(4242, "before");
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.call(pair), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing is printed on a refusal";
        EXPECT_EQ(ErrCode, c.code == 0 ? 4242 : c.code);
        EXPECT_EQ(std::string(GetErr()), c.message);
    }
}

TEST(EtherPrimitives, DatagramsOfEveryAllowedSizeGoThroughWhole) {
    UdpPair pair;
    // Both ends of the allowed range and one length in between.
    for (int len : {1, 34, 1472}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> data(static_cast<size_t>(len));
        // The product is cut to a byte, so i = 37 gives 259 and is stored as 3. As 7 is odd, the
        // pattern repeats only after 256 bytes, and shifted or missing data shows up.
        for (int i = 0; i < len; ++i) data[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7);
        SetErr(4242, "before");
        ASSERT_EQ(ETHER_TX(data.data(), len, pair.lib), 1);
        EXPECT_EQ(ErrCode, 4242) << "a success records nothing";
        // Larger than any length sent, so recv returns the true length of the datagram and not a
        // cut one.
        std::vector<uint8_t> got(2000);
        ASSERT_EQ(recv(pair.peer, got.data(), got.size(), 0), len);
        got.resize(static_cast<size_t>(len));
        EXPECT_EQ(got, data);

        ASSERT_EQ(send(pair.peer, data.data(), data.size(), 0), len);
        pair.WaitReadable();
        std::vector<uint8_t> in(1472);
        // For the longest datagram this capacity fits exactly; for the shorter ones the size has
        // to come down to the real length.
        int size = 1472;
        ASSERT_EQ(ETHER_RX(in.data(), &size, pair.lib), 1);
        ASSERT_EQ(size, len);
        in.resize(static_cast<size_t>(len));
        EXPECT_EQ(in, data);
    }
}

TEST(EtherPrimitives, EmptyDatagramIsReadWithSizeZero) {
    UdpPair pair;
    pair.PeerSends(0);
    pair.WaitReadable();
    uint8_t buf[16];
    int size = 16;
    // The result must be 1 here, since a read with nothing queued also gives size 0 but returns 0.
    EXPECT_EQ(ETHER_RX(buf, &size, pair.lib), 1);
    EXPECT_EQ(size, 0);
}

TEST(EtherPrimitives, OversizedDatagramIsReportedNeverHandedOverCutAndIsConsumed) {
    UdpPair pair;
    pair.PeerSends(200);
    // Queued behind the oversized one, to show that the refused read removes exactly one datagram.
    pair.PeerSends(60);
    pair.WaitReadable();
    uint8_t buf[300];
    // The buffer has room for 300 bytes, but only the capacity passed in counts, so a datagram of
    // 200 is too long.
    int size = 100;
    EXPECT_EQ(ETHER_RX(buf, &size, pair.lib), 0);
    EXPECT_EQ(ErrCode, 90048);
    EXPECT_STREQ(GetErr(), "Ether Read Buffer is too short, 100");
    EXPECT_EQ(size, 100) << "the size stays as it was";
    // The oversized datagram is gone; the next read takes the next one whole.
    size = 100;
    ASSERT_EQ(ETHER_RX(buf, &size, pair.lib), 1);
    EXPECT_EQ(size, 60);
    // A capacity that exactly fits is not "too short".
    pair.PeerSends(100);
    pair.WaitReadable();
    size = 100;
    EXPECT_EQ(ETHER_RX(buf, &size, pair.lib), 1);
    EXPECT_EQ(size, 100);
    // A negative capacity is no buffer at all, not a huge one.
    pair.PeerSends(1);
    pair.WaitReadable();
    size = -5;
    EXPECT_EQ(ETHER_RX(buf, &size, pair.lib), 0);
    EXPECT_EQ(ErrCode, 90048);
    // The code is already 90048 from the first refusal, so the -5 in the text is what shows that
    // this read was refused in its own right.
    EXPECT_STREQ(GetErr(), "Ether Read Buffer is too short, -5");
}

TEST(EtherPrimitives, RefusedDatagramShowsAsTheReceiveErrorNumber) {
    // A port nobody listens on: the kernel answers with an ICMP error, which
    // the connected socket reports on its next receive.
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    const uint16_t closedPort = LocalPort(probe);
    close(probe);

    const int s = ETHER_OpenSock(0);
    const uint16_t zero = 0;
    // Connecting a datagram socket sends nothing, so this succeeds although nobody is there. The
    // send below succeeds too, and the error arrives only afterwards.
    ASSERT_EQ(ETHER_InitDev("", &zero, "127.0.0.1", &closedPort, s), 1);
    ASSERT_EQ(ETHER_TX("hello", 5, s), 1);
    uint8_t buf[64];
    int result = 0;
    for (int i = 0; i < 1000 && result == 0; ++i) {
        int size = sizeof buf;
        // Becomes 1 only when the read failed with something other than 90047. "No data" just
        // means that the ICMP answer has not arrived yet, so the loop goes on.
        result = ETHER_RX(buf, &size, s) == 0 && ErrCode != 90047 ? 1 : 0;
        if (!result) usleep(1000);
    }
    // Here the recorded code is the errno value itself and not one of the 90000 numbers.
    EXPECT_EQ(ErrCode, ECONNREFUSED);
    EXPECT_EQ(std::string(GetErr()), "Ether RX Recv Error, " + std::to_string(ECONNREFUSED));
    EXPECT_EQ(ETHER_CloseSock(s), 1);
}

TEST(EtherPrimitives, InitDevWithPortZeroBindsAPortTheSystemChooses) {
    const int s = ETHER_OpenSock(0);
    const uint16_t zero = 0;
    const uint16_t port9 = 9;
    ASSERT_EQ(ETHER_InitDev("127.0.0.1", &zero, "127.0.0.1", &port9, s), 1);
    EXPECT_NE(LocalPort(s), 0);
    // Starts at 0, so the value checked below must have been written by getsockopt.
    int reuse = 0;
    socklen_t len = sizeof reuse;
    getsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
    EXPECT_NE(reuse, 0) << "a bound socket has address reuse on";
    EXPECT_EQ(ETHER_CloseSock(s), 1);
}

// A TCP connection made with the primitives: a listener, a client and the
// accepted socket.
struct TcpConnection {
    int listener = -1;
    int client = -1;
    int server = -1;
    // All three steps run in one thread. The kernel completes the client's connect once the
    // listener is listening, and the connection then waits in the queue until ETHER_Accept takes
    // it.
    TcpConnection() {
        listener = ETHER_OpenSock(1);
        const uint16_t zero = 0;
        EXPECT_EQ(ETHER_InitDev("127.0.0.1", &zero, "", &zero, listener), 1) << GetErr();
        const uint16_t port = LocalPort(listener);
        client = ETHER_OpenSock(1);
        EXPECT_EQ(ETHER_InitDev("", &zero, "127.0.0.1", &port, client), 1) << GetErr();
        server = ETHER_Accept(listener);
        EXPECT_GE(server, 0) << GetErr();
    }
    // A test that closes one of the sockets itself has to set its member to -1, as the test of the
    // gone peer does.
    ~TcpConnection() {
        for (int s : {listener, client, server})
            if (s >= 0) close(s);
    }
};

TEST(EtherPrimitives, TcpConnectionCarriesStreamDataAndOptionsPrintTheirReadBack) {
    TcpConnection c;
    testing::internal::CaptureStdout();
    EXPECT_EQ(ETHER_OptNoDelay(1, c.client), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "// TCP_NODELAY = 1\n");
    ASSERT_EQ(ETHER_TX("stream", 6, c.client), 1);
    // Zeroed, so the six bytes received are followed by a terminator and can be compared as a
    // string.
    char buf[16] = {};
    int size = 0;
    for (int i = 0; i < 1000; ++i) {
        // The capacity is restored in each round, because a read that finds nothing sets it to 0.
        size = sizeof buf;
        if (ETHER_RX(buf, &size, c.server) == 1) break;
        usleep(1000);
    }
    EXPECT_EQ(size, 6);
    EXPECT_STREQ(buf, "stream");
}

TEST(EtherPrimitives, SendToAGonePeerFailsWithoutKillingTheHost) {
    TcpConnection c;
    close(c.server);
    c.server = -1;
    // The first send may still be taken; the peer's reset then makes a later
    // one fail. Without protection the failing send raises SIGPIPE, which
    // ends the process (and this test).
    int code = 0;
    for (int i = 0; i < 200 && code == 0; ++i) {
        if (ETHER_TX("x", 1, c.client) == 0) code = ErrCode;
        usleep(1000);
    }
    // Which of the two appears depends on whether the send meets the reset itself or a connection
    // already marked as broken.
    EXPECT_TRUE(code == EPIPE || code == ECONNRESET) << code;
    EXPECT_EQ(std::string(GetErr()), "Ether Send Error, " + std::to_string(code));
}

TEST(EtherPrimitives, FullSendBufferIsReportedAfterAtMostAMillisecond) {
    TcpConnection c;
    const int small = 4096;
    // Small buffers on both sides fill up quickly, as nothing reads from the server. The kernel
    // adjusts the requested sizes, so the number of sends needed is not fixed and the loop below
    // has a generous bound.
    setsockopt(c.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(c.server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // A blocking send could otherwise wait for room for ever; let it give up.
    timeval limit{1, 0};
    setsockopt(c.client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::vector<uint8_t> chunk(1472, 0x55);
    int code = 0;
    // Only 90046 ends the loop early. Any other failure is remembered, but the sending goes on.
    for (int i = 0; i < 10000 && code != 90046; ++i) {
        if (ETHER_TX(chunk.data(), 1472, c.client) == 0) code = ErrCode;
    }
    EXPECT_EQ(code, 90046);
    EXPECT_STREQ(GetErr(), "Ether Tx Buffer Full");
}

TEST(EtherPrimitives, StartAndEndOfTheSocketsLibraryDoNothingOnLinux) {
    SetErr(4242, "before");
    // The two calls report success differently: 0 here, 1 from ETHER_Close.
    EXPECT_EQ(ETHER_Init(), 0);
    EXPECT_EQ(ETHER_Close(), 1);
    EXPECT_EQ(ErrCode, 4242);
    EXPECT_STREQ(GetErr(), "before");
}

// The wait over more sockets than it watches from the stack at once: a
// datagram for a socket of an earlier group (looked at without waiting) or
// of the last one (waited on) ends it early, and so does one that lands
// while it waits on the last group's.
TEST(EtherWait, ManySocketsEndTheWaitWhereverTheDatagramIs) {
    constexpr size_t kSockets = ether::kStackWaitSockets + 6;
    std::vector<ether::Socket> socks;
    for (size_t i = 0; i < kSockets; ++i) {
        const ether::Socket s = ether::OpenSocket(false);
        ASSERT_NE(s, ether::kNoSocket);
        ASSERT_TRUE(ether::Bind(s, htonl(INADDR_LOOPBACK), 0));
        socks.push_back(s);
    }
    const int peer = socket(AF_INET, SOCK_DGRAM, 0);
    const auto sendTo = [&](size_t i) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(LocalPort(socks[i]));
        const uint8_t b = 7;
        ASSERT_EQ(sendto(peer, &b, 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 1);
    };
    for (size_t i : {size_t{0}, kSockets - 1}) {
        SCOPED_TRACE(i);
        sendTo(i);
        const int64_t start = MonoNowNs();
        ether::WaitAnyReadable(socks, 2000);
        EXPECT_LT(MonoElapsedMs(start), 1000);
        uint8_t b = 0;
        EXPECT_EQ(recv(socks[i], &b, 1, 0), 1);
    }
    // Nothing waiting: the whole time is waited.
    int64_t start = MonoNowNs();
    ether::WaitAnyReadable(socks, 30);
    EXPECT_GE(MonoElapsedMs(start), 29);
    // A datagram for the last group while the wait is on.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sendTo(kSockets - 1);
    });
    start = MonoNowNs();
    ether::WaitAnyReadable(socks, 2000);
    EXPECT_LT(MonoElapsedMs(start), 1000);
    late.join();
    close(peer);
    for (ether::Socket s : socks) ether::CloseOwnSocket(s);
}
