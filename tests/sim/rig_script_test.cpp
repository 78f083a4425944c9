// Where the rig takes its script from when the caller names none: the place
// relative to the running program that the install gives it. Found nowhere,
// the rig says where it looked and builds nothing (no root needed to see it:
// it stops before anything else).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/rig.h"

namespace devcmd::rig {
namespace {

ino_t NetNamespace() {
    struct stat st {};
    return stat("/proc/thread-self/ns/net", &st) == 0 ? st.st_ino : 0;
}

TEST(RigScript, TheScriptIsLookedForRelativeToTheRunningProgram) {
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    std::string dir = self;
    dir = dir.substr(0, dir.rfind('/'));
    const std::string parent = dir.substr(0, dir.rfind('/'));
    EXPECT_EQ(sim::netns::ScriptPath(), parent + "/libexec/devcmd/rig.sh");
}

TEST(RigScript, WithoutItsScriptTheRigSaysWhereItLookedAndBuildsNothing) {
    const std::string expected = sim::netns::ScriptPath();
    ASSERT_FALSE(expected.empty());
    if (access(expected.c_str(), F_OK) == 0) GTEST_SKIP() << "a script lies at " << expected;
    EXPECT_EQ(sim::netns::FindScript(), "");
    const ino_t before = NetNamespace();
    Rig r;
    EXPECT_EQ(r.Up({.devices = 1}), "the namespace rig script " + expected + " is not there");
    EXPECT_EQ(r.Devices(), 0);
    EXPECT_EQ(NetNamespace(), before);
    r.Down();
}

}  // namespace
}  // namespace devcmd::rig
