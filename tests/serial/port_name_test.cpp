// Where a free-form port name leads: the walk that follows it component by
// component, links included, over a small tree of links under /dev/shm.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "serial/port_name.h"

namespace {

namespace fs = std::filesystem;

class PortNameWalk : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/dev/shm/pn-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        rel = dir.substr(5);  // relative to /dev, as the library takes names
        fs::create_directories(dir + "/by-id");
        fs::create_symlink("../../null", dir + "/rel");        // back into /dev, relatively
        fs::create_symlink("../rel", dir + "/by-id/chain");    // a link to a link
        fs::create_symlink("/dev/null", dir + "/abs");         // back into /dev, absolutely
        fs::create_symlink("/tmp", dir + "/out");              // out of /dev
        fs::create_symlink("/proc/self/fd/0", dir + "/proc");  // through /proc
        fs::create_symlink("loop2", dir + "/loop1");
        fs::create_symlink("loop1", dir + "/loop2");
        // A target longer than the walk keeps room for.
        fs::create_symlink("/dev/" + std::string(3000, '/') + "null", dir + "/long");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string dir, rel;
};

TEST_F(PortNameWalk, FollowsLinksAndRefusesWhatLeadsOut) {
    struct Case {
        const char* leaf;
        bool stays;
    } const cases[] = {
        {"rel", true},          {"by-id/chain", true},   {"abs", true},
        {"by-id/../rel", true}, {"missing", true},  // nothing there: the open fails on its own
        {"out", false},         {"proc", false},         {"loop1", false},
        {"long", false},        {"../../../tmp", false},
    };
    for (const Case& c : cases) {
        const std::string name = rel + "/" + c.leaf;
        SCOPED_TRACE(name);
        EXPECT_EQ(devcmd::serial::PortNameStaysAmongDevices(name.c_str()), c.stays);
    }
}

}  // namespace
