// COMn aliases: the file format, which source wins, and what a target must
// be for UART_Init to open it (a tty character device under /dev/, reached
// through any symbolic links but no loop).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "serial/aliases.h"
#include "serial/posix/backend.h"
#include "tests/support/serial_fixture.h"

namespace {

namespace fs = std::filesystem;
using devcmd::serial::AliasFile;
using devcmd::serial::AliasIssue;
using devcmd::serial::AliasLine;

// The text must fit in the fixed array f.text: memcpy takes its length from the string, and no
// terminator is copied, so len marks where the text ends.
AliasFile FileOf(const std::string& text) {
    AliasFile f;
    std::memcpy(f.text, text.data(), text.size());
    f.len = text.size();
    f.present = true;
    return f;
}

// The target is an owned string because the AliasFile that Lines parses is freed when Lines
// returns, while the results are compared after that.
struct Seen {
    int lineNo;
    int com;
    std::string target;
    AliasIssue issue;
};

std::vector<Seen> Lines(const std::string& text) {
    auto f = std::make_unique<AliasFile>(FileOf(text));
    std::vector<Seen> out;
    devcmd::serial::ForEachAliasLine(*f, [&](const AliasLine& l) {
        // A line without a target has a null pointer, which becomes an empty string here;
        // targetLen must be 0 in that case.
        out.push_back(
            {l.lineNo, l.com, std::string(l.target != nullptr ? l.target : "", l.targetLen), l.issue});
    });
    return out;
}

TEST(AliasFileFormat, LinesAndTheirIssues) {
    const std::string longTarget = "/dev/" + std::string(260, 'x');
    const std::vector<Seen> got = Lines(
        "# stable names\n"
        "\n"
        "COM40  /dev/serial/by-id/usb-FTDI_FT232R-if00-port0   # the bench adapter\n"
        "\tcom41\t/dev/ttyUSB10\r\n"
        "COM0 /dev/ttyS0\n"
        "COM256 /dev/ttyS0\n"
        "COM040 /dev/ttyS0\n"
        "COM42\n"
        "COM43 /dev/ttyS0 /dev/ttyS1\n"
        "COM44 ttyUSB0\n"
        "COM45 /dev/../etc/passwd\n"
        "COM46 " +
        longTarget +
        "\n"
        "COM40 /dev/ttyS3\n"
        "COM47 /dev/ttyS4");  // no line feed at the end
    const std::vector<Seen> want = {
        {3, 40, "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", AliasIssue::kNone},
        {4, 41, "/dev/ttyUSB10", AliasIssue::kNone},
        {5, 0, "/dev/ttyS0", AliasIssue::kBadName},
        {6, 0, "/dev/ttyS0", AliasIssue::kBadName},
        {7, 0, "/dev/ttyS0", AliasIssue::kBadName},
        {8, 42, "", AliasIssue::kFields},
        {9, 43, "/dev/ttyS0", AliasIssue::kFields},
        {10, 44, "ttyUSB0", AliasIssue::kBadTarget},
        {11, 45, "/dev/../etc/passwd", AliasIssue::kBadTarget},
        {12, 46, longTarget, AliasIssue::kTooLong},
        {13, 40, "/dev/ttyS3", AliasIssue::kDuplicate},
        {14, 47, "/dev/ttyS4", AliasIssue::kNone},
    };
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].lineNo);
        EXPECT_EQ(got[i].lineNo, want[i].lineNo);
        // The number is not compared for a bad name, nor the target for a wrong field count, so
        // those values in the table above are fillers.
        if (want[i].issue != AliasIssue::kBadName) {
            EXPECT_EQ(got[i].com, want[i].com);
        }
        if (want[i].issue != AliasIssue::kFields) {
            EXPECT_EQ(got[i].target, want[i].target);
        }
        EXPECT_EQ(static_cast<int>(got[i].issue), static_cast<int>(want[i].issue));
    }
}

// The files on disk, with the simulated device behind the targets.
class Aliases : public serialtest::SerialFixture {
  protected:
    void SetUp() override {
        SerialFixture::SetUp();
        // An alias target must lie under /dev/, and /dev/shm is a place there where a test can
        // make directories and links. mkdtemp writes the final name into the array, so devDir is
        // set after the call.
        char tmpl[] = "/dev/shm/devcmd-alias-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        devDir = tmpl;
        char rootTmpl[] = "/tmp/devcmd-root-XXXXXX";
        ASSERT_NE(::mkdtemp(rootTmpl), nullptr);
        root = rootTmpl;
        // hadEnv tells an unset variable from an empty one, so that TearDown can put back exactly
        // what was there.
        if (const char* e = std::getenv("DEVCMD_PORTS")) savedEnv = e, hadEnv = true;
        // The file itself is not created here: until a test calls Env, the variable names a
        // missing file.
        envFile = root + "/env-ports";
        ::setenv("DEVCMD_PORTS", envFile.c_str(), 1);
        // The system file is looked for under the test root.
        devcmd::serial::posix::SetTreeRootForTest(root.c_str());
        fs::create_directories(root + "/etc/devcmd");
        fs::create_directories(devDir + "/serial/by-id");
        byId = devDir + "/serial/by-id/usb-Simulated_0001-if00-port0";
        fs::create_symlink("/dev/" + port, byId);
        fdsAtStart = serialtest::OpenDescriptorCount();
    }
    // The process-wide settings are put back before the directories they point into go. remove_all
    // deletes symbolic links without following them, so the looping links and the link to the tty
    // are harmless, and with ec a failed removal does not throw.
    void TearDown() override {
        devcmd::serial::posix::SetTreeRootForTest(nullptr);
        if (hadEnv) {
            ::setenv("DEVCMD_PORTS", savedEnv.c_str(), 1);
        } else {
            ::unsetenv("DEVCMD_PORTS");
        }
        std::error_code ec;
        fs::remove_all(devDir, ec);
        fs::remove_all(root, ec);
        SerialFixture::TearDown();
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next UART_Init. A second call replaces the earlier text.
    void Env(const std::string& text) { std::ofstream(envFile) << text; }
    void System(const std::string& text) { std::ofstream(root + "/etc/devcmd/ports") << text; }
    // UART_Init of `name`: true when it opened (and it is closed again).
    bool Opens(const char* name) {
        void* h = UART_Init(name);
        if (h == nullptr) return false;
        EXPECT_EQ(UART_Close(h), 1);
        return true;
    }
    // Goes further than Opens: the simulated device has to answer, so a result of 0 shows that the
    // name leads to the right port.
    int Command(const char* name) {
        std::vector<uint8_t> body = {1, 2, 3, 4}, resp(2945);
        CmdReq r{};
        r.vcid = 0x1234;
        r.cmd = body.data();
        r.cmdLen = 4;
        r.resp = resp.data();
        r.respLen = 2945;
        r.retry = 1;
        r.timeout = 300;
        SerialParam p = serialtest::SerialParams(name);
        return CmdSerial(&r, &p);
    }

    std::string devDir, root, envFile, byId, savedEnv;
    bool hadEnv = false;
};

TEST_F(Aliases, AStablePathWorksEndToEnd) {
    Env("COM40 " + byId + "\n");
    EXPECT_EQ(Command("COM40"), 0) << GetErr();
    EXPECT_EQ(Command("com40"), 0) << "any case of COM, as the fixed table";
}

TEST_F(Aliases, TheEnvironmentsFileWinsOverTheSystems) {
    // The system file's COM40 leads nowhere, so COM40 opens below only if the environment's line
    // is the one used.
    System("COM40 /dev/shm/nothing-here\nCOM41 " + byId + "\n");
    Env("COM40 " + byId + "\n");
    EXPECT_TRUE(Opens("COM40"));
    EXPECT_TRUE(Opens("COM41")) << "the system file serves what the environment's leaves out";
    // The system file still holds a good COM41. The refusal shows that a dead target in the
    // environment's file does not fall back to it, and that the rewritten file is read again.
    Env("COM41 /dev/shm/nothing-here\n");
    EXPECT_FALSE(Opens("COM41"));
}

TEST_F(Aliases, MissingFileLeavesTheFixedTable) {
    ::setenv("DEVCMD_PORTS", (root + "/no-such-file").c_str(), 1);
    EXPECT_FALSE(Opens("COM40")) << "COM40 is /dev/ttyUSB7, which this machine has not";
    EXPECT_EQ(devcmd::ErrCode, 90021);
    EXPECT_STREQ(GetErr(), "COM40 is not Available\n");
}

TEST_F(Aliases, BadLinesAreIgnoredTheGoodOnesServe) {
    // COM40 has a third field and COMX has no number, so both lines are dropped. COM41 is given
    // twice; had the later line won, /dev/null would be refused as no tty.
    Env("COM40 " + byId + " extra\nCOMX " + byId + "\nCOM41 " + byId + "\nCOM41 /dev/null\n");
    EXPECT_FALSE(Opens("COM40"));
    EXPECT_TRUE(Opens("COM41")) << "the first line for a name counts";
}

TEST_F(Aliases, TargetsThatAreNoTtyUnderDevAreRefused) {
    const std::string loopA = devDir + "/loop-a", loopB = devDir + "/loop-b";
    // A symbolic link may be made before its target exists, so the two can point at each other.
    fs::create_symlink(loopB, loopA);
    fs::create_symlink(loopA, loopB);
    std::ofstream(devDir + "/plain-file") << "x";
    const std::string outside = root + "/outside";
    std::ofstream(outside) << "x";
    fs::create_symlink(outside, devDir + "/leads-out");
    fs::create_symlink("/dev/" + port, root + "/pty-link");  // a link to the tty, but outside /dev
    // COM41 is a character device but no tty, COM42 a regular file, COM43 starts under /dev and
    // ends outside it, COM44 ends at the real tty but starts outside, and COM45 does not exist.
    Env("COM40 " + loopA + "\n" + "COM41 /dev/null\n" + "COM42 " + devDir + "/plain-file\n" + "COM43 " +
        devDir + "/leads-out\n" + "COM44 " + root + "/pty-link\n" + "COM45 " + devDir + "/missing\n");
    for (const char* name : {"COM40", "COM41", "COM42", "COM43", "COM44", "COM45"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Opens(name));
        EXPECT_EQ(devcmd::ErrCode, 90021);
    }
    ExpectPortFree();
}

TEST_F(Aliases, TheProgramsOwnAliasesComeFirst) {
    const int n = devcmd::serial::AddProcessAlias(byId.c_str());
    ASSERT_GE(n, 129) << "taken from the numbers without a fixed device";
    EXPECT_EQ(devcmd::serial::AddProcessAlias(byId.c_str()), n) << "the same target keeps its name";
    EXPECT_EQ(devcmd::serial::AddProcessAlias("/tmp/x"), 0) << "only /dev paths";
    const std::string name = "COM" + std::to_string(n);
    // The file now gives the same name to /dev/null, so the command succeeds only if the alias
    // added by the program is looked up first.
    Env(name + " /dev/null\n");
    EXPECT_EQ(Command(name.c_str()), 0) << GetErr();
}

}  // namespace
