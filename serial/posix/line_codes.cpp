// The Linux serial back-end's line codes: rates and their termios codes,
// and the bits a character takes on the line.
// <asm/termbits.h> for termios2 and BOTHER, not <termios.h>: the two
// headers cannot be included together.
#include <asm/termbits.h>

#include <cstdint>

#include "serial/posix/backend.h"

namespace devcmd::serial::posix {

namespace {

struct RateCode {
    int32_t rate;
    speed_t code;
};
constexpr RateCode kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

}  // namespace

speed_t RateToCode(int32_t rate) {
    for (const RateCode& r : kRates)
        if (r.rate == rate) return r.code;
    return BOTHER;
}

int64_t LineRate(unsigned int cflag, unsigned int ospeed) {
    const speed_t code = cflag & CBAUD;
    if (code == BOTHER) return ospeed;
    for (const RateCode& r : kRates)
        if (r.code == code) return r.rate;
    return ospeed;
}

// Bits on the line per character of the format in `cflag`: the start bit,
// the data bits, the parity bit, the stop bits.
int CharBits(unsigned int cflag) {
    int bits = 1;
    switch (cflag & CSIZE) {
        case CS5:
            bits += 5;
            break;
        case CS6:
            bits += 6;
            break;
        case CS7:
            bits += 7;
            break;
        default:
            bits += 8;
            break;
    }
    if ((cflag & PARENB) != 0) bits += 1;
    return bits + ((cflag & CSTOPB) != 0 ? 2 : 1);
}

}  // namespace devcmd::serial::posix
