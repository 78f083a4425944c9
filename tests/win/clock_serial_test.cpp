// The Windows clock (performance counter, Sleep) and the serial back-end's
// port names and refusals, without a device.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstring>
#include <string>

#include "core/clock.h"
#include "core/state.h"
#include "devcmd.h"
#include "serial/port.h"
#include "tests/support/library_state.h"

using namespace devcmd;

namespace {

TEST(WinClock, CountsOnThePerformanceCounterAndSleepsAtLeastTheTimeAsked) {
    const int64_t a = MonoNowNs();
    const int64_t b = MonoNowNs();
    EXPECT_LE(a, b);
    const auto steadyStart = std::chrono::steady_clock::now();
    const int64_t start = MonoNowNs();
    SleepMs(40);
    const int64_t slept = MonoElapsedMs(start);
    const auto steadyMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - steadyStart)
            .count();
    // One millisecond of slack for rounding; the wide upper bound allows for a busy machine.
    EXPECT_GE(slept, 39);
    EXPECT_LT(slept, 2000);
    // Another clock of the system sees about the same interval.
    EXPECT_NEAR(static_cast<double>(slept), static_cast<double>(steadyMs), 25.0);

    LARGE_INTEGER f{};
    ASSERT_TRUE(QueryPerformanceFrequency(&f));
    LARGE_INTEGER c{};
    QueryPerformanceCounter(&c);
    // The two readings fall at slightly different moments and are cut to whole seconds, so they
    // may land on either side of a second and differ by 1.
    const int64_t fromCounter = c.QuadPart / f.QuadPart;  // whole seconds of the counter
    EXPECT_NEAR(static_cast<double>(MonoNowNs() / 1000000000), static_cast<double>(fromCounter), 1.0);

    const int64_t z = MonoNowNs();
    SleepMs(0);
    SleepMs(-5);
    EXPECT_LT(MonoElapsedMs(z), 20) << "no wait for zero or less";
}

TEST(WinSerialNames, ComPortsUseTheDevicePathForm) {
    char path[32];
    ASSERT_TRUE(serial::ComDevicePath(1, path));
    EXPECT_STREQ(path, "\\\\.\\COM1");
    ASSERT_TRUE(serial::ComDevicePath(255, path));
    EXPECT_STREQ(path, "\\\\.\\COM255");
    EXPECT_FALSE(serial::ComDevicePath(0, path));
    EXPECT_FALSE(serial::ComDevicePath(256, path));
    // \\.\COM255 has 10 characters and a closing zero, 11 bytes, so this buffer is one short.
    char small[10];
    std::memset(small, 0x55, sizeof small);
    EXPECT_FALSE(serial::ComDevicePath(255, std::span<char>(small, sizeof small)));
    EXPECT_EQ(small[0], 0x55) << "nothing written on a refusal";
}

TEST(WinSerialNames, NamesThatAreNoPortAreRefused) {
    const std::string longName(28, 'A');
    const char* names[] = {"nodev",    "COM0", "COM256", "NUL",           "C:\\Windows\\win.ini",
                           "..\\COM1", "a/b",  "",       longName.c_str()};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // Cleared for each name, so ErrCode and the message come from this call.
        testsupport::ResetLibraryState();
        EXPECT_EQ(UART_Init(name), nullptr);
        EXPECT_EQ(ErrCode, 90021);
        EXPECT_EQ(std::string(GetErr()), std::string(name).substr(0, 100) + " is not Available\n");
    }
}

TEST(WinSerialNames, ChkSerialWritesOnlyTheSlotsOfThePortsFound) {
    // A slot is 7 bytes, enough for COM255 and its zero. The 16 spare bytes keep list[n * 7]
    // inside the array even with 255 ports, where it is byte 1785.
    char list[255 * 7 + 16];
    std::memset(list, 0x7E, sizeof list);
    const int n = ChkSerial(list);
    ASSERT_GE(n, 0);
    ASSERT_LE(n, 255);
    int last = 0;
    for (int i = 0; i < n; ++i) {
        const char* slot = list + i * 7;
        ASSERT_EQ(std::strncmp(slot, "COM", 3), 0) << i;
        const int number = std::atoi(slot + 3);
        // Strictly greater also rules out a port listed twice, and the start at 0 rules out COM0.
        EXPECT_GT(number, last) << "ascending";
        last = number;
        std::printf("port %s\n", slot);
    }
    EXPECT_EQ(static_cast<unsigned char>(list[n * 7]), 0x7E) << "nothing after the last slot";
}

}  // namespace
