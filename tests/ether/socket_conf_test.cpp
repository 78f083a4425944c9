// The socket primitives through the exported functions, on real sockets over
// 127.0.0.1: which check comes first, what each refusal writes, and the
// cases that depend on what kind of handle is given.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/state.h"
#include "devcmd.h"

namespace {

// Asks the kernel, so a socket bound with port 0 yields the port the system chose. An unbound
// socket gives 0, which is how the cases tell whether a bind took place.
uint16_t LocalPort(int sock) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

uint32_t LocalAddr(int sock) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohl(sa.sin_addr.s_addr);
}

// F_GETFD only reads the descriptor flags, so this works on files and pipes as well as sockets and
// changes nothing. A closed number gives -1.
bool IsOpen(int fd) {
    return fcntl(fd, F_GETFD) >= 0;
}

// A port on 127.0.0.1 that nobody listens on (TCP).
uint16_t ClosedTcpPort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the system picks a free one. The socket never listens, so a later
    // connect to that port is refused.
    bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // The number has to be read before the close, since the binding goes with the socket.
    const uint16_t port = LocalPort(s);
    close(s);
    return port;
}

// Sockets and descriptors that a case may use; all closed at the end.
struct Handles {
    std::vector<int> fds;
    // Returns its argument so that it can wrap the call that opens the descriptor. A failed open
    // may be passed too, because the destructor skips negative numbers.
    int Keep(int fd) {
        fds.push_back(fd);
        return fd;
    }
    // A test that closes a descriptor itself must set its entry to -1, or the number, perhaps
    // reused by then, would be closed a second time.
    ~Handles() {
        for (int fd : fds)
            if (fd >= 0) close(fd);
    }
};

struct Case {
    const char* name;
    // Receives a fresh Handles for each case. Only the return value comes back to the loop, so
    // output parameters such as the size are checked inside the call.
    std::function<int(Handles&)> call;
    int result;
    int32_t code;  // 0: the code stays as it was
    // Compared in full. Error numbers are appended from the errno constants and not written out as
    // digits.
    std::string msg;
};

// The ports are passed by pointer, and constants at namespace scope let lambdas without captures
// take their address.
const uint16_t kZero = 0;
const uint16_t kPort9 = 9;

}  // namespace

TEST(SocketConformance, RefusalsInTheirOrder) {
    // Captured by reference in the stream connect case, so it has to outlive the table.
    const uint16_t closedPort = ClosedTcpPort();
    const std::vector<Case> cases = {
        {"ETHER_TX on -1 is refused before its length", [](Handles&) { return ETHER_TX("x", 0, -1); }, 0,
         90043, "Ether Socket is not opened yet"},
        {"ETHER_RX on -1 leaves even a negative size alone",
         [](Handles&) {
             uint8_t buf[4];
             // A negative capacity could be refused too. The socket message together with the
             // untouched -7 shows that the handle is checked first.
             int size = -7;
             const int r = ETHER_RX(buf, &size, -1);
             EXPECT_EQ(size, -7);
             return r;
         },
         0, 90043, "Ether Socket is not opened yet"},
        {"ETHER_RX on a stream socket never connected has nothing to read",
         [](Handles& h) {
             const int s = h.Keep(ETHER_OpenSock(1));
             uint8_t buf[4];
             int size = 4;
             const int r = ETHER_RX(buf, &size, s);
             // The capacity of 4 went in and 0 comes out: unlike the refusal on -1, a read that
             // finds nothing does write the size.
             EXPECT_EQ(size, 0);
             return r;
         },
         0, 90047, "No data in Ether Buffer"},
        {"ETHER_RX on a listening socket without a connection waiting",
         [](Handles& h) {
             const int s = h.Keep(ETHER_OpenSock(1));
             // An empty remote text makes this a listener: bind to loopback on a port of the
             // system's choice, then listen, with no connect.
             EXPECT_EQ(ETHER_InitDev("127.0.0.1", &kZero, "", &kZero, s), 1);
             uint8_t buf[4];
             int size = 4;
             const int r = ETHER_RX(buf, &size, s);
             EXPECT_EQ(size, 0);
             return r;
         },
         0, 90047, "No data in Ether Buffer"},
        {"ETHER_CloseSock on -1", [](Handles&) { return ETHER_CloseSock(-1); }, 0, 90042,
         "Close Ether Socket opened yet, " + std::to_string(EBADF)},
        {"ETHER_CloseSock on a file, which stays open",
         [](Handles& h) {
             // A valid descriptor that is no socket, so the expected error is ENOTSOCK and not the
             // EBADF of the case before.
             const int fd = h.Keep(open("/dev/null", O_RDONLY | O_CLOEXEC));
             const int r = ETHER_CloseSock(fd);
             // Has to be asked here, because Handles closes the descriptor once the case is over.
             EXPECT_TRUE(IsOpen(fd));
             return r;
         },
         0, 90042, "Close Ether Socket opened yet, " + std::to_string(ENOTSOCK)},
        {"ETHER_CloseSock on a pipe, which stays open",
         [](Handles& h) {
             int p[2];
             EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
             h.Keep(p[0]);
             h.Keep(p[1]);
             const int r = ETHER_CloseSock(p[1]);
             EXPECT_TRUE(IsOpen(p[1]));
             return r;
         },
         0, 90042, "Close Ether Socket opened yet, " + std::to_string(ENOTSOCK)},
        {"ETHER_InitDev: the local text is checked first",
         [](Handles& h) {
             const int s = h.Keep(ETHER_OpenSock(0));
             // Both texts are unusable, so the one named in the message shows which is checked
             // first.
             return ETHER_InitDev("1.2.3.4.5", &kZero, "nonsense", &kPort9, s);
         },
         0, 90051, "Irregal Local IP 1.2.3.4.5"},
        {"ETHER_InitDev: the remote text is checked after the bind",
         [](Handles& h) {
             const int s = h.Keep(ETHER_OpenSock(0));
             const int r = ETHER_InitDev("127.0.0.1", &kZero, "255.255.255.255", &kPort9, s);
             // The port was passed as 0, so a number other than 0 can only come from a bind that
             // ran before the remote text was refused.
             EXPECT_NE(LocalPort(s), 0) << "the socket was bound, and stays so";
             return r;
         },
         0, 90054, "Irregal Remote IP 255.255.255.255"},
        {"ETHER_InitDev: address reuse refused on -1",
         [](Handles&) { return ETHER_InitDev("127.0.0.1", &kZero, "127.0.0.1", &kPort9, -1); }, 0, 90052,
         "Setsockopt Error"},
        {"ETHER_InitDev: connect on -1",
         [](Handles&) { return ETHER_InitDev("", &kZero, "127.0.0.1", &kPort9, -1); }, 0, 90055,
         "Ether Connect " + std::to_string(EBADF)},
        {"ETHER_InitDev: stream connect refused",
         [&](Handles& h) {
             // The empty local text skips the bind, so the connect is the first step that can
             // fail.
             const int s = h.Keep(ETHER_OpenSock(1));
             return ETHER_InitDev("", &kZero, "127.0.0.1", &closedPort, s);
         },
         0, 90055, "Ether Connect " + std::to_string(ECONNREFUSED)},
        {"ETHER_InitDev: listen on -1", [](Handles&) { return ETHER_InitDev("", &kZero, "", &kZero, -1); }, 0,
         90059, "Ether Listen " + std::to_string(EBADF)},
        {"ETHER_OptNoDelay on -1: message only", [](Handles&) { return ETHER_OptNoDelay(1, -1); }, 0, 0,
         "Ether setsockopt TCP_NODELAY, " + std::to_string(EBADF)},
        {"ETHER_Accept on -1: message only", [](Handles&) { return ETHER_Accept(-1); }, -1, 0,
         "Ether Accept " + std::to_string(EBADF)},
        {"ETHER_Accept on a stream socket that does not listen: message only",
         [](Handles& h) { return ETHER_Accept(h.Keep(ETHER_OpenSock(1))); }, -1, 0,
         "Ether Accept " + std::to_string(EINVAL)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, so one case's descriptors are closed before the next case
        // starts.
        Handles h;
        // 4242 is none of the expected codes, so a code left alone can be told from one that was
        // written.
        devcmd::SetErr(4242, "before");
        EXPECT_EQ(c.call(h), c.result);
        // For ETHER_Accept on -1 the table holds 0, so 4242 must still be there although the
        // message has changed.
        EXPECT_EQ(devcmd::ErrCode, c.code == 0 ? 4242 : c.code);
        EXPECT_EQ(std::string(GetErr()), c.msg);
    }
}

// Both address texts empty: no bind and no connect, only the listen; the
// system then gives the socket a port of its own on every address.
TEST(SocketConformance, InitDevWithoutAddressesOnlyListens) {
    Handles h;
    const int s = h.Keep(ETHER_OpenSock(1));
    ASSERT_GE(s, 0);
    devcmd::SetErr(4242, "before");
    ASSERT_EQ(ETHER_InitDev("", &kZero, "", &kZero, s), 1) << GetErr();
    EXPECT_EQ(devcmd::ErrCode, 4242) << "a success records nothing";
    int listening = 0;
    socklen_t len = sizeof listening;
    // SO_ACCEPTCONN asks the kernel whether the socket is listening, independently of what
    // ETHER_InitDev returned.
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len), 0);
    EXPECT_EQ(listening, 1);
    EXPECT_EQ(LocalAddr(s), INADDR_ANY) << "not bound to an address";
    // Starts at 1, so the expected 0 has to come from getsockopt.
    int reuse = 1;
    len = sizeof reuse;
    getsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
    EXPECT_EQ(reuse, 0) << "address reuse is set only for a bind";

    const uint16_t port = LocalPort(s);
    const int client = h.Keep(ETHER_OpenSock(1));
    // The listener is on every address, so it can be reached over loopback.
    ASSERT_EQ(ETHER_InitDev("", &kZero, "127.0.0.1", &port, client), 1) << GetErr();
    const int server = h.Keep(ETHER_Accept(s));
    EXPECT_GE(server, 0);
    EXPECT_EQ(devcmd::ErrCode, 4242);
    EXPECT_STREQ(GetErr(), "before");
}

// A stream hands over what it has, up to the capacity; the rest stays for
// the next read. Option set-up prints the no-delay read-back only.
TEST(SocketConformance, StreamDataUpToTheCapacityAndTheOptionReadBack) {
    // The order of the Keep calls matters: the listener becomes entry 0, the client 1 and the
    // server 2, and the end of the test relies on it.
    Handles h;
    const int listener = h.Keep(ETHER_OpenSock(1));
    ASSERT_EQ(ETHER_InitDev("127.0.0.1", &kZero, "", &kZero, listener), 1) << GetErr();
    const uint16_t port = LocalPort(listener);
    const int client = h.Keep(ETHER_OpenSock(1));
    ASSERT_EQ(ETHER_InitDev("", &kZero, "127.0.0.1", &port, client), 1) << GetErr();
    const int server = h.Keep(ETHER_Accept(listener));
    ASSERT_GE(server, 0);

    devcmd::SetErr(4242, "before");
    testing::internal::CaptureStdout();
    EXPECT_EQ(ETHER_OptNoDelay(0, client), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "// TCP_NODELAY = 0\n");
    for (int option : {SO_RCVBUF, SO_SNDBUF}) {
        int value = 0;
        socklen_t len = sizeof value;
        ASSERT_EQ(getsockopt(client, SOL_SOCKET, option, &value, &len), 0);
        // A lower bound and not an exact value, because Linux reports a larger size than the one
        // requested.
        EXPECT_GE(value, 65535) << option;
    }
    EXPECT_EQ(devcmd::ErrCode, 4242);
    EXPECT_STREQ(GetErr(), "before");

    ASSERT_EQ(ETHER_TX("0123456789", 10, client), 1);
    char buf[16] = {};
    int size = 0;
    int r = 0;
    // Delivery takes a moment, so the read is repeated for up to 1000 rounds with a millisecond
    // between them. The capacity is set anew in each round because a read without data sets it to
    // 0.
    for (int i = 0; i < 1000 && r == 0; ++i) {
        size = 4;
        r = ETHER_RX(buf, &size, server);
        if (r == 0) usleep(1000);
    }
    ASSERT_EQ(r, 1) << GetErr();
    EXPECT_EQ(size, 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    // More room than the six bytes left of the ten, so the size must come back as the amount
    // delivered and not as the capacity.
    size = 16;
    ASSERT_EQ(ETHER_RX(buf, &size, server), 1);
    EXPECT_EQ(size, 6);
    EXPECT_EQ(std::string(buf, 6), "456789");

    // The peer's close is stream data of length 0.
    ASSERT_EQ(ETHER_CloseSock(client), 1);
    // Entry 1 is the client, which is already closed, so the destructor must skip it.
    h.fds[1] = -1;
    r = 0;
    for (int i = 0; i < 1000 && r == 0; ++i) {
        size = 16;
        r = ETHER_RX(buf, &size, server);
        if (r == 0) usleep(1000);
    }
    // The size is 0 both for a closed peer and for no data. Only the return value, 1 here and 0
    // there, tells them apart.
    EXPECT_EQ(r, 1);
    EXPECT_EQ(size, 0);
}
