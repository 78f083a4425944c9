// Ephemeral ports of the library's sockets: every socket that asks for port
// 0 gets a port of its own, although the library switches address reuse on
// before binding (Linux would otherwise let such sockets share one port, and
// the devices of one parallel exchange would lose their replies to a
// neighbour's socket).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <set>
#include <vector>

#include "devcmd.h"

namespace {

uint16_t PortOf(int sock) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(sock, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

TEST(EphemeralPorts, ManySocketsBoundToPortZeroNeverShareAPortAndKeepAddressReuse) {
    // 64 sockets at a time shared a port in about one try in twelve before;
    // 40 tries make a miss all but impossible to overlook.
    constexpr int kSockets = 64;
    constexpr int kTries = 40;
    const uint16_t any = 0;
    const uint16_t peerPort = 9;  // never sent to
    for (int t = 0; t < kTries; ++t) {
        std::vector<int> socks;
        std::set<uint16_t> ports;
        for (int i = 0; i < kSockets; ++i) {
            const int s = ETHER_OpenSock(0);
            ASSERT_GE(s, 0);
            socks.push_back(s);
            ASSERT_EQ(ETHER_InitDev("127.0.0.1", &any, "127.0.0.1", &peerPort, s), 1) << GetErr();
            int reuse = 0;
            socklen_t len = sizeof reuse;
            ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
            EXPECT_NE(reuse, 0) << "address reuse is on after the set-up";
            ports.insert(PortOf(s));
        }
        EXPECT_EQ(ports.size(), static_cast<size_t>(kSockets)) << "try " << t << ": two sockets share a port";
        for (int s : socks) EXPECT_EQ(ETHER_CloseSock(s), 1);
    }
}

TEST(EphemeralPorts, AGivenPortIsStillSharedWithAddressReuse) {
    // A port named by the host keeps the platform's address-reuse meaning:
    // two of the library's sockets may bind it.
    const uint16_t any = 0;
    const int a = ETHER_OpenSock(0);
    ASSERT_EQ(ETHER_InitDev("127.0.0.1", &any, "", &any, a), 0);  // no remote: listen fails on UDP
    const uint16_t port = PortOf(a);
    ASSERT_NE(port, 0);
    const int b = ETHER_OpenSock(0);
    const uint16_t peerPort = 9;
    EXPECT_EQ(ETHER_InitDev("127.0.0.1", &port, "127.0.0.1", &peerPort, b), 1) << GetErr();
    EXPECT_EQ(PortOf(b), port);
    ETHER_CloseSock(a);
    ETHER_CloseSock(b);
}

}  // namespace
