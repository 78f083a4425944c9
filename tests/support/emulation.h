// What a user-mode emulator (qemu-user, which runs the tests of the Linux
// cross-builds) does not provide, found by trying it, and the skips of the
// tests that need it. Natively every probe passes and nothing is skipped;
// the same tests are listed on every platform and skip themselves.
//
//   DEVCMD_SKIP_WITHOUT_TERMIOS2();    serial ports through the library
//   DEVCMD_SKIP_WITHOUT_NEIGHBOUR_NETLINK();  static ARP entries through rtnetlink
#pragma once

#include <fcntl.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace devcmd::test {

// The serial back-end reads and sets a port's line through termios2
// (TCGETS2/TCSETS2, the only interface with an arbitrary bit rate). qemu-user
// up to 7.2 does not translate these requests and answers ENOSYS, so no port
// opens. Returns why, or nullptr where a pseudo-terminal answers TCGETS2.
//
// The request is spelt out here, not taken from <asm/termbits.h>: that
// header cannot be included beside <termios.h>, which the tests use. A
// struct termios2 is 44 bytes on the architectures built here.
inline const char* NoTermios2() {
    struct Termios2Bytes {
        unsigned char bytes[44];
    };
    static const char* const why = []() -> const char* {
        const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0) return nullptr;  // no ptys at all: the test says so itself
        const char* result = nullptr;
        const char* name = (grantpt(master) == 0 && unlockpt(master) == 0) ? ptsname(master) : nullptr;
        const int slave = name != nullptr ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
        if (slave >= 0) {
            Termios2Bytes t{};
            if (ioctl(slave, _IOR('T', 0x2A, Termios2Bytes), &t) != 0 && errno == ENOSYS)
                result =
                    "the termios2 requests of the serial back-end (TCGETS2, TCSETS2) are not emulated "
                    "here (ENOSYS, as under qemu-user), so no serial port opens";
            close(slave);
        }
        close(master);
        return result;
    }();
    return why;
}

// The library changes the neighbour table through rtnetlink (RTM_NEWNEIGH,
// RTM_DELNEIGH), and the many-device rig depends on it. qemu-user up to 7.2
// translates only the link, address and route messages of NETLINK_ROUTE and
// refuses the neighbour messages with EOPNOTSUPP. The probe asks for a dump
// of the neighbour table, which changes nothing. Returns why, or nullptr
// where the request goes out.
inline const char* NoNeighbourNetlink() {
    static const char* const why = []() -> const char* {
        const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0) return nullptr;
        struct {
            nlmsghdr h;
            ndmsg nd;
        } req{};
        req.h.nlmsg_len = sizeof req;
        req.h.nlmsg_type = RTM_GETNEIGH;
        req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        req.nd.ndm_family = AF_INET;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        const bool refused =
            sendto(fd, &req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0 &&
            errno == EOPNOTSUPP;
        close(fd);
        return refused ? "the neighbour-table messages of rtnetlink (RTM_GETNEIGH, RTM_NEWNEIGH, "
                         "RTM_DELNEIGH) are not emulated here (EOPNOTSUPP, as under qemu-user), so no "
                         "static ARP entry can be set"
                       : nullptr;
    }();
    return why;
}

}  // namespace devcmd::test

#define DEVCMD_SKIP_WITHOUT_TERMIOS2()                              \
    do {                                                            \
        if (const char* devcmd_why_ = ::devcmd::test::NoTermios2()) \
            GTEST_SKIP() << "SKIPPED: " << devcmd_why_;             \
    } while (0)

#define DEVCMD_SKIP_WITHOUT_NEIGHBOUR_NETLINK()                             \
    do {                                                                    \
        if (const char* devcmd_why_ = ::devcmd::test::NoNeighbourNetlink()) \
            GTEST_SKIP() << "SKIPPED: " << devcmd_why_;                     \
    } while (0)
