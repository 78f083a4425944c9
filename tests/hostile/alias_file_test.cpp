// Alias files that are not plain files: a FIFO, a terminal, a device, a
// directory, a file over the size bound. None of them may hang or break a
// port's opening or the survey of ports; each counts as no alias file at all,
// so COM200 (which has no entry in the fixed table) names no port. A plain
// file beside them shows that the alias would otherwise have served.
//
// A call that does not end within its bound fails the test; the file is then
// made to end (its writer closes, the terminal hangs up), so that the blocked
// read returns and the test finishes.
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/state.h"
#include "devcmd.h"
#include "serial/aliases.h"
#include "serial/posix/backend.h"
#include "tests/support/emulation.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Runs `call` on a thread of its own; a call still running after limitMs is
// a failure, and `unblock` is then called until the call ends.
template <class Call>
void RunBounded(int64_t limitMs, Call call, const std::function<void()>& unblock) {
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    std::thread worker([&] {
        call();
        done = true;
    });
    while (!done && MsSince(start) < limitMs) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!done) {
        ADD_FAILURE() << "still blocked after " << limitMs << " ms";
        while (!done) {
            unblock();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    worker.join();
}

class HostileAliasFile : public testing::Test {
  protected:
    void SetUp() override {
        DEVCMD_SKIP_WITHOUT_TERMIOS2();
        char tmpl[] = "/tmp/devcmd-hostile-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        fs::create_directories(root + "/etc/devcmd");
        if (const char* e = std::getenv(devcmd::serial::kAliasFileEnv)) savedEnv = e, hadEnv = true;
        // The system's file is looked for under the test's root.
        devcmd::serial::posix::SetTreeRootForTest(root.c_str());
        char name[64] = {};
        ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
        target = name;
    }
    void TearDown() override {
        devcmd::serial::posix::SetTreeRootForTest(nullptr);
        if (hadEnv) {
            ::setenv(devcmd::serial::kAliasFileEnv, savedEnv.c_str(), 1);
        } else {
            ::unsetenv(devcmd::serial::kAliasFileEnv);
        }
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
        std::error_code ec;
        fs::remove_all(root, ec);
    }

  public:
    std::string root, savedEnv, target;
    bool hadEnv = false;
    int master = -1, slave = -1;
};

// What stands where an alias file is looked for, and how the test makes a
// read of it end should the library be blocked in one.
struct Hostile {
    const char* name;
    bool servesAlias;  // the alias in it is used
    // Puts the thing at `path`; returns what ends a blocked read of it.
    std::function<std::function<void()>(HostileAliasFile&, const std::string& path)> make;
};

const Hostile kFiles[] = {
    {"a FIFO that nobody writes to", false,
     [](HostileAliasFile&, const std::string& path) -> std::function<void()> {
         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
         // A writer that comes and goes: a blocked open returns, and the
         // read finds the end.
         return [path] {
             const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
             if (fd >= 0) ::close(fd);
         };
     }},
    {"a FIFO whose writer never writes", false,
     [](HostileAliasFile&, const std::string& path) -> std::function<void()> {
         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
         auto writer = std::make_shared<int>(::open(path.c_str(), O_RDWR | O_NONBLOCK));
         return [writer, path] {
             if (*writer >= 0) ::close(*writer);
             *writer = -1;
             const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
             if (fd >= 0) ::close(fd);
         };
     }},
    {"a terminal that never sends", false,
     [](HostileAliasFile& t, const std::string& path) -> std::function<void()> {
         fs::create_symlink(t.target, path);
         return [&t] {
             if (t.master >= 0) ::close(t.master);
             t.master = -1;
         };
     }},
    {"a device without end", false,
     [](HostileAliasFile&, const std::string& path) -> std::function<void()> {
         fs::create_symlink("/dev/zero", path);
         return [] {};
     }},
    {"a directory", false,
     [](HostileAliasFile&, const std::string& path) -> std::function<void()> {
         fs::create_directory(path);
         return [] {};
     }},
    {"a plain file over the size bound", false,
     [](HostileAliasFile& t, const std::string& path) -> std::function<void()> {
         std::ofstream out(path);
         out << "COM200 " << t.target << "\n";
         out << std::string(4 << 20, '#') << "\n";
         return [] {};
     }},
    {"a plain file", true,
     [](HostileAliasFile& t, const std::string& path) -> std::function<void()> {
         std::ofstream(path) << "COM200 " << t.target << "\n";
         return [] {};
     }},
};

TEST_F(HostileAliasFile, OnlyAPlainFileWithinTheBoundIsRead) {
    for (const bool system : {false, true}) {
        for (const Hostile& h : kFiles) {
            SCOPED_TRACE(std::string(h.name) + (system ? " as the system's file" : " as $DEVCMD_PORTS"));
            const std::string path = system ? root + "/etc/devcmd/ports" : root + "/env-ports";
            std::error_code ec;
            fs::remove_all(path, ec);
            if (system) {
                ::unsetenv(devcmd::serial::kAliasFileEnv);
            } else {
                ::setenv(devcmd::serial::kAliasFileEnv, path.c_str(), 1);
            }
            const std::function<void()> unblock = h.make(*this, path);

            void* port = nullptr;
            devcmd::ErrCode = 0;
            RunBounded(
                2000, [&] { port = UART_Init("COM200"); }, unblock);
            EXPECT_EQ(port != nullptr, h.servesAlias) << GetErr();
            if (port != nullptr) {
                EXPECT_EQ(UART_Close(port), 1);
            } else {
                EXPECT_EQ(devcmd::ErrCode, 90021);
                EXPECT_STREQ(GetErr(), "COM200 is not Available\n");
            }
            // The survey of all ports reads the files too.
            char list[255 * 7];
            RunBounded(
                2000, [&] { ChkSerial(list); }, unblock);

            // What the row holds open goes (the terminal row hangs its line up).
            unblock();
            fs::remove_all(path, ec);
            if (master < 0) {
                // A new line for the rows after it.
                ::close(slave);
                char name[64] = {};
                ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
                target = name;
            }
        }
    }
}

}  // namespace
