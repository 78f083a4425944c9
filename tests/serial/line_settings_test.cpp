// The line settings that UART_InitDev leaves on a pseudo-terminal, read back
// through the kernel's termios2 interface (which carries any bit rate).
#include <asm/termbits.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include "devcmd.h"
#include "tests/support/serial_fixture.h"

using serialtest::SerialFixture;

TEST_F(SerialFixture, InitDevAppliesRawSettingsFromScratch) {
    struct Case {
        int32_t baud;
        int32_t size;
        const char* parity;
        const char* stop;
        tcflag_t format;
    } cases[] = {
        {9600, 8, "NO", "ONE", CS8},
        {19200, 7, "EVEN", "ONE", CS7 | PARENB},
        {115200, 8, "ODD", "TWO", CS8 | PARENB | PARODD | CSTOPB},
        {250000, 8, "NO", "ONE", CS8},  // no entry in the standard rate table
        {3333333, 7, "ODD", "TWO", CS7 | PARENB | PARODD | CSTOPB},
        {4000000, 8, "NO", "ONE", CS8},
    };
    void* h = UART_Init(port.c_str());
    ASSERT_NE(h, nullptr) << GetErr();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        // Something for the settings to replace.
        termios2 dirty{};
        ASSERT_EQ(ioctl(dev.SlaveFd(), TCGETS2, &dirty), 0);
        dirty.c_iflag |= ICRNL | IXON;
        dirty.c_oflag |= OPOST | ONLCR;
        dirty.c_lflag |= ECHO | ICANON;
        dirty.c_cflag |= CRTSCTS | HUPCL;
        dirty.c_cc[VMIN] = 5;
        ASSERT_EQ(ioctl(dev.SlaveFd(), TCSETS2, &dirty), 0);

        ASSERT_EQ(UART_InitDev(c.baud, c.size, c.parity, c.stop, h), 1) << GetErr();
        termios2 t{};
        ASSERT_EQ(ioctl(dev.SlaveFd(), TCGETS2, &t), 0);
        EXPECT_EQ(t.c_iflag, 0u);
        EXPECT_EQ(t.c_oflag, 0u);
        EXPECT_EQ(t.c_lflag, 0u);
        // A pseudo-terminal forces eight bits and no parity whatever it is
        // given; the odd-parity and stop-bit flags show what was asked.
        EXPECT_EQ(t.c_cflag & (PARODD | CSTOPB), c.format & (PARODD | CSTOPB));
        EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
        EXPECT_EQ(t.c_cflag & (CRTSCTS | HUPCL), 0u);
        EXPECT_EQ(t.c_ospeed, static_cast<speed_t>(c.baud));
        EXPECT_EQ(t.c_ispeed, static_cast<speed_t>(c.baud));
        for (int i = 0; i < NCCS; ++i) EXPECT_EQ(t.c_cc[i], 0) << "control character " << i;
    }
    EXPECT_EQ(UART_Close(h), 1);
}
