// The serial port primitives against real pseudo-terminals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "serial/port.h"
#include "tests/support/serial_fixture.h"

using devcmd::ErrCode;
using serialtest::SerialFixture;

namespace {

// Turns a refusal by ComDevicePath into an empty string, so a test can compare good and bad
// numbers with one EXPECT_EQ. The buffer goes in as an array, with no separate length argument,
// and 64 bytes is ample for the paths in the table.
std::string ComPath(int n) {
    char path[64];
    if (!devcmd::serial::ComDevicePath(n, path)) return "";
    return path;
}

}  // namespace

// Numbers map to four blocks of 32: (n - 1) / 32 picks the device family and (n - 1) % 32 its
// index. For 33 that is block 1, index 0, so ttyUSB0; for 128 it is block 3, index 31, so
// ttyAMA31. Both edges of each block are checked, because an off-by-one shows there first.
TEST(ComNames, FixedTable) {
    EXPECT_EQ(ComPath(1), "/dev/ttyS0");
    EXPECT_EQ(ComPath(32), "/dev/ttyS31");
    EXPECT_EQ(ComPath(33), "/dev/ttyUSB0");
    EXPECT_EQ(ComPath(64), "/dev/ttyUSB31");
    EXPECT_EQ(ComPath(65), "/dev/ttyACM0");
    EXPECT_EQ(ComPath(96), "/dev/ttyACM31");
    EXPECT_EQ(ComPath(97), "/dev/ttyAMA0");
    EXPECT_EQ(ComPath(128), "/dev/ttyAMA31");
    for (int n : {0, -1, 129, 200, 255, 256}) EXPECT_EQ(ComPath(n), "") << "COM" << n;
    // 33 is a valid number, so only the size can cause the refusal: "/dev/ttyUSB0" needs 13 bytes
    // with its zero and the array has 8.
    char tiny[8];
    EXPECT_FALSE(devcmd::serial::ComDevicePath(33, tiny)) << "a path that does not fit is refused";
}

// The ports found depend on the machine, so this checks properties of the list instead of fixed
// contents. A slot is 7 bytes, just enough for "COM", three digits and the zero. The 0xee fill
// makes any write outside the expected bytes visible.
TEST(ChkSerial, SlotsAreComNamesOfExistingDevices) {
    std::vector<char> list(256 * 7, '\xee');
    const int n = ChkSerial(list.data());
    ASSERT_GE(n, 0);
    ASSERT_LE(n, 255);
    // Starting at 0 also forces the first number to be at least 1; the strict comparison below
    // rules out duplicates.
    int last = 0;
    for (int i = 0; i < n; ++i) {
        const char* slot = list.data() + i * 7;
        ASSERT_EQ(std::strncmp(slot, "COM", 3), 0) << "slot " << i;
        // The bounded length check has to come before atoi, which relies on a terminating zero
        // inside the slot.
        const size_t len = strnlen(slot, 7);
        ASSERT_LT(len, 7u);
        const int num = std::atoi(slot + 3);
        EXPECT_GT(num, last) << "ascending";
        last = num;
        // For "COM5" the length is 4 and the zero sits at index 4, so bytes 5 and 6 must still
        // hold the fill.
        for (size_t k = len + 1; k < 7; ++k) EXPECT_EQ(slot[k], '\xee') << "nothing after the zero";
        struct stat st {};
        const std::string path = ComPath(num);
        EXPECT_TRUE(!path.empty() && stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) << slot;
    }
    // Slots from n onward must be untouched; with n = 0 this covers the whole list.
    for (size_t k = static_cast<size_t>(n) * 7; k < list.size(); ++k) ASSERT_EQ(list[k], '\xee');
    EXPECT_EQ(ChkSerial(nullptr), 0);
}

// The names fail for different reasons: numbers out of range, a leading zero, missing digits,
// paths with separators, a directory, and an existing character device that is no terminal. All
// must end in the same code. longName has to outlive the array, which keeps only its pointer.
TEST(UartInit, RefusesNamesThatAreNoPort) {
    const std::string longName(28, 'a');
    const char* names[] = {"COM0", "COM256",    "COM",           "COM01",       "COMx",
                           "",     "nosuchtty", "../dev/null",   "pts/../ptmx", "/dev/null",
                           "null", "pts",       longName.c_str()};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // Cleared on each round so that a code left by the previous name cannot satisfy the check.
        ErrCode = 0;
        EXPECT_EQ(UART_Init(name), nullptr);
        EXPECT_EQ(ErrCode, 90021);
        EXPECT_EQ(std::string(GetErr()), std::string(name) + " is not Available\n");
    }
    ErrCode = 0;
    EXPECT_EQ(UART_Init(nullptr), nullptr);
    EXPECT_EQ(ErrCode, 90021);
}

TEST_F(SerialFixture, OpenIsExclusiveUntilClosed) {
    void* h = UART_Init(port.c_str());
    ASSERT_NE(h, nullptr) << GetErr();
    // The refused second open must leave the first handle working, which the successful close
    // below confirms.
    EXPECT_EQ(UART_Init(port.c_str()), nullptr) << "second open of the same port";
    EXPECT_EQ(ErrCode, 90021);
    EXPECT_EQ(std::string(GetErr()), port + " is not Available\n");
    EXPECT_EQ(UART_Close(h), 1);
    ExpectPortFree();

    ErrCode = 0;
    EXPECT_EQ(UART_Close(nullptr), 0);
    EXPECT_EQ(ErrCode, 90022);
    EXPECT_STREQ(GetErr(), "COM port can not be closed");
}

// Another program holds the port with TIOCEXCL and no lock. The kernel
// keeps only unprivileged openers off it; the library keeps off it as root
// too, and leaves the holder's exclusive flag as it was.
TEST_F(SerialFixture, PortHeldWithTiocexclIsRefusedForEveryone) {
    const int holder = ::open(("/dev/" + port).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::ioctl(holder, TIOCEXCL), 0);
    ErrCode = 0;
    void* h = UART_Init(port.c_str());
    EXPECT_EQ(h, nullptr) << "opened a port another program holds exclusively";
    if (h != nullptr) UART_Close(h);
    EXPECT_EQ(ErrCode, 90021);
    EXPECT_EQ(std::string(GetErr()), port + " is not Available\n");
    int excl = 0;
    EXPECT_EQ(::ioctl(holder, TIOCGEXCL, &excl), 0);
    EXPECT_NE(excl, 0) << "the holder's flag was cleared";
    ASSERT_EQ(::ioctl(holder, TIOCNXCL), 0);
    h = UART_Init(port.c_str());
    EXPECT_NE(h, nullptr) << "the holder gave up exclusive use: " << GetErr();
    EXPECT_EQ(UART_Close(h), 1);
    ::close(holder);
}

TEST_F(SerialFixture, InitDevChecksInOrder) {
    void* h = UART_Init(port.c_str());
    ASSERT_NE(h, nullptr) << GetErr();
    // Early rows carry several bad arguments at once, so the reported code shows which check runs
    // first: handle, upper baud limit, byte size, parity, then stop bits. Baud 0 and -9600 pass
    // the upper limit and fail only when the settings are applied, with 90035. 4000000 and 4000001
    // sit on either side of that limit. Parity and stop names are case sensitive.
    struct Case {
        void* handle;
        int32_t baud;
        int32_t size;
        const char* parity;
        const char* stop;
        int ok;
        int32_t code;
        const char* msg;
    } cases[] = {
        {nullptr, 4000001, 6, "x", "x", 0, 90023, "COM Port is not selected"},
        {h, 4000001, 6, "x", "x", 0, 90031, "Invalid BaudRate  4000001"},
        {h, 2147483647, 8, "NO", "ONE", 0, 90031, "Invalid BaudRate  2147483647"},
        {h, 9600, 6, "x", "x", 0, 90032, "Invalid ByteSize  6 \n"},
        {h, 9600, 9, "NO", "ONE", 0, 90032, "Invalid ByteSize  9 \n"},
        {h, 9600, 8, "no", "x", 0, 90033, "Invalid Parity  no \n"},
        {h, 9600, 8, "Even", "ONE", 0, 90033, "Invalid Parity  Even \n"},
        {h, 9600, 8, "NONE", "ONE", 0, 90033, "Invalid Parity  NONE \n"},
        {h, 9600, 8, "", "ONE", 0, 90033, "Invalid Parity   \n"},
        {h, 9600, 8, nullptr, "ONE", 0, 90033, "Invalid Parity  (null) \n"},
        {h, 9600, 8, "NO", "two", 0, 90034, "Invalid StopBits  two \n"},
        {h, 9600, 8, "ODD", "One", 0, 90034, "Invalid StopBits  One \n"},
        {h, 9600, 8, "EVEN", "1.5", 0, 90034, "Invalid StopBits  1.5 \n"},
        {h, 0, 8, "NO", "ONE", 0, 90035, "UART InitDev SetCommState Error"},
        {h, -9600, 8, "NO", "ONE", 0, 90035, "UART InitDev SetCommState Error"},
        {h, 4000000, 8, "NO", "ONE", 1, 0, nullptr},
        {h, 9600, 7, "EVEN", "TWO", 1, 0, nullptr},
        {h, 115200, 8, "ODD", "ONE", 1, 0, nullptr},
        {h, 250000, 8, "NO", "TWO", 1, 0, nullptr},
        {h, 1, 8, "NO", "ONE", 1, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.baud << " " << c.size << " " << (c.parity ? c.parity : "null") << " " << c.stop);
        // Rows that succeed expect code 0, so this reset also proves that a successful call leaves
        // ErrCode alone.
        ErrCode = 0;
        EXPECT_EQ(UART_InitDev(c.baud, c.size, c.parity, c.stop, c.handle), c.ok);
        EXPECT_EQ(ErrCode, c.code);
        if (c.msg != nullptr) {
            EXPECT_STREQ(GetErr(), c.msg);
        }
    }
    // A port whose settings were refused stays open and usable.
    const uint8_t b = 0x42;
    EXPECT_EQ(UART_TX(&b, 1, h), 1) << GetErr();
    EXPECT_EQ(UART_Close(h), 1);
}

TEST_F(SerialFixture, TxLengthsAndBytes) {
    void* h = UART_Init(port.c_str());
    ASSERT_NE(h, nullptr) << GetErr();
    ASSERT_EQ(UART_InitDev(115200, 8, "NO", "ONE", h), 1) << GetErr();
    // One byte more than the longest allowed write, so the refused length of 3001 still describes
    // real memory.
    std::vector<uint8_t> data(3001);
    // The pattern repeats every 251 bytes, out of step with power-of-two blocks: byte 256 is 5,
    // not 0, so a lost or repeated block of 256 would not compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
    for (int32_t len : {0, -1, 3001}) {
        ErrCode = 0;
        EXPECT_EQ(UART_TX(data.data(), len, h), 0);
        EXPECT_EQ(ErrCode, 90025);
        EXPECT_EQ(std::string(GetErr()), "Invalid DataLen " + std::to_string(len) + ", (1~3000byte)");
    }
    ErrCode = 0;
    // The length is valid here, leaving the null handle as the only reason to refuse.
    EXPECT_EQ(UART_TX(data.data(), 1, nullptr), 0);
    EXPECT_EQ(ErrCode, 90023);
    EXPECT_STREQ(GetErr(), "COM Port is not selected");

    EXPECT_EQ(UART_TX(data.data(), 1, h), 1) << GetErr();
    EXPECT_EQ(UART_TX(data.data(), 3000, h), 1) << GetErr();
    EXPECT_EQ(UART_Close(h), 1);
    // Sized once and filled: growing it with insert() makes GCC 12 at -O2
    // warn falsely (-Warray-bounds).
    std::vector<uint8_t> want(1 + 3000);
    want[0] = data[0];
    std::copy(data.begin(), data.begin() + 3000, want.begin() + 1);
    // The device collects the bytes separately from the writes, so this polls for up to about a
    // second. The comparison after it covers the full contents, so bytes leaked by a refused call
    // would show as well.
    for (int i = 0; i < 200 && dev.LineBytes().size() < want.size(); ++i) usleep(5000);
    EXPECT_EQ(dev.LineBytes(), want);
}

namespace {

// One read: what the device queues, the arguments, and the expected outcome. The size argument
// works both ways, with capacity going in and sizeAfter, the count of bytes stored, coming out.
struct RxCase {
    const char* name;
    std::vector<uint8_t> queued;
    uint32_t capacity;
    uint32_t termCode;
    uint32_t termMode;
    int result;
    uint32_t sizeAfter;
    int32_t code;  // 0: ErrCode untouched
    const char* msg;
    std::vector<uint8_t> stored;
    std::vector<uint8_t> leftQueued;  // what a following drain-mode read takes
};

}  // namespace

// Mode 1 stops after the terminator, mode 0 drains the queue, and mode 2 reads on past a
// terminator and reports none found. The terminator is tested before the capacity, so {0xa2} with
// capacity 1 succeeds. A drain that exactly fills the buffer still returns 0 with 90028, though
// all three bytes were stored and none remain. Only the low byte of termCode counts: 0x1a2 acts as
// 0xa2.
TEST_F(SerialFixture, RxTable) {
    const RxCase cases[] = {
        {"empty queue", {}, 16, 0xa2, 1, 0, 0, 90027, "No Data Recieved from COM Port", {}, {}},
        {"capacity 0", {0x01}, 0, 0xa2, 1, 0, 0, 90028, "COM Read Buffer is too short, 0", {}, {0x01}},
        {"stops after the terminator",
         {0xa1, 0xa2, 0xa3},
         16,
         0xa2,
         1,
         1,
         2,
         0,
         nullptr,
         {0xa1, 0xa2},
         {0xa3}},
        {"only low 8 bits of termCode",
         {0x10, 0xa2, 0x11},
         16,
         0x1a2,
         1,
         1,
         2,
         0,
         nullptr,
         {0x10, 0xa2},
         {0x11}},
        {"terminator fills capacity 1", {0xa2}, 1, 0xa2, 1, 1, 1, 0, nullptr, {0xa2}, {}},
        {"capacity 1, terminator second",
         {0x01, 0xa2},
         1,
         0xa2,
         1,
         0,
         1,
         90028,
         "COM Read Buffer is too short, 1",
         {0x01},
         {0xa2}},
        {"no terminator yet",
         {0xa1, 0xa3},
         16,
         0xa2,
         1,
         0,
         2,
         90024,
         "No Termination Code 162 (COM)",
         {0xa1, 0xa3},
         {}},
        {"drain takes everything", {0xa2, 0x01, 0xa2}, 16, 0xa2, 0, 1, 3, 0, nullptr, {0xa2, 0x01, 0xa2}, {}},
        {"drain with exactly capacity",
         {1, 2, 3},
         3,
         0,
         0,
         0,
         3,
         90028,
         "COM Read Buffer is too short, 3",
         {1, 2, 3},
         {}},
        {"other modes never stop",
         {0x07, 0xa2},
         16,
         0xa2,
         2,
         0,
         2,
         90024,
         "No Termination Code 162 (COM)",
         {0x07, 0xa2},
         {}},
        {"terminator 0 printed as number",
         {0x05},
         16,
         0x00,
         1,
         0,
         1,
         90024,
         "No Termination Code 00 (COM)",
         {0x05},
         {}},
    };
    for (const RxCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row opens the port afresh, so nothing carries over from the row before.
        void* h = UART_Init(port.c_str());
        ASSERT_NE(h, nullptr) << GetErr();
        ASSERT_EQ(UART_InitDev(115200, 8, "NO", "ONE", h), 1) << GetErr();
        if (!c.queued.empty()) {
            ASSERT_TRUE(dev.Send(c.queued));
            // UART_RX takes what is already queued and does not wait for more, so the read must
            // not start until every byte of the row has arrived.
            ASSERT_TRUE(dev.WaitHostQueued(c.queued.size(), 2000));
        }
        std::vector<uint8_t> buf(32, 0xee);
        uint32_t size = c.capacity;
        ErrCode = 0;
        EXPECT_EQ(UART_RX(buf.data(), &size, c.termCode, c.termMode, h), c.result);
        EXPECT_EQ(size, c.sizeAfter);
        EXPECT_EQ(ErrCode, c.code);
        if (c.msg != nullptr) {
            EXPECT_STREQ(GetErr(), c.msg);
        }
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(c.stored.size())),
                  c.stored);
        // What the call left in the queue is still there for the next one.
        std::vector<uint8_t> rest(64, 0);
        // 64 exceeds what any row queues, so this drain cannot run into the full-buffer result.
        uint32_t restSize = static_cast<uint32_t>(rest.size());
        const int r = UART_RX(rest.data(), &restSize, 0, 0, h);
        // An empty queue makes the drain return 0; trimming to nothing then matches an empty
        // leftQueued.
        rest.resize(r == 1 ? restSize : 0);
        EXPECT_EQ(rest, c.leftQueued);
        EXPECT_EQ(UART_Close(h), 1);
    }
}

// With nothing queued, any changed byte comes from the clear at the start of the read, which
// covers the smaller of the capacity and 4 bytes. Capacity 3 zeroes bytes 0 to 2, while capacity 6
// zeroes only 0 to 3.
TEST_F(SerialFixture, RxLeadingClearStaysInsideTheCapacity) {
    void* h = UART_Init(port.c_str());
    ASSERT_NE(h, nullptr) << GetErr();
    for (uint32_t capacity : {1u, 2u, 3u, 4u, 6u}) {
        SCOPED_TRACE(capacity);
        std::vector<uint8_t> buf(8, 0xee);
        uint32_t size = capacity;
        EXPECT_EQ(UART_RX(buf.data(), &size, 0xa2, 1, h), 0);
        EXPECT_EQ(ErrCode, 90027);
        for (uint32_t i = 0; i < buf.size(); ++i) EXPECT_EQ(buf[i], i < capacity && i < 4 ? 0x00 : 0xee) << i;
    }
    // With no port, the clear happens and the size is zeroed.
    std::vector<uint8_t> buf(8, 0xee);
    uint32_t size = 2;
    EXPECT_EQ(UART_RX(buf.data(), &size, 0xa2, 1, nullptr), 0);
    EXPECT_EQ(ErrCode, 90023);
    EXPECT_STREQ(GetErr(), "COM Port is not selected");
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 0);
    EXPECT_EQ(buf[2], 0xee);
    EXPECT_EQ(UART_Close(h), 1);
}

TEST_F(SerialFixture, OpenDiscardsWhatArrivedWhileClosed) {
    // The device talks while the host has the port closed.
    const std::vector<uint8_t> stale = {1, 2, 3, 0xa2};
    ASSERT_TRUE(dev.Send(stale));
    // Confirms the bytes really were waiting before the open; otherwise the test could pass with
    // nothing to discard.
    ASSERT_TRUE(dev.WaitHostQueued(stale.size(), 2000));
    void* h = UART_Init(port.c_str());
    ASSERT_NE(h, nullptr) << GetErr();
    uint8_t buf[8];
    uint32_t size = sizeof buf;
    // A drain would return any leftover byte whatever its value, so 90027 means the queue was
    // emptied by the open.
    EXPECT_EQ(UART_RX(buf, &size, 0, 0, h), 0);
    EXPECT_EQ(ErrCode, 90027);
    EXPECT_EQ(UART_Close(h), 1);
}
