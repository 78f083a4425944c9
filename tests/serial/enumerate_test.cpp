// ChkSerial on a fake tree of /sys, /proc, /dev and /etc: which ports it
// lists, and that it opens none of their devices (inotify on the device
// nodes sees no open). The fake device nodes are symbolic links to
// pseudo-terminals, so that they are character devices with numbers of their
// own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "devcmd.h"
#include "serial/posix/backend.h"

namespace {

namespace fs = std::filesystem;

struct Pty {
    int master = -1;
    std::string slave;
    struct stat st {};
};

class FakeTree : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/devcmd-tree-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        if (const char* e = std::getenv("DEVCMD_PORTS")) savedEnv = e, hadEnv = true;
        ::unsetenv("DEVCMD_PORTS");
        devcmd::serial::posix::SetTreeRootForTest(root.c_str());
    }
    void TearDown() override {
        devcmd::serial::posix::SetTreeRootForTest(nullptr);
        if (hadEnv) ::setenv("DEVCMD_PORTS", savedEnv.c_str(), 1);
        for (Pty& p : ptys) ::close(p.master);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    Pty& NewPty() {
        Pty p;
        p.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(p.master, 0);
        EXPECT_EQ(::grantpt(p.master), 0);
        EXPECT_EQ(::unlockpt(p.master), 0);
        p.slave = ::ptsname(p.master);
        EXPECT_EQ(::stat(p.slave.c_str(), &p.st), 0);
        ptys.push_back(p);
        return ptys.back();
    }
    void Write(const std::string& rel, const std::string& text) {
        fs::create_directories(fs::path(root + rel).parent_path());
        std::ofstream(root + rel) << text;
    }
    // A tty in the fake tree: its node under /dev and its sysfs entry. An
    // empty driver leaves the entry without one.
    Pty& Tty(const std::string& name, const std::string& driver, const char* type) {
        Pty& p = NewPty();
        fs::create_directories(root + "/dev");
        fs::create_symlink(p.slave, root + "/dev/" + name);
        const std::string sys = "/sys/class/tty/" + name;
        fs::create_directories(root + sys + "/device");
        if (!driver.empty()) fs::create_directories(root + sys + "/device/driver");
        if (type != nullptr) Write(sys + "/type", std::string(type) + "\n");
        Write(sys + "/dev",
              std::to_string(major(p.st.st_rdev)) + ":" + std::to_string(minor(p.st.st_rdev)) + "\n");
        return p;
    }
    std::vector<std::string> List() {
        std::vector<char> slots(255 * 7 + 1, 'x');
        const int n = ChkSerial(slots.data());
        std::vector<std::string> names;
        for (int i = 0; i < n; ++i) names.emplace_back(slots.data() + 7 * i);
        return names;
    }

    std::string root;
    std::vector<Pty> ptys;
    std::string savedEnv;
    bool hadEnv = false;
};

TEST_F(FakeTree, ListsRealPortsOnlyAndOpensNone) {
    Tty("ttyS0", "serial8250", "4");                     // the console
    Tty("ttyS1", "serial8250", "0");                     // an 8250 slot without a UART
    const Pty locked = Tty("ttyS2", "serial8250", "4");  // a copy: the list grows
    Tty("ttyS3", "serial8250", "4");
    Tty("ttyUSB0", "ftdi_sio", nullptr);  // a USB adapter
    Tty("ttyUSB1", "", nullptr);          // no driver behind it
    Tty("ttyAMA0", "uart-pl011", "2");    // the console by console/active
    Tty("ttyACM0", "cdc_acm", nullptr);   // held by a living process's lock file
    Tty("ttyACM1", "cdc_acm", nullptr);   // a stale lock file
    Write("/run/lock/LCK..ttyACM0", "     " + std::to_string(::getpid()) + "\n");
    Write("/var/lock/LCK..ttyACM1", "  999999999\n");
    Write("/proc/consoles", "ttyS0                -W- (EC p a)    4:64\n");
    Write("/sys/class/tty/console/active", "tty0 ttyAMA0\n");
    char lock[160];
    std::snprintf(lock, sizeof lock, "1: FLOCK  ADVISORY  WRITE 4242 %02x:%02x:%lu 0 EOF\n",
                  major(locked.st.st_dev), minor(locked.st.st_dev),
                  static_cast<unsigned long>(locked.st.st_ino));
    Write("/proc/locks", std::string("2: POSIX  ADVISORY  WRITE 77 00:1a:999 0 EOF\n") + lock);
    // A stable name of the adapter, and one of a device that is gone.
    fs::create_directories(root + "/dev/serial/by-id");
    fs::create_symlink("../../ttyUSB0", root + "/dev/serial/by-id/usb-Fake_Adapter_0001-if00-port0");
    Write("/etc/devcmd/ports",
          "# stable names\n"
          "COM200 /dev/serial/by-id/usb-Fake_Adapter_0001-if00-port0\n"
          "COM201 /dev/serial/by-id/usb-Gone-if00-port0\n");

    const int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watcher, 0);
    for (const Pty& p : ptys)
        ASSERT_GE(::inotify_add_watch(watcher, p.slave.c_str(), IN_OPEN | IN_ACCESS | IN_MODIFY | IN_ATTRIB),
                  0);

    EXPECT_EQ(List(), (std::vector<std::string>{"COM4", "COM33", "COM66", "COM200"}));

    char events[4096];
    EXPECT_LT(::read(watcher, events, sizeof events), 0) << "ChkSerial opened or touched a device";
    // The watch does see an open.
    const int fd = ::open(ptys[3].slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_GT(::read(watcher, events, sizeof events), 0);
    ::close(watcher);
}

TEST_F(FakeTree, EmptyTreeListsNothingAndWritesNothing) {
    std::vector<char> slots(255 * 7, 'x');
    EXPECT_EQ(ChkSerial(slots.data()), 0);
    EXPECT_EQ(std::string(slots.begin(), slots.end()), std::string(slots.size(), 'x'));
}

// A node that is no character device (a regular file named like a port)
// and a sysfs number that is not the node's are no ports.
TEST_F(FakeTree, NodeMustBeTheDeviceSysfsNames) {
    Tty("ttyS0", "serial8250", "4");
    Write("/sys/class/tty/ttyS0/dev", "4:64\n");  // not the node's number
    Write("/dev/ttyS1", "");
    fs::create_directories(root + "/sys/class/tty/ttyS1/device/driver");
    EXPECT_TRUE(List().empty());
}

}  // namespace
