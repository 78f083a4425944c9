// A serial device that stops reading: every way the library writes to a port
// (the command exchange, the relayed command, both serial uploads, UART_TX)
// ends by its own time bound with a short write, and at once on a cancel from
// another thread, instead of waiting in the write for ever.
//
// The line is a pseudo-terminal whose other side is never read, its buffers
// filled before the library opens it, so the library's first write finds no
// room. A call that does not end within its bound fails the test; the line is
// then read empty, which lets the blocked write (and the test) finish.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "serial/posix/backend.h"
#include "tests/support/descriptors.h"
#include "tests/support/emulation.h"
#include "tests/support/params.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A pseudo-terminal that nobody reads, full before the library opens it.
class StalledLine {
  public:
    StalledLine() {
        char name[64] = {};
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
        if (std::strncmp(name, "/dev/", 5) == 0) name_ = name + 5;
        // Raw, as the library sets the line: with output processing on, a
        // full line would make room again when the library turns it off.
        termios raw{};
        ::tcgetattr(slave_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave_, TCSANOW, &raw);
        ::fcntl(slave_, F_SETFL, O_NONBLOCK);
        // The kernel moves written bytes on towards the other side's input
        // (4 KiB) a little later, which makes room once more: fill until that
        // input is full and a pause makes no more room.
        const std::vector<uint8_t> block(1400, 0x55);
        for (int round = 0; round < 200; ++round) {
            bool took = false;
            while (::write(slave_, block.data(), block.size()) > 0) took = true;
            int waiting = 0;
            if (!took && ::ioctl(master_, FIONREAD, &waiting) == 0 && waiting >= 4095) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~StalledLine() {
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    StalledLine(const StalledLine&) = delete;
    StalledLine& operator=(const StalledLine&) = delete;

    bool Ok() const { return !name_.empty(); }
    const std::string& Name() const { return name_; }

    // Reads the line until `done`: what a device that reads again would do.
    void ReadUntil(const std::atomic<bool>& done) {
        std::vector<uint8_t> buf(65536);
        while (!done) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 10) == 1) {
                if (::read(master_, buf.data(), buf.size()) < 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string name_;
};

// Runs `call` on a thread of its own and waits at most limitMs for it. A call
// still blocked then is a failure; the line is read until the call ends.
// Returns the call's result and its time in *ms.
int RunBounded(StalledLine& line, int64_t limitMs, const std::function<int()>& call, int64_t* ms,
               const std::function<void()>& meanwhile = {}) {
    std::atomic<bool> done{false};
    int rc = -1;
    const auto start = Clock::now();
    std::thread worker([&] {
        rc = call();
        *ms = MsSince(start);
        done = true;
    });
    if (meanwhile) meanwhile();
    while (!done && MsSince(start) < limitMs) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!done) {
        ADD_FAILURE() << "the call was still blocked after " << limitMs << " ms";
        line.ReadUntil(done);
    }
    worker.join();
    return rc;
}

// One way of writing to the port: an operation, with the size of its body
// (an upload's image), or UART_TX (no operation).
struct Way {
    const char* name;
    size_t body;
    int (*op)(CmdReq*, const SerialParam*, RemoteAddr*);
};

const Way kWays[] = {
    {"CmdSerial", 1400, [](CmdReq* r, const SerialParam* s, RemoteAddr*) { return CmdSerial(r, s); }},
    {"RemoteSerial", 1300,
     [](CmdReq* r, const SerialParam* s, RemoteAddr* a) { return RemoteSerial(r, s, a); }},
    {"FirmUpSerial", 4096, [](CmdReq* r, const SerialParam* s, RemoteAddr*) { return FirmUpSerial(r, s); }},
    {"RemoteFirmUpSerial", 4096,
     [](CmdReq* r, const SerialParam* s, RemoteAddr* a) { return RemoteFirmUpSerial(r, s, a); }},
    {"UART_TX", 0, nullptr},
};

bool IsUartTx(const Way& w) {
    return w.op == nullptr;
}

// One call through `way`: the operation with `param` as its timeout (two
// retries); or, UART_TX having no time-out, a 3000-byte write with the line
// at `param` bit/s, of which its bound is made. Returns the operation's
// result; for UART_TX 0 when it wrote everything, else the code it recorded.
int WriteThrough(const Way& way, const std::string& port, int param) {
    if (IsUartTx(way)) {
        void* h = UART_Init(port.c_str());
        if (h == nullptr) return -1;
        int code = -2;
        if (UART_InitDev(param, 8, "NO", "ONE", h) == 1) {
            const std::vector<uint8_t> block(3000, 0x5a);
            code = UART_TX(block.data(), 3000, h) == 1 ? 0 : devcmd::ErrCode;
        }
        UART_Close(h);
        return code;
    }
    std::vector<uint8_t> body(way.body, 0x5a);
    std::vector<uint8_t> resp(2945);
    CmdReq req = testsupport::Request(0x1234, body, resp, 2, param);
    const SerialParam serial = testsupport::SerialParams(port);
    RemoteAddr remote{};
    return way.op(&req, &serial, &remote);
}

// The port is closed again and free: the exclusive open succeeds.
void ExpectPortFree(const std::string& port) {
    void* h = UART_Init(port.c_str());
    EXPECT_NE(h, nullptr) << "the port is still held: " << GetErr();
    if (h != nullptr) {
        EXPECT_EQ(UART_Close(h), 1);
    }
}

// The exchanges are given 200 ms; UART_TX at 115200 bit/s gets its own bound
// of about one second. Either way the call ends with a short write once that
// has passed, well within the test's limit.
TEST(StalledPort, EveryWriteEndsByItsBoundWithAShortWrite) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();
    for (const Way& way : kWays) {
        SCOPED_TRACE(way.name);
        StalledLine line;
        ASSERT_TRUE(line.Ok());
        const int fds = testsupport::OpenDescriptorCount();
        int64_t ms = 0;
        const int param = IsUartTx(way) ? 115200 : 200;
        const int rc = RunBounded(
            line, 5000, [&] { return WriteThrough(way, line.Name(), param); }, &ms);
        EXPECT_EQ(rc, 90024) << GetErr();
        const std::string msg = GetErr();
        EXPECT_EQ(msg.rfind("Can't Send All Data, ", 0), 0u) << msg;
        if (IsUartTx(way)) {
            EXPECT_TRUE(msg.ends_with("/3000B")) << msg;
        }
        // Not before the window the host gave (UART_TX: its own second).
        EXPECT_GE(ms, IsUartTx(way) ? 1000 : 200);
        EXPECT_LT(ms, 3000);
        EXPECT_EQ(testsupport::OpenDescriptorCount(), fds) << testsupport::OpenDescriptorList();
        ExpectPortFree(line.Name());
    }
}

// With time-outs far longer than the test (and UART_TX at 1200 bit/s, whose
// bound is then half a minute), a cancel from another thread ends the
// blocked write: 91001, soon after the cancel.
TEST(StalledPort, ACancelEndsEveryBlockedWrite) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();
    for (const Way& way : kWays) {
        SCOPED_TRACE(way.name);
        StalledLine line;
        ASSERT_TRUE(line.Ok());
        const int fds = testsupport::OpenDescriptorCount();
        int64_t ms = 0;
        const int param = IsUartTx(way) ? 1200 : 60000;
        const int rc = RunBounded(
            line, 5000, [&] { return WriteThrough(way, line.Name(), param); }, &ms,
            [&] {
                // Long enough for the call to have opened the port and begun
                // its write.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                OperationCancel();
            });
        EXPECT_EQ(rc, 91001) << GetErr();
        EXPECT_EQ(devcmd::ErrCode, 91001);
        EXPECT_LT(ms, 300 + 1000) << "the cancel came after 300 ms";
        EXPECT_GE(ms, 300) << "the call ended before the cancel";
        EXPECT_EQ(testsupport::OpenDescriptorCount(), fds) << testsupport::OpenDescriptorList();
        ExpectPortFree(line.Name());
    }
}

// The close of a port whose output queue never drains (a stalled USB
// device: its driver counts the bytes it could not hand on). The back-end's
// ioctl seam plays that driver over a pseudo-terminal, whose own queue is
// always empty. The close waits the queue's line time and a margin, then
// discards the rest and puts the settings back without waiting for a drain
// (TCSETSW2 would wait as long as the stall); a queue that drains is waited
// for and the settings are put back after it, as on a sound line.
struct StuckQueue {
    std::mutex m;
    int reportsLeft = 0;  // TIOCOUTQ answers with bytes queued; then empty
    int drainedWaits = 0;
    int flushes = 0;
};
StuckQueue* gQueue = nullptr;

// TCSETSW2 spelt out, as tests/support/emulation.h does: <asm/termbits.h> cannot be
// included beside <termios.h>.
struct Termios2Bytes {
    unsigned char bytes[44];
};
const unsigned long kTcsetsw2 = _IOW('T', 0x2C, Termios2Bytes);

int StuckIoctl(int fd, unsigned long request, void* arg) {
    {
        std::lock_guard<std::mutex> lock(gQueue->m);
        if (request == TIOCOUTQ && gQueue->reportsLeft != 0) {
            if (gQueue->reportsLeft > 0) --gQueue->reportsLeft;
            *static_cast<int*>(arg) = 4000;
            return 0;
        }
        if (request == kTcsetsw2) ++gQueue->drainedWaits;
        if (request == TCFLSH && reinterpret_cast<uintptr_t>(arg) == TCOFLUSH) ++gQueue->flushes;
    }
    return ::ioctl(fd, request, arg);
}

TEST(StalledPort, ACloseDoesNotWaitForAQueueThatNeverDrains) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();
    struct Case {
        const char* name;
        int reports;  // -1: never drains
        bool drained;
    };
    for (const Case& c :
         {Case{"a queue that never drains", -1, false}, Case{"a queue that drains", 3, true}}) {
        SCOPED_TRACE(c.name);
        StalledLine line;
        ASSERT_TRUE(line.Ok());
        void* h = UART_Init(line.Name().c_str());
        ASSERT_NE(h, nullptr) << GetErr();
        ASSERT_EQ(UART_InitDev(115200, 8, "NO", "ONE", h), 1) << GetErr();
        StuckQueue queue;
        queue.reportsLeft = c.reports;
        gQueue = &queue;
        devcmd::serial::posix::SetIoctlForTest(&StuckIoctl);
        const auto start = Clock::now();
        EXPECT_EQ(UART_Close(h), 1);
        const int64_t ms = MsSince(start);
        devcmd::serial::posix::SetIoctlForTest(nullptr);
        gQueue = nullptr;
        // 4000 bytes take 348 ms at 115200 bit/s, and the close gives them
        // 100 ms more.
        EXPECT_LT(ms, 2000);
        if (!c.drained) {
            EXPECT_GE(ms, 348);
        }
        EXPECT_EQ(queue.drainedWaits, c.drained ? 1 : 0);
        EXPECT_EQ(queue.flushes, c.drained ? 0 : 1);
        ExpectPortFree(line.Name());
    }
}

}  // namespace
