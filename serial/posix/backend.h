// Pieces of the Linux serial back-end shared by its files, and the two
// settings that let tests watch it: the ioctl seam and the tree root.
#pragma once

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace devcmd::serial::posix {

// Every ioctl of the back-end on a port goes through Ioctl(), which calls
// ::ioctl unless a test has put its own function in place, to record the
// calls or to play a driver that a pseudo-terminal is not (RS-485, modem
// lines). SetIoctlForTest returns the function it replaced (nullptr for
// ::ioctl itself); nullptr puts ::ioctl back. The two setters live in serial/posix/test_seams.cpp, which
// only test builds link (devcmd_testing); the shipped library only reads
// what they set.
using IoctlFn = int (*)(int fd, unsigned long request, void* arg);
IoctlFn SetIoctlForTest(IoctlFn fn);
int Ioctl(int fd, unsigned long request, void* arg);
extern std::atomic<IoctlFn> gIoctlHook;  // nullptr: ::ioctl itself

// Directory that stands for "/" when the back-end looks at /sys, /proc,
// /dev and /etc to enumerate ports and find the system's alias file, so that
// tests can give it a fake tree. Empty (the default): the real root. Opening
// a port never uses it.
void SetTreeRootForTest(const char* root);
extern char gTreeRoot[PATH_MAX];
// Writes root + `path` into `out`; false when it does not fit.
bool RootedPath(const char* path, char* out, size_t size);

// Room for any path the back-end builds: an alias target resolved, or
// "/dev/" and a name.
inline constexpr size_t kPathSize = PATH_MAX;
// The device path for a port name ("COMn" through the aliases and the fixed
// table, or a name relative to /dev that stays there); false when the name
// is refused (serial/posix/system.cpp).
bool ResolvePortPath(const char* name, char (&path)[kPathSize]);

// Line codes (serial/posix/line_codes.cpp): the termios code of a rate
// (BOTHER for a rate without one); the rate that cflag and ospeed set; the
// bits on the line per character of the format in cflag (start, data,
// parity and stop bits).
unsigned int RateToCode(int32_t rate);
int64_t LineRate(unsigned int cflag, unsigned int ospeed);
int CharBits(unsigned int cflag);

// Counts the outermost line holds (PortHoldBegin) begun on the calling thread; 0 while the
// thread is in none. What was learnt about a port name within one hold is
// good for the rest of that hold (the same upload, the same name).
unsigned long HoldNumber();

}  // namespace devcmd::serial::posix
