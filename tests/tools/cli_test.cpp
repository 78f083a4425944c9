// The devcmd program driven from outside, against the simulator program:
// exit statuses, the JSON documents, the library's messages on standard
// error, and Ctrl-C.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "tests/support/emulation.h"
#include "tests/support/tool_process.h"

namespace devcmd::tooltest {
namespace {

using tool::Json;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitLocal = 3;
constexpr int kExitCancelled = 130;

std::string Describe(const ToolRun& r) {
    return "status " + std::to_string(r.status) + (r.timedOut ? " (timed out)" : "") + "\n--- stdout\n" +
           r.out + "\n--- stderr\n" + r.err;
}

class ToolCli : public ::testing::Test {
  protected:
    void StartSim(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--udp",    "127.0.0.1:0", "--serial", "--store",
                                         dir.Path(), "--for",       "120"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string why;
        ASSERT_TRUE(sim.Start(args, &why)) << why;
    }
    std::vector<std::string> Udp() const { return {"--udp", sim.UdpTarget()}; }
    std::vector<std::string> Serial() const { return {"--serial", sim.SerialPort()}; }
    static std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    TempDir dir;
    SimProcess sim;
};

TEST_F(ToolCli, CommandOverEachCarrierAndRelayed) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();  // the tool opens serial ports
    StartSim();
    struct Case {
        const char* name;
        bool serial;
        bool relayed;
    };
    for (const Case c : {Case{"udp", false, false}, Case{"serial", true, false},
                         Case{"udp relayed", false, true}, Case{"serial relayed", true, true}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--json", "cmd", "--vcid", "0x1234", "--data", "01 02 a2 a3"};
        args = Cat(args, c.serial ? Serial() : Udp());
        if (c.relayed) args = Cat(args, {"--remote", "0102030405060708"});
        const ToolRun r = RunTool(args);
        ASSERT_EQ(r.status, kExitOk) << Describe(r);
        const Json j = r.JsonOut();
        EXPECT_TRUE(j["ok"].AsBool()) << r.out;
        EXPECT_EQ(j["result"].AsInt(-1), 0);
        EXPECT_EQ(j["vcid"].AsInt(), 0x1234);
        // The simulator answers status 0 and the body it was sent.
        EXPECT_EQ(j["response"]["hex"].AsString(), "000102a2a3");
        EXPECT_EQ(j["response"]["length"].AsInt(), 5);
        EXPECT_TRUE(j["error"].IsNull());
        if (c.relayed) {
            EXPECT_EQ(j["remoteStatus"].AsInt(-1), 0);
        }
        EXPECT_TRUE(r.err.empty()) << r.err;
    }
    // Without --json: the answer as a hex dump.
    const ToolRun r = RunTool(Cat({"cmd", "--vcid", "4660", "--data", "41424344"}, Udp()));
    ASSERT_EQ(r.status, kExitOk) << Describe(r);
    EXPECT_NE(r.out.find("0000  00 41 42 43 44"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("|.ABCD|"), std::string::npos) << r.out;
}

TEST_F(ToolCli, BodyFromFiles) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();  // the tool opens serial ports
    StartSim();
    ASSERT_TRUE(WriteFile(dir.File("body.bin"), {0xde, 0xad, 0xbe, 0xef, 0x00}));
    ASSERT_TRUE(WriteFile(dir.File("body.hex"), {'0', 'a', ' ', '0', 'b', '\n', '0', 'c', '0', 'd'}));
    ToolRun r = RunTool(Cat({"--json", "cmd", "--vcid", "1", "--data-file", dir.File("body.bin")}, Udp()));
    ASSERT_EQ(r.status, kExitOk) << Describe(r);
    EXPECT_EQ(r.JsonOut()["response"]["hex"].AsString(), "00deadbeef00");
    r = RunTool(Cat({"--json", "cmd", "--vcid", "1", "--hex-file", dir.File("body.hex")}, Serial()));
    ASSERT_EQ(r.status, kExitOk) << Describe(r);
    EXPECT_EQ(r.JsonOut()["response"]["hex"].AsString(), "000a0b0c0d");
}

// A file option that names no file is the command line's fault (exit 2); a
// file that is there but cannot be read is a local failure (exit 3). Never a
// crash, and nothing is sent.
TEST_F(ToolCli, FilesThatCannotBeRead) {
    StartSim();
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const std::string missing = dir.File("missing.bin");
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = dir.File("huge.bin");
    ASSERT_TRUE(WriteFile(huge, {}));
    ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 31), 0);
    const std::vector<Case> cases = {
        {{"cmd", "--vcid", "1", "--data-file", missing}, kExitUsage, "No such file or directory"},
        {{"cmd", "--vcid", "1", "--data-file", dir.Path()}, kExitUsage, "is a directory"},
        {{"cmd", "--vcid", "1", "--hex-file", dir.Path()}, kExitUsage, "is a directory"},
        {{"cmd", "--vcid", "1", "--data", "01020304", "--mac-file", dir.Path()},
         kExitUsage,
         "is a directory"},
        {{"cmd", "--vcid", "1", "--data", "01020304", "--mac-file", missing}, kExitUsage, "No such file"},
        {{"firmup", dir.Path(), "--vcid", "0xcd20"}, kExitUsage, "is a directory"},
        {{"firmup", missing, "--vcid", "0xcd20"}, kExitUsage, "No such file"},
        // There, but every read fails.
        {{"cmd", "--vcid", "1", "--data-file", "/proc/self/mem"}, kExitLocal, "cannot read"},
        // An image is bounded before it is read: what is no regular file is
        // refused without a read (a FIFO without a writer, too, which an
        // open would wait for), and so is a file larger than an upload can
        // say (a sparse one here, 2 GiB).
        {{"firmup", "/dev/zero", "--vcid", "0xcd20"}, kExitLocal, "is not a regular file"},
        {{"firmup", "/dev/null", "--vcid", "0xcd20"}, kExitLocal, "is not a regular file"},
        {{"firmup", fifo, "--vcid", "0xcd20"}, kExitLocal, "is not a regular file"},
        {{"firmup", huge, "--vcid", "0xcd20"}, kExitUsage, "larger than an upload can say"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[3]);
        const ToolRun r = RunTool(Cat(c.args, Udp()));
        EXPECT_EQ(r.status, c.status) << Describe(r);
        EXPECT_EQ(r.signal, 0) << Describe(r);
        EXPECT_EQ(r.err.rfind("devcmd: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    sim.Stop();
    EXPECT_EQ((*sim.Event("stopped"))["udpCommands"].AsInt(-1), 0);
}

// The library's failures come back as exit status 1, with the code and the
// library's own message in the JSON and on standard error.
TEST_F(ToolCli, LibraryFailuresAreNeverSuccess) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();  // the tool opens serial ports
    StartSim({"--relay-again", "5"});
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int64_t code;
        std::string message;
    };
    // (A body of the wrong length is the command line's mistake:
    // EveryUsageErrorIsExit2AndSendsNothing.)
    const std::vector<Case> cases = {
        {"a device file that is no serial port",
         {"cmd", "--vcid", "1", "--data", "01020304", "--serial", "null"},
         90021,
         "null is not Available\n"},
        {"relay stays busy",
         Cat({"cmd", "--vcid", "1", "--data", "01020304", "--remote", "0102030405060708"}, Udp()), 90072,
         "RemoteCmd Error, 0x12"},
        {"response larger than the buffer",
         Cat({"cmd", "--vcid", "1", "--data", "01020304", "--resp-size", "20"}, Udp()), 90048, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--json"};
        args = Cat(args, c.args);
        const ToolRun r = RunTool(args);
        ASSERT_EQ(r.status, kExitFailed) << Describe(r);
        const Json j = r.JsonOut();
        EXPECT_FALSE(j["ok"].AsBool(true)) << r.out;
        EXPECT_EQ(j["result"].AsInt(), c.code) << r.out;
        EXPECT_EQ(j["error"]["code"].AsInt(), c.code) << r.out;
        if (!c.message.empty()) {
            EXPECT_EQ(j["error"]["message"].AsString(), c.message) << r.out;
        }
        EXPECT_NE(r.err.find("(code " + std::to_string(c.code) + ")"), std::string::npos) << r.err;
        EXPECT_TRUE(j["response"].IsNull());
    }
}

TEST_F(ToolCli, MisbehavingDevices) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();  // the tool opens serial ports
    StartSim({"--script", "silent:3", "--script", "bad-checksum", "--script", "cut"});
    // The UDP device and the serial device each follow the script on their own.
    ToolRun r = RunTool(Cat(
        {"--json", "cmd", "--vcid", "1", "--data", "01020304", "--retry", "2", "--timeout", "50"}, Udp()));
    ASSERT_EQ(r.status, kExitFailed) << Describe(r);
    EXPECT_EQ(r.JsonOut()["error"]["code"].AsInt(), 90017);
    EXPECT_EQ(r.JsonOut()["error"]["message"].AsString(), "No Response");
    // Serial: three silent commands, then a bad checksum as the last attempt's answer.
    r = RunTool(Cat({"--json", "cmd", "--vcid", "1", "--data", "01020304", "--retry", "3", "--timeout", "30"},
                    Serial()));
    ASSERT_EQ(r.status, kExitFailed) << Describe(r);
    EXPECT_EQ(r.JsonOut()["error"]["code"].AsInt(), 90015) << r.out;
    r = RunTool(
        Cat({"--json", "cmd", "--vcid", "1", "--data", "01020304", "--retry", "0", "--timeout", "100"},
            Serial()));
    ASSERT_EQ(r.status, kExitFailed) << Describe(r);
    EXPECT_EQ(r.JsonOut()["error"]["code"].AsInt(), 90016) << r.out;
    EXPECT_EQ(r.JsonOut()["error"]["message"].AsString(), "Timeout Period is not Enough");
    // The script is used up: the next command gets a sound answer.
    r = RunTool(Cat({"--json", "cmd", "--vcid", "1", "--data", "01020304"}, Serial()));
    EXPECT_EQ(r.status, kExitOk) << Describe(r);
}

TEST_F(ToolCli, UsageErrors) {
    // An image that is a regular file (a device such as /dev/null is no image).
    const std::string empty = dir.File("empty.bin");
    ASSERT_TRUE(WriteFile(empty, {}));
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"nosuch"},
        {"cmd", "--vcid", "1", "--data", "01020304"},  // no device
        {"cmd", "--vcid", "0x10000", "--data", "01020304", "--udp", "127.0.0.1:1"},
        {"cmd", "--vcid", "1", "--data", "0102030", "--udp", "127.0.0.1:1"},  // half a byte
        {"cmd", "--vcid", "1", "--udp", "127.0.0.1:1"},                       // no body
        {"cmd", "--vcid", "1", "--data", "01020304", "--udp", "127.0.0.1"},   // no port
        {"cmd", "--vcid", "1", "--data", "01020304", "--udp", "127.0.0.1:1", "--serial", "pts/1"},
        {"cmd", "--vcid", "1", "--data", "01020304", "--udp", "127.0.0.1:1", "--remote", "0102"},
        {"cmd", "--vcid", "1", "--data", "01020304", "--serial", "pts/1", "--mac", "02:00:00:00:00:01"},
        {"cmd", "--vcid", "1", "--data", "01020304", "--udp", "127.0.0.1:1", "--mac", "02:00:00:00:00"},
        {"cmd", "--vcid", "1", "--data", "01020304", "--serial", "a-very-long-port-name"},
        {"cmd", "--vcid", "1", "--data", "01020304", "--serial", "pts/1", "--parity", "MARK"},
        {"--access-id", "0x123456789", "ports"},
        {"arp", "set", "10.0.0.1", "zz:00:00:00:00:01"},
        {"arp", "set", "10.0.0.500", "02:00:00:00:00:01"},  // would become 255.255.255.255
        {"arp", "clear", "localhost"},
        {"firmup", "/dev/null"},  // no --vcid
        {"sim", "--script", "sideways"},
        {"sim", "--no-udp"},
        {"sim", "--store", "/proc/self/status"},  // a file, not a directory
        // Values the library would refuse only after the tool went to work.
        {"cmd", "--vcid", "1", "--data", "01020304", "--serial", "pts/1", "--bits", "9"},
        {"cmd", "--vcid", "1", "--data", "01020304", "--serial", "pts/1", "--baud", "-5"},
        {"cmd", "--vcid", "1", "--data", "01020304", "--serial", "pts/1", "--baud", "4000001"},
        {"cmd", "--vcid", "1", "--data", "01020304", "--udp", "127.0.0.1:1", "--retry", "-1"},
        {"cmd", "--vcid", "1", "--data", "01020304", "--udp", "127.0.0.1:1", "--timeout", "-5"},
        {"cmd", "--vcid", "1", "--data", "01020304", "--udp", "127.0.0.1:1", "--timeout", "0"},
        {"cmd", "--vcid", "1", "--data", "01020304", "--udp", "127.0.0.1:0"},
        {"cmd", "--vcid", "1", "--data", "01020304", "--udp", "127.0.0.1:1", "--local", "192.0.2.77"},
        {"cmd", "--vcid", "1", "--data", "01020304", "--serial", "nosuch"},  // no /dev/nosuch
        {"firmup", empty, "--vcid", "0xcd20", "--udp", "127.0.0.1:1", "--retry", "-1"},
        {"firmup", empty, "--vcid", "0xcd20", "--udp", "127.0.0.1:1", "--resp-size", "-1"},
    };
    for (const auto& args : cases) {
        std::string text;
        for (const auto& a : args) text += a + " ";
        SCOPED_TRACE(text);
        const ToolRun r = RunTool(args, 10000);
        EXPECT_EQ(r.status, kExitUsage) << Describe(r);
        EXPECT_EQ(r.err.rfind("devcmd: ", 0), 0u) << r.err;
    }
    for (const char* sub : {"ports", "addrs", "cmd", "arp", "firmup", "sim", "demo"}) {
        const ToolRun r = RunTool({sub, "--help"});
        EXPECT_EQ(r.status, kExitOk) << sub;
        EXPECT_NE(r.out.find("Usage"), std::string::npos) << sub;
        // The global options work after the subcommand, and its help says so.
        for (const char* global : {"--json", "--progress", "--access-id", "--trace", "--trace-hex"})
            EXPECT_NE(r.out.find(global), std::string::npos) << sub << " " << global;
        EXPECT_EQ(r.out.find("Run 'devcmd SUBCOMMAND --help'"), std::string::npos) << sub;
        EXPECT_NE(r.out.find("Exit status: 0 "), std::string::npos) << sub;
        EXPECT_NE(r.out.find("--verbose"), std::string::npos) << sub;
    }
    // The simulator names every event it prints, and ends otherwise.
    const ToolRun sim = RunTool({"sim", "--help"});
    for (const char* word : {"ready", "stored", "refused", "stopped", "0 stopped (Ctrl-C"})
        EXPECT_NE(sim.out.find(word), std::string::npos) << word;
}

// What a mistake is told: the fault itself, and what was probably meant.
TEST_F(ToolCli, UsageMessagesSayWhatIsWrong) {
    ASSERT_TRUE(WriteFile(dir.File("binary.hex"), {0x7f, 'E', 'L', 'F'}));
    const std::vector<std::string> udp = {"--udp", "127.0.0.1:1"};
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const std::vector<Case> cases = {
        {{"frobnicate"}, "devcmd: 'frobnicate' is not a subcommand"},
        {{"firmwre", "fw.bin"}, "did you mean 'firmup'?"},
        {{"arp", "sett", "10.0.0.1"}, "did you mean 'set'?"},
        {Cat({"cmd", "--udpp", "127.0.0.1:1"}, {}),
         "devcmd: cmd: unknown option --udpp; did you mean --udp?"},
        {Cat({"cmd", "--vcid", "1", "--dat", "01020304"}, udp), "did you mean --data?"},
        {Cat({"cmd", "--vcid", "1", "--data", "01020g04"}, udp), "unexpected character 'g' at offset 5"},
        {Cat({"cmd", "--vcid", "1", "--hex-file", dir.File("binary.hex")}, udp), "unexpected byte 0x7f"},
        {Cat({"cmd", "--vcid", "1", "--data", "01020304", "--retry", "x"}, udp),
         "devcmd: cmd: --retry x: not a number"},
        {{"cmd", "--vcid", "1", "--data", "01020304", "--udp", "127.0.0.1:1", "--serial", "pts/1"},
         "devcmd: cmd: --udp excludes --serial"},
        {{"cmd", "--vcid", "1", "--data", "01020304", "--serial", "nosuch"}, "'devcmd ports' lists"},
        {Cat({"cmd", "--vcid", "1", "--data", "01020304", "--bits", "9", "--serial", "pts/1"}, {}),
         "--bits 9: data bits are 7 or 8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        const ToolRun r = RunTool(c.args, 10000);
        EXPECT_EQ(r.status, kExitUsage) << Describe(r);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// The console (here /dev/console, which every machine has) is refused before
// anything is opened. The guest of the driver tier
// shows the same for a real UART that is the console (tests/drivers).
TEST_F(ToolCli, ConsoleIsRefused) {
    struct stat st {};
    if (stat("/dev/console", &st) != 0 || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "SKIPPED: no /dev/console";
    const ToolRun r = RunTool({"cmd", "--vcid", "1", "--data", "01020304", "--serial", "console"}, 10000);
    EXPECT_EQ(r.status, kExitUsage) << Describe(r);
    EXPECT_NE(r.err.find("serial port console (/dev/console) is the system console"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("/proc/consoles"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--console-ok"), std::string::npos) << r.err;
    // An upload's plan is refused the same way. (What --console-ok does is
    // shown in the driver tier's guest, whose console may take a frame.)
    ASSERT_TRUE(WriteFile(dir.File("fw.bin"), std::vector<uint8_t>(3000, 0x5a)));
    const std::vector<std::string> plan = {"firmup",  "--vcid",    "0xcd20",          "--serial",
                                           "console", "--dry-run", dir.File("fw.bin")};
    const ToolRun refused = RunTool(plan, 10000);
    EXPECT_EQ(refused.status, kExitUsage) << Describe(refused);
    EXPECT_NE(refused.err.find("is the system console"), std::string::npos) << refused.err;
}

// Everything the command line itself shows to be wrong ends with exit 2
// before anything is sent: the simulated devices count no command, and with
// --json standard output holds one error document saying what is wrong.
TEST_F(ToolCli, EveryUsageErrorIsExit2AndSendsNothing) {
    StartSim();
    ASSERT_TRUE(WriteFile(dir.File("two.bin"), {1, 2}));
    ASSERT_TRUE(WriteFile(dir.File("empty.bin"), {}));
    ASSERT_TRUE(WriteFile(dir.File("open-id"), {'0', 'x', '1', '2', '\n'}));
    ASSERT_EQ(chmod(dir.File("open-id").c_str(), 0644), 0);
    ASSERT_TRUE(WriteFile(dir.File("private-id"), {'7', '\n'}));
    ASSERT_EQ(chmod(dir.File("private-id").c_str(), 0600), 0);
    const std::vector<std::string> data = {"--vcid", "1", "--data", "01020304"};
    struct Case {
        std::vector<std::string> args;
        std::string says;
        std::vector<std::string> env = {};
        const char* never = nullptr;  // a text the message must not hold
    };
    const std::vector<Case> cases = {
        {Cat({"cmd", "--vcid", "1", "--data", "0102"}, Udp()),
         "--data: 2 bytes; a command body is 4 to 1440"},
        {Cat({"cmd", "--vcid", "1", "--data", "010203"}, Serial()), "3 bytes; a command body is 4 to 1440"},
        {Cat({"cmd", "--vcid", "1", "--data", std::string(1441 * 2, '0')}, Udp()), "1441 bytes"},
        {Cat({"cmd", "--vcid", "1", "--data", std::string(1393 * 2, '0'), "--remote", "0102030405060708"},
             Serial()),
         "1393 bytes; a command body is 4 to 1392 bytes when relayed"},
        {Cat({"cmd", "--vcid", "1", "--data-file", dir.File("two.bin")}, Udp()), "two.bin: 2 bytes"},
        {Cat({"firmup", dir.File("empty.bin"), "--vcid", "0xcd20"}, Udp()), "the image is empty"},
        {Cat({"cmd", "--serial", "COM256"}, data), "COM ports are COM1 to COM255"},
        {Cat({"cmd", "--serial", "COM0"}, data), "COM ports are COM1 to COM255"},
        {Cat({"cmd", "--serial", "/dev/pts"}, data), "'/dev/pts' is a directory, not a serial device"},
        {Cat({"cmd", "--serial", "pts"}, data), "'pts' is /dev/pts, a directory"},
        {Cat({"cmd", "--serial", "/dev/serial/by-id/nothing"}, data),
         "no serial port /dev/serial/by-id/nothing",
         {},
         "COM255"},
        {{"demo", "--keep", dir.File("two.bin")}, "--keep " + dir.File("two.bin") + " is not a directory"},
        {Cat(Cat({"cmd", "--timeout", "99999999999"}, data), Udp()), "1 to 2147483647 ms", {}, "convert"},
        {Cat(Cat({"cmd", "--retry", "99999999999"}, data), Udp()), "--retry 99999999999"},
        {Cat(Cat({"cmd", "--timeout", "1e3"}, data), Udp()), "--timeout 1e3: not a number", {}, "convert"},
        {Cat(Cat({"cmd", "--baud", "9600"}, data), Udp()), "--baud sets the line of a serial port"},
        {Cat(Cat({"firmup", dir.File("two.bin"), "--vcid", "0xcd20", "--parity", "EVEN"}, {}), Udp()),
         "--parity sets the line"},
        {Cat(Cat({"--access-id-file", dir.File("open-id"), "cmd"}, data), Udp()),
         "other users may read it (mode 0644); run chmod 600"},
        {Cat(Cat({"--access-id-file", dir.Path(), "cmd"}, data), Udp()), "not a regular file"},
        {Cat(Cat({"--access-id-file", dir.File("missing"), "cmd"}, data), Udp()), "No such file"},
        {Cat(Cat({"--access-id-file", dir.File("private-id"), "--access-id", "7", "cmd"}, data), Udp()),
         "give the Access ID once"},
        {Cat(Cat({"cmd"}, data), Udp()),
         "DEVCMD_ACCESS_ID: not an Access ID",
         {"DEVCMD_ACCESS_ID=0x5a17c0dg"},
         "5a17c0dg"},
        {{"frobnicate"}, "'frobnicate' is not a subcommand"},
        {Cat(Cat({"cmd", "--udpp", "127.0.0.1:1"}, data), {}), "unknown option --udpp"},
    };
    // And the mistakes that every build of the tool refuses alike, in the
    // table that devcmd.exe's tests under Wine read too.
    std::vector<Case> all = cases;
    std::deque<std::string> nevers;  // Case::never points into it
    std::ifstream shared(DEVCMD_SHARED_USAGE_ERRORS);
    const std::string sharedText((std::istreambuf_iterator<char>(shared)), std::istreambuf_iterator<char>());
    const std::optional<Json> table = Json::Parse(sharedText);
    ASSERT_TRUE(table.has_value()) << DEVCMD_SHARED_USAGE_ERRORS;
    const Json& shared_cases = (*table)["cases"];
    ASSERT_GT(shared_cases.Size(), 0u);
    const auto expand = [&](std::string text) {
        const std::pair<const char*, std::string> names[] = {{"{two}", dir.File("two.bin")},
                                                             {"{empty}", dir.File("empty.bin")},
                                                             {"{dir}", dir.Path()},
                                                             {"{missing}", dir.File("missing")}};
        for (const auto& [name, value] : names) {
            for (size_t at; (at = text.find(name)) != std::string::npos;)
                text.replace(at, std::strlen(name), value);
        }
        if (text.rfind("{zeros:", 0) == 0) text = std::string(2 * std::stoul(text.substr(7)), '0');
        return text;
    };
    for (size_t i = 0; i < shared_cases.Size(); ++i) {
        const Json& row = shared_cases[i];
        Case c;
        for (size_t k = 0; k < row["args"].Size(); ++k) {
            const std::string arg = row["args"][k].AsString();
            if (arg == "@UDP") {
                c.args = Cat(c.args, Udp());
            } else if (arg == "@SERIAL") {
                c.args = Cat(c.args, Serial());
            } else if (arg == "@DATA") {
                c.args = Cat(c.args, data);
            } else {
                c.args.push_back(expand(arg));
            }
        }
        c.says = row["says"].AsString();
        // The one variable the table sets.
        if (const Json* env = row.Find("env"); env != nullptr && env->Find("DEVCMD_ACCESS_ID") != nullptr)
            c.env.push_back("DEVCMD_ACCESS_ID=" + (*env)["DEVCMD_ACCESS_ID"].AsString());
        if (const Json* never = row.Find("never")) {
            nevers.push_back(never->AsString());
            c.never = nevers.back().c_str();
        }
        all.push_back(std::move(c));
    }
    for (const Case& c : all) {
        std::string text;
        for (const auto& a : c.args) text += (a.size() > 40 ? a.substr(0, 40) + "..." : a) + " ";
        SCOPED_TRACE(text);
        RunExtras extras;
        extras.env = c.env;
        const ToolRun r = RunTool(Cat({"--json"}, c.args), extras, 10000);
        EXPECT_EQ(r.status, kExitUsage) << Describe(r);
        EXPECT_EQ(r.err.rfind("devcmd: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        if (c.never != nullptr) {
            EXPECT_EQ(r.err.find(c.never), std::string::npos) << r.err;
        }
        const Json j = r.JsonOut();
        EXPECT_FALSE(j["ok"].AsBool(true)) << r.out;
        EXPECT_TRUE(j["usage"].AsBool()) << r.out;
        EXPECT_NE(j["error"]["message"].AsString().find(c.says), std::string::npos) << r.out;
    }
    sim.Stop();
    const Json* stopped = sim.Event("stopped");
    ASSERT_NE(stopped, nullptr);
    EXPECT_EQ((*stopped)["udpCommands"].AsInt(-1), 0) << stopped->Dump();
    EXPECT_EQ((*stopped)["serialCommands"].AsInt(-1), 0) << stopped->Dump();
}

// The Access ID from a file only its owner reads, or from the environment,
// reaches every frame and never the process list; a file or the command
// line goes before the environment.
TEST_F(ToolCli, AccessIdFromAFileOrTheEnvironmentStaysOutOfTheProcessList) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();  // the tool opens serial ports
    // The first chunk of the upload is answered late, so that the tool is
    // still running when its command line is read.
    StartSim({"--delay-chunk", "0=1500"});
    const std::string idFile = dir.File("access-id");
    ASSERT_TRUE(WriteFile(idFile, {'0', 'x', '5', 'a', '1', '7', 'c', '0', 'd', 'e', '\n'}));
    ASSERT_EQ(chmod(idFile.c_str(), 0600), 0);
    ASSERT_TRUE(WriteFile(dir.File("fw.bin"), MakeImage(3000, 5)));

    std::string cmdline;
    RunExtras extras;
    extras.env = {"DEVCMD_ACCESS_ID=0x11111111"};  // the file goes first
    extras.probeAfterMs = 600;
    extras.probe = [&](pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
        cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    ToolRun r = RunTool(
        Cat({"--access-id-file", idFile, "firmup", dir.File("fw.bin"), "--vcid", "0xcd20"}, Udp()), extras);
    ASSERT_EQ(r.status, kExitOk) << Describe(r);
    ASSERT_NE(cmdline.find("firmup"), std::string::npos) << "read no command line of the running tool";
    for (const char* id : {"5a17c0de", "5A17C0DE", "1511506142"})
        EXPECT_EQ(cmdline.find(id), std::string::npos) << id;
    EXPECT_TRUE(r.err.empty()) << r.err;

    // The environment alone; the command line still works, with a warning.
    RunExtras env;
    env.env = {"DEVCMD_ACCESS_ID=0x22222222"};
    r = RunTool(Cat({"cmd", "--vcid", "1", "--data", "01020304"}, Serial()), env);
    ASSERT_EQ(r.status, kExitOk) << Describe(r);
    r = RunTool(Cat({"--access-id", "0x33333333", "cmd", "--vcid", "1", "--data", "01020304"}, Serial()),
                env);
    ASSERT_EQ(r.status, kExitOk) << Describe(r);
    EXPECT_NE(r.err.find("warning: --access-id on the command line can be read by every user"),
              std::string::npos)
        << r.err;

    sim.Stop();
    const Json* stopped = sim.Event("stopped");
    ASSERT_NE(stopped, nullptr);
    std::vector<std::string> ids;
    for (size_t i = 0; i < (*stopped)["accessIds"].Size(); ++i)
        ids.push_back((*stopped)["accessIds"][i].AsString());
    EXPECT_EQ(ids, (std::vector<std::string>{"0x22222222", "0x33333333", "0x5a17c0de"})) << stopped->Dump();
}

// One request to the control socket of `devcmd sim --control`, its answer
// ("" when none came within a second).
std::string AskControl(uint16_t port, const std::string& request) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    timeval tv{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    char buf[512];
    ssize_t n = -1;
    if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0)
        n = recv(fd, buf, sizeof buf, 0);
    close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// The modes for host programs that cannot hold the simulator in their own
// process: an echo line, and a control socket that scripts the devices and
// reports what they received.
TEST_F(ToolCli, SimServesHostProgramsThroughItsControlSocket) {
    StartSim({"--echo-line", "--control"});
    const uint16_t control = static_cast<uint16_t>(sim.Ready()["control"]["port"].AsInt());
    ASSERT_NE(control, 0) << sim.Ready().Dump(false);
    EXPECT_EQ(sim.Ready()["control"]["ip"].AsString(), "127.0.0.1");
    const std::string echoPath = sim.Ready()["echo"]["path"].AsString();
    ASSERT_EQ(echoPath.rfind("/dev/", 0), 0u) << sim.Ready().Dump(false);
    EXPECT_EQ(AskControl(control, "ping"), "pong");

    ToolRun r = RunTool(Cat({"--json", "cmd", "--vcid", "0x1234", "--data", "01020304"}, Udp()));
    ASSERT_EQ(r.status, kExitOk) << Describe(r);
    EXPECT_EQ(AskControl(control, "count udp"), "1");
    EXPECT_EQ(AskControl(control, "last udp"), "vcid=1234 access=00000000 len=4 body=01020304");
    r = RunTool(Cat({"--json", "cmd", "--vcid", "0x10", "--data", "0a0b0c0d", "--remote", "0102030405060708"},
                    Udp()));
    ASSERT_EQ(r.status, kExitOk) << Describe(r);
    EXPECT_EQ(AskControl(control, "last remote"), "vcid=0010 access=00000000 len=4 body=0a0b0c0d");

    // A scripted silence reaches the next command only.
    EXPECT_EQ(AskControl(control, "silent udp 1"), "ok");
    r = RunTool(Cat(
        {"--json", "cmd", "--vcid", "1", "--data", "00000000", "--retry", "0", "--timeout", "200"}, Udp()));
    EXPECT_EQ(r.status, kExitFailed) << Describe(r);
    r = RunTool(Cat({"--json", "cmd", "--vcid", "1", "--data", "00000000"}, Udp()));
    EXPECT_EQ(r.status, kExitOk) << Describe(r);

    // An empty sink for a VCID of the host's choosing takes the next upload.
    EXPECT_EQ(AskControl(control, "sink udp cd45"), "ok");
    EXPECT_EQ(AskControl(control, "image udp"),
              "size=0 crc=00000000 segments=0 complete=0 violations=0 chunks=0");
    EXPECT_EQ(AskControl(control, "reset"), "ok");
    EXPECT_EQ(AskControl(control, "count udp"), "0");
    EXPECT_EQ(AskControl(control, "image serial"), "error: no sink on serial");
    EXPECT_EQ(AskControl(control, "count nowhere"), "error: unknown request: count nowhere");

    // The echo line sends every byte back as it came.
    const int fd = open(echoPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << echoPath;
    const uint8_t out[] = {0xa2, 0x00, 0x55, 0xff};
    ASSERT_EQ(write(fd, out, sizeof out), static_cast<ssize_t>(sizeof out));
    std::vector<uint8_t> back;
    for (int i = 0; i < 40 && back.size() < sizeof out; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        uint8_t b[16];
        const ssize_t n = read(fd, b, sizeof b);
        if (n > 0) back.insert(back.end(), b, b + n);
    }
    close(fd);
    EXPECT_EQ(back, std::vector<uint8_t>(out, out + sizeof out));
    EXPECT_EQ(AskControl(control, "echoed"), "4");

    EXPECT_EQ(AskControl(control, "quit"), "bye");
    sim.Stop();
    EXPECT_EQ(sim.Status(), kExitOk);
    ASSERT_NE(sim.Event("stopped"), nullptr);
    EXPECT_EQ((*sim.Event("stopped"))["reason"].AsString(), "quit");
}

// Resident memory of a process, in KiB (-1 when it cannot be read).
long ResidentKiB(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (f == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    std::fclose(f);
    return kib;
}

// Under control the simulator keeps each device's latest records only: a
// flood of large commands leaves its memory where it was, while "count"
// still takes in every command and "last" shows the latest.
TEST_F(ToolCli, SimUnderControlStaysBoundedUnderAFlood) {
    StartSim({"--control"});
    const uint16_t control = static_cast<uint16_t>(sim.Ready()["control"]["port"].AsInt());
    ASSERT_NE(control, 0);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(sim.UdpPort());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    uint8_t frame[devcmd::kFrameHeaderLen + 1400] = {};
    const auto send = [&](uint32_t n) {
        std::memcpy(frame + devcmd::kFrameHeaderLen, &n, sizeof n);
        int32_t len = 1400;
        ASSERT_TRUE(devcmd::MakeCmdFrame(frame, &len, 0x1234));
        ASSERT_EQ(::send(fd, frame, static_cast<size_t>(len), 0), len);
    };
    // A warm-up past the record limit, then the flood: bursts small enough
    // for the socket's buffer, each waited for, so that the device takes all.
    const auto flood = [&](uint32_t from, uint32_t to) {
        for (uint32_t n = from; n < to;) {
            const uint32_t end = std::min(n + 64, to);
            for (; n < end; ++n) send(n);
            for (int i = 0; i < 200 && AskControl(control, "count udp") != std::to_string(n); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    flood(0, 2000);
    const long before = ResidentKiB(sim.Pid());
    ASSERT_GT(before, 0);
    flood(2000, 40000);
    const long after = ResidentKiB(sim.Pid());
    close(fd);
    const std::string count = AskControl(control, "count udp");
    EXPECT_GE(std::stoul(count), 36000u) << "the flood did not reach the device";
    EXPECT_EQ(AskControl(control, "kept udp"), "1000");
    EXPECT_EQ(AskControl(control, "last udp").rfind("vcid=1234 access=00000000 len=1400 body=", 0), 0u);
    // 38000 commands of 1.4 KiB: some 50 MiB if every one were kept. Under
    // AddressSanitizer freed memory is held back (its quarantine), so the
    // resident size tells nothing there; the records kept still do.
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(after - before, 16 * 1024)
        << "resident memory grew from " << before << " to " << after << " KiB";
#else
    (void)after;
#endif
    sim.Stop();
    ASSERT_NE(sim.Event("stopped"), nullptr);
    EXPECT_EQ((*sim.Event("stopped"))["udpCommands"].AsInt(-1), std::stol(count))
        << "the final count takes in the commands whose records went";
}

TEST_F(ToolCli, PortsAndAddresses) {
    ToolRun r = RunTool({"--json", "addrs"});
    ASSERT_EQ(r.status, kExitOk) << Describe(r);
    const Json j = r.JsonOut();
    bool loopback = false;
    for (size_t i = 0; i < j["addrs"].Size(); ++i)
        loopback = loopback || j["addrs"][i].AsString() == "127.0.0.1";
    EXPECT_TRUE(loopback) << r.out;
    EXPECT_EQ(j["count"].AsInt(), static_cast<int64_t>(j["addrs"].Size()));
    r = RunTool({"--json", "ports"});
    ASSERT_EQ(r.status, kExitOk) << Describe(r);
    const Json p = r.JsonOut();
    EXPECT_EQ(p["count"].AsInt(-1), static_cast<int64_t>(p["ports"].Size()));
    for (size_t i = 0; i < p["ports"].Size(); ++i) {
        EXPECT_EQ(p["ports"][i]["name"].AsString().rfind("COM", 0), 0u) << r.out;
        EXPECT_EQ(p["ports"][i]["device"].AsString().rfind("/dev/", 0), 0u) << r.out;
    }
}

TEST_F(ToolCli, AFixedLocalPortForAnUploadIsWarnedOf) {
    // With a fixed local port a late answer to one chunk can be taken for
    // the next chunk's: the tool says so on standard error, and the outcome
    // and exit status stay the upload's. A port left out, and a single
    // command, give no warning.
    StartSim();
    ASSERT_TRUE(WriteFile(dir.File("fw.bin"), MakeImage(3000, 5)));
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len), 0);
    close(probe);
    const std::string port = std::to_string(ntohs(a.sin_port));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        bool warned;
    };
    for (const Case& c :
         {Case{"upload, fixed port",
               {"firmup", dir.File("fw.bin"), "--vcid", "0xcd20", "--local", "127.0.0.1:" + port},
               true},
          Case{"upload, no port",
               {"firmup", dir.File("fw.bin"), "--vcid", "0xcd20", "--local", "127.0.0.1"},
               false},
          Case{"command, fixed port",
               {"cmd", "--vcid", "1", "--data", "01020304", "--local", "127.0.0.1:" + port},
               false}}) {
        SCOPED_TRACE(c.name);
        const ToolRun r = RunTool(Cat(c.args, Udp()));
        EXPECT_EQ(r.status, kExitOk) << Describe(r);
        EXPECT_EQ(
            r.err.find("warning: --local names port " + port +
                       ": a late answer to one chunk can be taken for the next chunk's") != std::string::npos,
            c.warned)
            << r.err;
        if (!c.warned) {
            EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
        }
    }
}

// A stable name: COM40 is an alias, in the file that DEVCMD_PORTS names, of
// a /dev/serial/by-id-like symbolic link to the simulator's pseudo-terminal;
// `cmd` reaches the device through it, `ports` lists it, and that path
// itself, too long for the port field, is taken as well.
TEST_F(ToolCli, AliasNamesAStablePath) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();  // the tool opens serial ports
    StartSim();
    char tmpl[] = "/dev/shm/devcmd-alias-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string base = tmpl;
    const std::string byId = base + "/serial/by-id";
    ASSERT_EQ(::mkdir((base + "/serial").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(byId.c_str(), 0700), 0);
    const std::string stablePath = byId + "/usb-Simulated_Device_0001-if00-port0";
    ASSERT_EQ(::symlink(("/dev/" + sim.SerialPort()).c_str(), stablePath.c_str()), 0);
    const std::string file = dir.Path() + "/ports";
    {
        std::FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "# the simulator\nCOM40 %s\nCOM4O /dev/ttyS0\n", stablePath.c_str());
        std::fclose(f);
    }
    ::setenv("DEVCMD_PORTS", file.c_str(), 1);
    const std::vector<std::string> cmd = {"--json", "cmd", "--vcid", "0x1234", "--data", "01020304"};
    ToolRun viaAlias = RunTool(Cat(cmd, {"--serial", "COM40"}));
    ToolRun ports = RunTool({"--json", "ports"});
    ::unsetenv("DEVCMD_PORTS");
    ToolRun viaPath = RunTool(Cat(cmd, {"--serial", stablePath}));
    ToolRun without = RunTool(Cat(cmd, {"--serial", "COM40", "--retry", "0", "--timeout", "50"}));
    ::unlink(stablePath.c_str());
    ::rmdir(byId.c_str());
    ::rmdir((base + "/serial").c_str());
    ::rmdir(base.c_str());

    EXPECT_EQ(viaAlias.status, kExitOk) << Describe(viaAlias);
    EXPECT_EQ(viaAlias.JsonOut()["response"]["hex"].AsString(), "0001020304") << viaAlias.out;
    EXPECT_EQ(viaPath.status, kExitOk) << Describe(viaPath);
    EXPECT_NE(without.status, kExitOk) << "without the file COM40 is the fixed table's ttyUSB7";

    ASSERT_EQ(ports.status, kExitOk) << Describe(ports);
    const Json p = ports.JsonOut();
    ASSERT_EQ(p["aliases"].Size(), 1u) << ports.out;
    EXPECT_EQ(p["aliases"][0]["name"].AsString(), "COM40");
    EXPECT_EQ(p["aliases"][0]["target"].AsString(), stablePath);
    EXPECT_EQ(p["aliases"][0]["device"].AsString(), "/dev/" + sim.SerialPort());
    EXPECT_TRUE(p["aliases"][0]["usable"].AsBool());
    ASSERT_EQ(p["ignored"].Size(), 1u) << ports.out;
    EXPECT_EQ(p["ignored"][0]["line"].AsInt(), 3);
}

TEST_F(ToolCli, FirmwareUploadsAreStoredByteForByte) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();  // the tool opens serial ports
    StartSim();
    const std::vector<uint8_t> image = MakeImage(0xD0000 + 3000, 7);
    ASSERT_TRUE(WriteFile(dir.File("fw.bin"), image));
    struct Case {
        const char* name;
        bool serial;
        bool relayed;
        std::string stored;
    };
    for (const Case& c :
         {Case{"udp", false, false, "udp-cd20-1.bin"}, Case{"serial", true, false, "serial-cd20-1.bin"},
          Case{"udp relayed", false, true, "remote-0102030405060708-cd20-1.bin"}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--json", "firmup", dir.File("fw.bin"), "--vcid", "0xcd20"};
        args = Cat(args, c.serial ? Serial() : Udp());
        if (c.relayed) args = Cat(args, {"--remote", "0102030405060708"});
        const ToolRun r = RunTool(args, 60000);
        ASSERT_EQ(r.status, kExitOk) << Describe(r);
        const Json j = r.JsonOut();
        EXPECT_TRUE(j["ok"].AsBool());
        EXPECT_EQ(j["plan"]["segments"].Size(), 2u);
        EXPECT_EQ(j["chunksAcked"].AsInt(), 832 + 3);
        EXPECT_EQ(j["bytesAcked"].AsInt(), static_cast<int64_t>(image.size()));
        EXPECT_EQ(j["response"]["hex"].AsString().substr(0, 2), "00");
        if (c.relayed) {
            EXPECT_EQ(j["remoteStatus"].AsInt(-1), 0);
        }
        // No progress bars when standard error is not a terminal.
        EXPECT_EQ(r.err.find('\r'), std::string::npos);
        // The simulator stores the upload once it is complete.
        std::optional<std::vector<uint8_t>> stored;
        for (int k = 0; k < 100 && !(stored = ReadFile(dir.File(c.stored))); ++k) usleep(50000);
        ASSERT_TRUE(stored) << dir.File(c.stored);
        EXPECT_TRUE(*stored == image);
    }
}

TEST_F(ToolCli, FirmwareRejectionsAndRefusals) {
    StartSim({"--reject-chunk", "5"});
    const std::vector<uint8_t> image = MakeImage(8 * 1024 + 100, 3);
    ASSERT_TRUE(WriteFile(dir.File("fw.bin"), image));
    ASSERT_TRUE(WriteFile(dir.File("empty.bin"), {}));
    ToolRun r = RunTool(Cat({"--json", "firmup", dir.File("fw.bin"), "--vcid", "0xcd20"}, Udp()));
    ASSERT_EQ(r.status, kExitFailed) << Describe(r);
    EXPECT_EQ(r.JsonOut()["error"]["code"].AsInt(), 90062);
    EXPECT_EQ(r.JsonOut()["error"]["message"].AsString(), "Firm Size or SeqNum is Invalid");
    EXPECT_EQ(r.JsonOut()["chunksAcked"].AsInt(), 5);
    EXPECT_NE(r.err.find("Firm Size or SeqNum is Invalid (code 90062)"), std::string::npos) << r.err;

    // An image the library would refuse (90061, "Invalid Firmware Size, 0")
    // is the command line's mistake, never announced as being uploaded.
    r = RunTool(Cat({"--json", "firmup", dir.File("empty.bin"), "--vcid", "0xcd20"}, Serial()));
    ASSERT_EQ(r.status, kExitUsage) << Describe(r);
    EXPECT_TRUE(r.JsonOut()["usage"].AsBool()) << r.out;
    r = RunTool(Cat({"firmup", dir.File("empty.bin"), "--vcid", "0xcd20"}, Serial()));
    ASSERT_EQ(r.status, kExitUsage) << Describe(r);
    EXPECT_EQ(r.out.find("uploading"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("the image is empty"), std::string::npos) << r.err;

    // The simulator says which chunk it refused, and why.
    sim.Stop();
    const Json* refused = sim.Event("refused");
    ASSERT_NE(refused, nullptr);
    EXPECT_NE((*refused)["message"].AsString().find(
                  "chunk 5 (SeqNum 5) answered status 0x01: rejected as scripted"),
              std::string::npos)
        << refused->Dump();
}

// An upload stopped part-way leaves the simulated device in the middle of a
// segment; the tool says so, and the next upload begins afresh and is
// stored whole.
TEST_F(ToolCli, NewUploadAfterAnInterruptedOne) {
    StartSim({"--delay-chunk", "3=1000"});
    const std::vector<uint8_t> first = MakeImage(20 * 1024, 11);
    const std::vector<uint8_t> second = MakeImage(30 * 1024 + 5, 12);
    ASSERT_TRUE(WriteFile(dir.File("first.bin"), first));
    ASSERT_TRUE(WriteFile(dir.File("second.bin"), second));
    ToolRun r = RunTool(
        Cat({"firmup", dir.File("first.bin"), "--vcid", "0xcd20", "--timeout", "5000"}, Udp()), 30000, 300);
    ASSERT_EQ(r.status, kExitCancelled) << Describe(r);
    EXPECT_NE(r.err.find("cancelled after 3 of 20 chunks, in segment 1 of 1"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("left in the middle of that segment; run the same firmup again"), std::string::npos)
        << r.err;

    r = RunTool(Cat({"firmup", dir.File("second.bin"), "--vcid", "0xcd20"}, Udp()));
    ASSERT_EQ(r.status, kExitOk) << Describe(r);
    EXPECT_NE(r.out.find("Wrote 30,725 bytes in 1 segment, each accepted by the device"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("31 attempts, 0 resends"), std::string::npos) << r.out;
    std::optional<std::vector<uint8_t>> stored;
    // The second upload the device began.
    for (int k = 0; k < 100 && !(stored = ReadFile(dir.File("udp-cd20-2.bin"))); ++k) usleep(50000);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(*stored == second);
    sim.Stop();
    EXPECT_EQ(sim.Event("refused"), nullptr);
}

// --trace: a line per frame with its attempt; the final line and the JSON
// count attempts and resends; --trace-hex shows the bytes.
TEST_F(ToolCli, TraceShowsEveryFrame) {
    StartSim({"--script", "silent:2", "--relay-status", "0x05:10"});
    ToolRun r = RunTool(
        Cat({"--trace", "cmd", "--vcid", "0x42", "--data", "01020304", "--retry", "2", "--timeout", "50"},
            Udp()));
    ASSERT_EQ(r.status, kExitOk) << Describe(r);
    for (const char* line :
         {"-> udp       34 bytes  vcid 0x0042  attempt 1", "-> udp       34 bytes  vcid 0x0042  attempt 2",
          "-> udp       34 bytes  vcid 0x0042  attempt 3", "<- udp       35 bytes  vcid 0x0042  attempt 3"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << " in\n" << r.err;
    EXPECT_NE(r.out.find("3 attempts, 2 resends"), std::string::npos) << r.out;

    // -v is --trace, and -vv --trace-hex, as users of other tools expect.
    r = RunTool(Cat({"-v", "cmd", "--vcid", "0x42", "--data", "01020304"}, Udp()));
    ASSERT_EQ(r.status, kExitOk) << Describe(r);
    EXPECT_NE(r.err.find("-> udp       34 bytes  vcid 0x0042  attempt 1"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("aa ab"), std::string::npos) << r.err;
    r = RunTool(Cat({"cmd", "-vv", "--vcid", "0x42", "--data", "01020304"}, Udp()));
    ASSERT_EQ(r.status, kExitOk) << Describe(r);
    EXPECT_NE(r.err.find("aa aa aa aa aa aa  aa ab"), std::string::npos) << r.err;

    DEVCMD_SKIP_WITHOUT_TERMIOS2();  // the rest opens a serial port
    r = RunTool(
        Cat({"--json", "cmd", "--trace-hex", "--vcid", "0x42", "--data", "01020304", "--timeout", "100"},
            Serial()));
    ASSERT_EQ(r.status, kExitOk) << Describe(r);
    EXPECT_NE(r.err.find("0000  aa aa aa aa aa aa aa ab"), std::string::npos) << r.err;
    EXPECT_EQ(r.JsonOut()["attempts"].AsInt(), 3);  // the serial device's script runs on its own
    EXPECT_EQ(r.JsonOut()["resends"].AsInt(), 2);

    // A relay that refuses: its status is in the text output too.
    r = RunTool(Cat({"cmd", "--vcid", "1", "--data", "01020304", "--remote", "0102030405060708"}, Udp()));
    ASSERT_EQ(r.status, kExitFailed) << Describe(r);
    EXPECT_NE(r.err.find("relay status 0x05"), std::string::npos) << r.err;

    // Nothing listens: said in words, the library's message beside them.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    close(fd);
    const std::string closed = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    r = RunTool({"cmd", "--vcid", "1", "--data", "01020304", "--retry", "0", "--udp", closed});
    ASSERT_EQ(r.status, kExitFailed) << Describe(r);
    EXPECT_NE(r.err.find("connection refused: no device answers on " + closed +
                         "; library: Ether RX Recv Error, 111 (code 111), 1 attempt, 0 resends"),
              std::string::npos)
        << r.err;

    // A local port that another socket holds, told apart from a local
    // address the host does not have (refused before sending, exit 2).
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    a.sin_port = 0;
    len = sizeof a;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string held = std::to_string(ntohs(a.sin_port));
    r = RunTool(Cat(
        {"cmd", "--vcid", "1", "--data", "01020304", "--retry", "0", "--local", "127.0.0.1:" + held}, Udp()));
    close(holder);
    ASSERT_EQ(r.status, kExitFailed) << Describe(r);
    EXPECT_NE(r.err.find("the local port " + held + " on 127.0.0.1 is in use by another program"),
              std::string::npos)
        << r.err;
    // The target as shown names the local port it was given.
    EXPECT_NE(r.err.find("from 127.0.0.1:" + held + ":"), std::string::npos) << r.err;
    r = RunTool(Cat({"cmd", "--vcid", "1", "--data", "01020304", "--local", "192.0.2.77"}, Udp()));
    ASSERT_EQ(r.status, kExitUsage) << Describe(r);
    EXPECT_NE(r.err.find("192.0.2.77 is not an address of this host; 'devcmd addrs' lists them"),
              std::string::npos)
        << r.err;
}

TEST_F(ToolCli, LastChunkRejected) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();  // the tool opens serial ports
    StartSim({"--reject-last", "0"});
    ASSERT_TRUE(WriteFile(dir.File("fw.bin"), MakeImage(2500, 1)));
    const ToolRun r = RunTool(Cat({"--json", "firmup", dir.File("fw.bin"), "--vcid", "0xcd20"}, Serial()));
    ASSERT_EQ(r.status, kExitFailed) << Describe(r);
    EXPECT_EQ(r.JsonOut()["error"]["code"].AsInt(), 90062);
    EXPECT_EQ(r.JsonOut()["error"]["message"].AsString(), "Firm Size or SeqNum is invalid");
}

// The dry run shows what the upload would send and sends no firmware: with
// --rtt nothing at all, otherwise only the probes.
TEST_F(ToolCli, DryRunPlansWithoutSending) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();  // the tool opens serial ports
    StartSim();
    // A large image of a trailer class: its main length (0xE0000) at offset
    // 32, then a 512-byte trailer region split into two blocks of 256.
    std::vector<uint8_t> image = MakeImage(0xE0000 + 512, 9);
    image[0] = 0x01;
    const uint32_t h = 0xE0000 - 4;
    image[32] = static_cast<uint8_t>(h);
    image[33] = static_cast<uint8_t>(h >> 8);
    image[34] = static_cast<uint8_t>(h >> 16);
    ASSERT_TRUE(WriteFile(dir.File("fw.bin"), image));

    ToolRun r = RunTool(
        Cat({"--json", "firmup", dir.File("fw.bin"), "--vcid", "0x6030", "--dry-run", "--rtt", "2"}, Udp()));
    ASSERT_EQ(r.status, kExitOk) << Describe(r);
    Json j = r.JsonOut();
    const Json& plan = j["plan"];
    EXPECT_EQ(plan["mainLength"].AsInt(), 0xE0000);
    EXPECT_EQ(plan["trailerBlocks"][0].AsInt(), 256);
    EXPECT_EQ(plan["trailerBlocks"][1].AsInt(), 256);
    ASSERT_EQ(plan["segments"].Size(), 2u);
    EXPECT_EQ(plan["segments"][0]["number"].AsInt(), 1);
    EXPECT_EQ(plan["segments"][0]["headerType"].AsInt(), 2);
    EXPECT_EQ(plan["segments"][0]["size"].AsInt(), 0xD0000);
    EXPECT_EQ(plan["segments"][0]["chunks"].AsInt(), 833);  // 832 data chunks and the trailer chunk
    EXPECT_EQ(plan["segments"][1]["size"].AsInt(), 0x10000);
    EXPECT_EQ(plan["segments"][1]["chunks"].AsInt(), 65);
    EXPECT_EQ(plan["segments"][1]["lastChunkTimeoutFactor"].AsInt(), 4);
    EXPECT_EQ(plan["totalChunks"].AsInt(), 898);
    EXPECT_EQ(plan["segments"][0]["crc32"].AsString().size(), 10u);
    EXPECT_NEAR(j["estimate"]["totalSeconds"].AsDouble(), 898 * 2 / 1000.0, 1e-6);

    // Measured: only the probes reach the device.
    r = RunTool(
        Cat({"--json", "firmup", dir.File("fw.bin"), "--vcid", "0x6030", "--dry-run", "--probes", "3"},
            Serial()));
    ASSERT_EQ(r.status, kExitOk) << Describe(r);
    j = r.JsonOut();
    EXPECT_GT(j["estimate"]["chunkMs"].AsDouble(), 0);
    EXPECT_NE(j["estimate"]["basis"].AsString().find("median of 3 probes"), std::string::npos) << r.out;
    // A pseudo-terminal has no line rate: the probes alone make the estimate.
    EXPECT_NE(j["estimate"]["basis"].AsString().find("no line time added"), std::string::npos) << r.out;
    EXPECT_LT(j["estimate"]["chunkMs"].AsDouble(), 5.0) << r.out;
    // A single segment without a trailer has 8-byte headers: no number to show.
    ASSERT_TRUE(WriteFile(dir.File("small.bin"), MakeImage(100 * 1000, 4)));
    r = RunTool({"firmup", dir.File("small.bin"), "--vcid", "0xcd20", "--dry-run", "--rtt", "1"});
    ASSERT_EQ(r.status, kExitOk) << Describe(r);
    EXPECT_NE(r.out.find("segment 1: no number in its header, 100000 bytes"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("number -1"), std::string::npos) << r.out;
    // Without a device and without --rtt the plan comes alone.
    r = RunTool({"--json", "firmup", dir.File("fw.bin"), "--vcid", "0x6030", "--dry-run"});
    ASSERT_EQ(r.status, kExitOk) << Describe(r);
    EXPECT_TRUE(r.JsonOut()["estimate"].IsNull());

    sim.Stop();
    const Json* stopped = sim.Event("stopped");
    ASSERT_NE(stopped, nullptr);
    EXPECT_EQ((*stopped)["udpCommands"].AsInt(-1), 0);
    EXPECT_EQ((*stopped)["serialCommands"].AsInt(-1), 3);
    EXPECT_EQ((*stopped)["firmware"].Size(), 0u);
    EXPECT_EQ(sim.Status(), 0);
}

TEST_F(ToolCli, DryRunShowsARefusedImage) {
    ASSERT_TRUE(WriteFile(dir.File("empty.bin"), {}));
    const ToolRun r = RunTool({"--json", "firmup", dir.File("empty.bin"), "--vcid", "0xcd20", "--dry-run"});
    ASSERT_EQ(r.status, kExitUsage) << Describe(r);
    EXPECT_EQ(r.JsonOut()["plan"]["refused"]["code"].AsInt(), 90061);
    EXPECT_EQ(r.JsonOut()["error"]["message"].AsString(), "Invalid Firmware Size, 0");
}

// Ctrl-C cancels the running operation, waits for it and exits 130; the
// JSON says so. The devices hold back every answer long enough for the
// interrupt to land inside the operation.
TEST_F(ToolCli, CtrlCCancelsAndNeverExitsZero) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();  // the tool opens serial ports
    StartSim({"--script", "delay=4000:100"});
    ASSERT_TRUE(WriteFile(dir.File("fw.bin"), MakeImage(20 * 1024, 5)));
    for (bool serial : {false, true}) {
        SCOPED_TRACE(serial ? "serial" : "udp");
        const ToolRun r =
            RunTool(Cat({"--json", "firmup", dir.File("fw.bin"), "--vcid", "0xcd20", "--timeout", "10000"},
                        serial ? Serial() : Udp()),
                    30000, 1500);
        ASSERT_EQ(r.status, kExitCancelled) << Describe(r);
        const Json j = r.JsonOut();
        EXPECT_TRUE(j["cancelled"].AsBool());
        EXPECT_FALSE(j["ok"].AsBool(true));
        EXPECT_EQ(j["result"].AsInt(), 91001);
        EXPECT_NE(r.err.find("Operation cancelled (code 91001)"), std::string::npos) << r.err;
    }
    // A command waiting for its answer.
    const ToolRun r = RunTool(
        Cat({"--json", "cmd", "--vcid", "1", "--data", "01020304", "--timeout", "20000", "--retry", "0"},
            Udp()),
        30000, 1000);
    ASSERT_EQ(r.status, kExitCancelled) << Describe(r);
    EXPECT_EQ(r.JsonOut()["result"].AsInt(), 91001);
}

TEST_F(ToolCli, SimulatorStopsCleanlyAndReports) {
    DEVCMD_SKIP_WITHOUT_TERMIOS2();  // the tool opens serial ports
    StartSim();
    EXPECT_GT(sim.UdpPort(), 0);
    EXPECT_EQ(sim.SerialPort().rfind("pts/", 0), 0u) << sim.SerialPort();
    EXPECT_EQ(sim.Ready()["remotes"][0].AsString(), "0102030405060708");
    ToolRun r = RunTool(Cat({"cmd", "--vcid", "1", "--data", "01020304"}, Udp()));
    ASSERT_EQ(r.status, kExitOk) << Describe(r);
    // --access-id goes into every frame of the run, the relayed inner one too.
    r = RunTool(Cat({"--access-id", "0x12345678", "cmd", "--vcid", "1", "--data", "01020304", "--remote",
                     "0102030405060708"},
                    Serial()));
    ASSERT_EQ(r.status, kExitOk) << Describe(r);
    sim.Stop();
    EXPECT_EQ(sim.Status(), 0);
    const Json* stopped = sim.Event("stopped");
    ASSERT_NE(stopped, nullptr);
    EXPECT_EQ((*stopped)["udpCommands"].AsInt(), 1);
    EXPECT_EQ((*stopped)["serialCommands"].AsInt(), 1);
    EXPECT_EQ((*stopped)["remotes"][0]["commands"].AsInt(), 1);
    const Json& ids = (*stopped)["accessIds"];
    bool given = false;
    for (size_t i = 0; i < ids.Size(); ++i) given = given || ids[i].AsString() == "0x12345678";
    EXPECT_TRUE(given) << stopped->Dump();
    EXPECT_LE(ids.Size(), 2u) << stopped->Dump();  // the built-in one and the given one
    EXPECT_EQ((*stopped)["reason"].AsString(), "SIGTERM");
}

}  // namespace
}  // namespace devcmd::tooltest
