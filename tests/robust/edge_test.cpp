// The C edge against a careless host: null arguments refused before anything
// is sent, port handles that name no open port of the library refused without
// touching any descriptor of the host, and port names that lead out of the
// tty devices refused.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "sim/serial_device.h"
#include "sim/udp_device.h"
#include "tests/robust/null_cases.h"
#include "tests/robust/robust.h"
#include "tests/support/emulation.h"

namespace {

// Bytes waiting on a descriptor, read without blocking.
std::string Drain(int fd) {
    std::string got;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) break;
        char b[256];
        const ssize_t n = read(fd, b, sizeof b);
        if (n <= 0) break;
        got.append(b, static_cast<size_t>(n));
    }
    return got;
}

TEST(NullArguments, EveryExportedFunctionRefusesItsNullsBeforeSendingAnything) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();  // opens serial ports through the library
    devcmd::sim::UdpDevice udp;
    ASSERT_TRUE(udp.Start());
    devcmd::sim::SerialDevice line;
    ASSERT_TRUE(line.Start());
    // A port of the test's own for the primitives that take a handle.
    int master = -1;
    int slave = -1;
    char name[64] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    ASSERT_EQ(std::strncmp(name, "/dev/", 5), 0);

    robust::NullTargets t;
    std::snprintf(t.ether.remoteIp, sizeof t.ether.remoteIp, "%s", "127.0.0.1");
    t.ether.remotePort = udp.Port();
    t.serial = testsupport::SerialParams(line.PortName());
    t.port = UART_Init(name + 5);
    ASSERT_NE(t.port, nullptr) << GetErr();
    ASSERT_EQ(UART_InitDev(115200, 8, "NO", "ONE", t.port), 1) << GetErr();
    t.sock = ETHER_OpenSock(0);
    ASSERT_GE(t.sock, 0);
    const uint16_t zero = 0;
    ASSERT_EQ(ETHER_InitDev("", &zero, "127.0.0.1", &t.ether.remotePort, t.sock), 1) << GetErr();

    int rows = 0;
    for (const robust::NullCase& c : robust::NullCases(t)) {
        if (c.steers) continue;
        SCOPED_TRACE(c.name);
        ++rows;
        devcmd::SetErr(robust::kBeforeCode, "%s", robust::kBeforeMsg);
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(devcmd::ErrCode, c.code);
        EXPECT_EQ(std::string(GetErr()), c.msg);
    }
    EXPECT_GE(rows, 40);

    // Nothing reached either device or the test's own port.
    usleep(50 * 1000);
    EXPECT_EQ(udp.DatagramCount(), 0u);
    EXPECT_TRUE(line.LineBytes().empty());
    EXPECT_EQ(Drain(master), "");

    EXPECT_EQ(UART_Close(t.port), 1);
    EXPECT_EQ(ETHER_CloseSock(t.sock), 1);
    close(slave);
    close(master);
}

// Handles that name no port the library opened: made-up numbers (among them
// the descriptors of a pipe the test owns and those numbers plus one), and
// the handle of a port already closed, whose descriptor number the pipe has
// been given since. None of them reads, writes, configures or closes the
// pipe.
TEST(PortHandles, BogusAndStaleHandlesNeverReachTheHostsDescriptors) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();  // opens serial ports through the library
    int master = -1;
    int slave = -1;
    char name[64] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    void* stale = UART_Init(name + 5);
    ASSERT_NE(stale, nullptr) << GetErr();
    // The port's descriptor is the lowest free number; closing the port frees
    // it, and the pipe made next takes it.
    ASSERT_EQ(UART_Close(stale), 1);
    int p[2] = {-1, -1};
    ASSERT_EQ(pipe(p), 0);
    const std::string contents = "host's own bytes";
    ASSERT_EQ(write(p[1], contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    const int flags0 = fcntl(p[0], F_GETFL);
    const int flags1 = fcntl(p[1], F_GETFL);

    std::vector<void*> handles = {stale};
    for (int fd : {0, 1, 2, p[0], p[1]}) {
        handles.push_back(reinterpret_cast<void*>(static_cast<uintptr_t>(fd)));
        handles.push_back(reinterpret_cast<void*>(static_cast<uintptr_t>(fd) + 1));
    }
    handles.push_back(reinterpret_cast<void*>(static_cast<uintptr_t>(0x7fff0)));
    int someVariable = 0;
    handles.push_back(&someVariable);

    for (void* h : handles) {
        SCOPED_TRACE(reinterpret_cast<uintptr_t>(h));
        uint8_t buf[64];
        uint32_t size = sizeof buf;
        devcmd::ErrCode = 0;
        EXPECT_EQ(UART_RX(buf, &size, 0, 0, h), 0);
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(devcmd::ErrCode, 90023);
        EXPECT_STREQ(GetErr(), "COM Port is not selected");
        devcmd::ErrCode = 0;
        EXPECT_EQ(UART_TX("x", 1, h), 0);
        EXPECT_EQ(devcmd::ErrCode, 90023);
        devcmd::ErrCode = 0;
        EXPECT_EQ(UART_InitDev(9600, 8, "NO", "ONE", h), 0);
        EXPECT_EQ(devcmd::ErrCode, 90023);
        devcmd::ErrCode = 0;
        EXPECT_EQ(UART_Close(h), 0);
        EXPECT_EQ(devcmd::ErrCode, 90022);
        EXPECT_STREQ(GetErr(), "COM port can not be closed");
    }

    // The pipe is as the test left it: both ends open with their flags, and
    // exactly the test's bytes in it.
    EXPECT_EQ(fcntl(p[0], F_GETFL), flags0);
    EXPECT_EQ(fcntl(p[1], F_GETFL), flags1);
    EXPECT_EQ(Drain(p[0]), contents);
    close(p[0]);
    close(p[1]);
    close(slave);
    close(master);
}

// A handle stays the library's: a port opened anew gets a handle of its own,
// and the handle of the port closed before it names nothing.
TEST(PortHandles, AClosedHandleStaysDeadWhenItsSlotIsUsedAgain) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();  // opens serial ports through the library
    int master = -1;
    int slave = -1;
    char name[64] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    void* first = UART_Init(name + 5);
    ASSERT_NE(first, nullptr) << GetErr();
    ASSERT_EQ(UART_Close(first), 1);
    void* second = UART_Init(name + 5);
    ASSERT_NE(second, nullptr) << GetErr();
    EXPECT_NE(second, first);
    EXPECT_EQ(UART_TX("x", 1, first), 0);
    EXPECT_EQ(devcmd::ErrCode, 90023);
    EXPECT_EQ(UART_Close(first), 0);
    EXPECT_EQ(UART_TX("y", 1, second), 1) << GetErr();
    EXPECT_EQ(UART_Close(second), 1);
    usleep(20 * 1000);
    EXPECT_EQ(Drain(master), "y");
    close(slave);
    close(master);
}

// A close that comes while another thread's write is still on the port: the
// handle is dead at once, but the descriptor stays the library's until the
// write is done, so the number cannot be handed to anything else meanwhile.
TEST(PortHandles, ACloseDuringAWriteLeavesTheDescriptorToTheWrite) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();  // opens serial ports through the library
    int master = -1;
    int slave = -1;
    char name[64] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    void* h = UART_Init(name + 5);
    ASSERT_NE(h, nullptr) << GetErr();
    ASSERT_EQ(UART_InitDev(115200, 8, "NO", "ONE", h), 1) << GetErr();
    close(slave);
    const int withPort = robust::OpenDescriptorCount();

    // Nobody reads the other side: the writer's blocks fill the line until
    // one write waits for room.
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::atomic<int> refusedCode{0};
    std::thread writer([&] {
        const std::vector<uint8_t> block(3000, 0x55);
        for (;;) {
            ++started;
            const int r = UART_TX(block.data(), static_cast<int32_t>(block.size()), h);
            ++finished;
            if (r == 0) {
                refusedCode = devcmd::ErrCode;
                return;
            }
        }
    });
    // Wait until a write has been blocked for a while.
    for (int i = 0; i < 500; ++i) {
        const int f = finished.load();
        usleep(10 * 1000);
        if (started.load() > f && finished.load() == f && i > 20) break;
    }
    ASSERT_GT(started.load(), finished.load()) << "no write blocked";

    EXPECT_EQ(UART_Close(h), 1);
    EXPECT_EQ(robust::OpenDescriptorCount(), withPort) << "the descriptor went while the write was on it";
    EXPECT_EQ(UART_TX("x", 1, h), 0);
    EXPECT_EQ(UART_Close(h), 0);

    // Let the write finish: the writer's next call finds the handle dead.
    while (finished.load() < started.load() || started.load() == 0) {
        Drain(master);
        usleep(1000);
    }
    writer.join();
    EXPECT_EQ(refusedCode.load(), 90023);
    EXPECT_EQ(robust::OpenDescriptorCount(), withPort - 1) << "the last user closed the port";
    close(master);
}

// Names that lead to a tty only through the host's own descriptors (/dev/fd
// is a symbolic link into /proc) are refused, even when what they lead to is a tty.
TEST(PortNames, NamesLeadingOutOfTheDevicesAreRefused) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();  // opens serial ports through the library
    int master = -1;
    int slave = -1;
    char name[64] = {};
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    const std::string viaFd = "fd/" + std::to_string(slave);
    for (const std::string& n : {viaFd, std::string("stdin"), std::string("fd"), std::string("core")}) {
        SCOPED_TRACE(n);
        devcmd::ErrCode = 0;
        EXPECT_EQ(UART_Init(n.c_str()), nullptr);
        EXPECT_EQ(devcmd::ErrCode, 90021);
        EXPECT_EQ(std::string(GetErr()), n + " is not Available\n");
    }
    // The tty itself, by its own name, is a port.
    void* h = UART_Init(name + 5);
    EXPECT_NE(h, nullptr) << GetErr();
    if (h != nullptr) {
        EXPECT_EQ(UART_Close(h), 1);
    }
    // The pty slave of the test is untouched.
    EXPECT_NE(fcntl(slave, F_GETFD), -1);
    close(slave);
    close(master);
}

}  // namespace
