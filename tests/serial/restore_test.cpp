// The port is left as it was found: the termios settings, the RS-485
// configuration and the DTR and RTS lines, after every way out of an
// operation (success, refused settings, cancel), and across the per-chunk
// openings of an upload. A pseudo-terminal has no RS-485 mode and no modem
// lines, so the back-end's ioctl seam plays a driver that has them, and
// records what the library asked of it.
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include "tests/support/emulation.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "serial/posix/backend.h"
#include "sim/firmware_sink.h"
#include "tests/support/serial_fixture.h"
#include "tests/support/test_images.h"

namespace {

using devcmd::serial::posix::SetIoctlForTest;

struct Call {
    unsigned long request;
    termios2 tio{};     // TCSETS2 / TCSETSW2
    serial_rs485 rs{};  // TIOCSRS485
    int bits = 0;       // TIOCMBIS / TIOCMBIC
};

// The driver the seam plays: RS-485 and modem lines of its own, everything
// else passed on to the pseudo-terminal.
struct FakeDriver {
    std::mutex m;
    bool hasRs485 = true;
    bool hasModem = true;
    serial_rs485 rs{};
    int modem = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS;
    bool failReadBack = false;  // TCGETS2 after a TCSETS2 fails
    bool setSeen = false;
    std::vector<Call> calls;
};
FakeDriver* gFake = nullptr;

int FakeIoctl(int fd, unsigned long request, void* arg) {
    FakeDriver& f = *gFake;
    std::lock_guard<std::mutex> lock(f.m);
    Call c{request};
    switch (request) {
        case TIOCGRS485:
            f.calls.push_back(c);
            if (!f.hasRs485) {
                errno = ENOTTY;
                return -1;
            }
            std::memcpy(arg, &f.rs, sizeof f.rs);
            return 0;
        case TIOCSRS485:
            std::memcpy(&c.rs, arg, sizeof c.rs);
            f.calls.push_back(c);
            if (!f.hasRs485) {
                errno = ENOTTY;
                return -1;
            }
            f.rs = c.rs;
            return 0;
        case TIOCMGET:
            f.calls.push_back(c);
            if (!f.hasModem) {
                errno = ENOTTY;
                return -1;
            }
            *static_cast<int*>(arg) = f.modem;
            return 0;
        case TIOCMBIS:
        case TIOCMBIC:
            c.bits = *static_cast<int*>(arg);
            f.calls.push_back(c);
            f.modem = request == TIOCMBIS ? (f.modem | c.bits) : (f.modem & ~c.bits);
            return 0;
        case TCSETS2:
        case TCSETSW2:
            std::memcpy(&c.tio, arg, sizeof c.tio);
            f.calls.push_back(c);
            f.setSeen = true;
            break;
        case TCGETS2:
            f.calls.push_back(c);
            if (f.failReadBack && f.setSeen) {
                f.setSeen = false;
                errno = EIO;
                return -1;
            }
            break;
        default:
            f.calls.push_back(c);
            break;
    }
    return ::ioctl(fd, request, arg);
}

bool SameTermios(const termios2& a, const termios2& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_line == b.c_line &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && a.c_ispeed == b.c_ispeed &&
           a.c_ospeed == b.c_ospeed;
}

class Restore : public serialtest::SerialFixture {
  protected:
    void SetUp() override {
        DEVCMD_SKIP_WITHOUT_TERMIOS2();  // every case opens a pty through the library
        SerialFixture::SetUp();
        fake.rs.flags = SER_RS485_RTS_AFTER_SEND;  // RS-485 off, as the owner left it
        fake.rs.delay_rts_before_send = 3;
        gFake = &fake;
        before = SetDistinctSettings();
        SetIoctlForTest(&FakeIoctl);
        // The library's settings differ from the port's in every way that
        // can show.
        ASSERT_NE(before.c_cflag & CBAUD, static_cast<tcflag_t>(B115200));
    }
    void TearDown() override {
        SetIoctlForTest(nullptr);
        gFake = nullptr;
        SerialFixture::TearDown();
    }
    // Settings nobody would choose for the exchange, HUPCL among them.
    termios2 SetDistinctSettings() {
        const int fd = ::open(("/dev/" + port).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        termios2 t{};
        ::ioctl(fd, TCGETS2, &t);
        t.c_iflag = IGNBRK | IXANY;
        t.c_oflag = 0;
        t.c_lflag = 0;
        t.c_cflag = (t.c_cflag & ~(CBAUD | CSIZE)) | B9600 | CS8 | CREAD | CLOCAL | HUPCL | CSTOPB;
        t.c_cc[VMIN] = 3;
        t.c_cc[VTIME] = 7;
        EXPECT_EQ(::ioctl(fd, TCSETS2, &t), 0);
        termios2 got{};
        ::ioctl(fd, TCGETS2, &got);
        ::close(fd);
        return got;
    }
    termios2 Settings() {
        const int fd = ::open(("/dev/" + port).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios2 t{};
        ::ioctl(fd, TCGETS2, &t);
        ::close(fd);
        return t;
    }
    void ExpectAsFound() {
        EXPECT_TRUE(SameTermios(Settings(), before)) << "termios not restored";
        std::lock_guard<std::mutex> lock(fake.m);
        EXPECT_EQ(fake.rs.flags, static_cast<uint32_t>(SER_RS485_RTS_AFTER_SEND)) << "RS-485 not restored";
        EXPECT_EQ(fake.rs.delay_rts_before_send, 3u);
        EXPECT_EQ(fake.modem, TIOCM_DTR | TIOCM_RTS | TIOCM_CTS) << "modem lines not restored";
    }
    size_t Count(unsigned long request) {
        std::lock_guard<std::mutex> lock(fake.m);
        size_t n = 0;
        for (const Call& c : fake.calls) n += c.request == request ? 1 : 0;
        return n;
    }
    int Cmd(int32_t timeout, int32_t retry = 0) {
        resp.assign(2945, 0);
        req = CmdReq{};
        req.vcid = 0x1234;
        req.cmd = cmd.data();
        req.cmdLen = static_cast<int32_t>(cmd.size());
        req.resp = resp.data();
        req.respLen = static_cast<int32_t>(resp.size());
        req.retry = retry;
        req.timeout = timeout;
        SerialParam p = serialtest::SerialParams(port);
        return CmdSerial(&req, &p);
    }

    // FirmUpSerial of `image` (5000 bytes: 5 chunks) to a sink on the
    // device; 0 and the image stored whole, or the failure.
    int UploadToSink(const std::vector<uint8_t>& image) {
        if (!sink) {
            sink = std::make_unique<devcmd::sim::FirmwareSink>(0xcd20);
            sink->Attach(dev.device());
        }
        std::vector<uint8_t> image2 = image;
        std::vector<uint8_t> answer(2945);
        CmdReq r = testsupport::Request(0xcd20, image2, answer, 2, 300);
        SerialParam p = serialtest::SerialParams(port);
        const int rc = FirmUpSerial(&r, &p);
        if (rc == 0) {
            EXPECT_EQ(sink->Image(), image);
        }
        return rc;
    }

    FakeDriver fake;
    std::unique_ptr<devcmd::sim::FirmwareSink> sink;  // attached at the first upload
    termios2 before{};
    std::vector<uint8_t> cmd = {1, 2, 3, 4};
    std::vector<uint8_t> resp;
    CmdReq req{};
};

TEST_F(Restore, AfterASuccessfulCommand) {
    ASSERT_EQ(Cmd(500), 0) << GetErr();
    ExpectAsFound();
    // The settings were the library's while it held the port: RS-485 on
    // with RTS raised while sending, DTR off.
    std::lock_guard<std::mutex> lock(fake.m);
    bool set485 = false, dtrOff = false;
    for (const Call& c : fake.calls) {
        set485 =
            set485 || (c.request == TIOCSRS485 && c.rs.flags == (SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND));
        dtrOff = dtrOff || (c.request == TIOCMBIC && c.bits == TIOCM_DTR);
    }
    EXPECT_TRUE(set485);
    EXPECT_TRUE(dtrOff);
}

TEST_F(Restore, AfterRefusedSettings) {
    fake.failReadBack = true;
    EXPECT_EQ(Cmd(500), 90035) << GetErr();
    fake.failReadBack = false;
    ExpectAsFound();
    ExpectPortFree();
}

TEST_F(Restore, AfterACancel) {
    devcmd::sim::Action silent;
    silent.kind = devcmd::sim::Action::Kind::kSilent;
    dev.device().Script(silent, 10);
    std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        OperationCancel();
    });
    EXPECT_EQ(Cmd(2000), 91001);
    canceller.join();
    ExpectAsFound();
}

TEST_F(Restore, AfterThePrimitives) {
    void* h = UART_Init(port.c_str());
    ASSERT_NE(h, nullptr) << GetErr();
    ASSERT_EQ(UART_InitDev(115200, 8, "EVEN", "TWO", h), 1) << GetErr();
    EXPECT_FALSE(SameTermios(Settings(), before));
    EXPECT_EQ(UART_Close(h), 1);
    ExpectAsFound();
    // A port that failed in UART_InitDev is closed by the host.
    h = UART_Init(port.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(UART_InitDev(115200, 8, "none", "ONE", h), 0);
    EXPECT_EQ(UART_Close(h), 1);
    ExpectAsFound();
}

TEST_F(Restore, NoRs485WhereTheDriverHasNone) {
    fake.hasRs485 = false;
    ASSERT_EQ(Cmd(500), 0) << GetErr();
    EXPECT_EQ(Count(TIOCSRS485), 0u) << "RS-485 is only set where the driver answers TIOCGRS485";
    EXPECT_TRUE(SameTermios(Settings(), before));
}

// An upload opens the port per chunk. The lines stay as the first opening
// left them (DTR is not dropped and raised again per chunk, and no close in
// between drops them, HUPCL being off until the upload ends); at the end the
// port has its own settings back, HUPCL included.
TEST_F(Restore, AcrossTheChunksOfAnUpload) {
    ASSERT_EQ(UploadToSink(RandomImage(5000, 7)), 0) << GetErr();
    ExpectAsFound();
    std::lock_guard<std::mutex> lock(fake.m);
    size_t closes = 0;
    bool lastHasHupcl = false;
    for (const Call& c : fake.calls) {
        EXPECT_FALSE(c.request == TIOCMBIC && (c.bits & TIOCM_DTR) != 0) << "DTR dropped during the upload";
        if (c.request == TCSETSW2) {
            ++closes;
            EXPECT_EQ(c.tio.c_cflag & HUPCL, 0u) << "a close between the chunks would drop the lines";
        }
        if (c.request == TCSETS2) lastHasHupcl = (c.tio.c_cflag & HUPCL) != 0;
    }
    EXPECT_GE(closes, 5u) << "one opening per chunk";
    EXPECT_TRUE(lastHasHupcl) << "the upload's end gives HUPCL back";
}

// What a driver refused at an upload's first opening, and the rate it
// reached, are not asked again at every chunk's opening; the next upload
// asks afresh.
TEST_F(Restore, AnUploadAsksTheDriverOnce) {
    fake.hasRs485 = false;
    fake.hasModem = false;
    for (size_t upload = 1; upload <= 2; ++upload) {
        ASSERT_EQ(UploadToSink(RandomImage(5000, 9)), 0) << "upload " << upload << ": " << GetErr();
        const size_t chunks = Count(TCSETSW2) / upload;
        ASSERT_GE(chunks, 5u) << "one opening per chunk";
        EXPECT_EQ(Count(TIOCGRS485), upload);
        EXPECT_EQ(Count(TIOCMGET), upload);
        EXPECT_EQ(Count(TIOCGEXCL), 2 * upload) << "the chunks' first opening and the one at the end";
        EXPECT_EQ(Count(TIOCEXCL), chunks * upload) << "every opening still keeps others out";
        EXPECT_EQ(Count(TCFLSH), chunks * upload) << "every opening still flushes";
        // Every opening reads the settings to keep them; the upload's end
        // opens once more; the rate is read back once.
        EXPECT_EQ(Count(TCGETS2), (chunks + 2) * upload);
    }
    EXPECT_TRUE(SameTermios(Settings(), before));
}

}  // namespace

namespace {

// A descriptor the library did not open is neither restored nor closed.
TEST(RestoreTable, ForeignDescriptorIsLeftAlone) {
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* handle = reinterpret_cast<void*>(static_cast<uintptr_t>(fd) + 1);
    EXPECT_EQ(UART_InitDev(115200, 8, "NO", "ONE", handle), 0);
    EXPECT_EQ(devcmd::ErrCode, 90023) << "not a handle the library gave out";
    EXPECT_EQ(UART_Close(handle), 0);
    EXPECT_EQ(devcmd::ErrCode, 90022);
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << "the descriptor is still open";
    ::close(fd);
}

}  // namespace
