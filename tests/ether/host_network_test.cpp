// ChkEther, SetARP and ClrARP inside the rig's host namespace, checked
// against that namespace's own address list and neighbour table.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "ether/ether.h"
#include "tests/support/emulation.h"
#include "tests/support/rig.h"

using namespace devcmd;
using namespace devcmd::rig;

namespace {

// Runs on a rig with no devices and two adapters, so the tests see the address list and neighbour
// table alone. The descriptor count is taken once the rig is up and compared before it comes down,
// so the rig's own descriptors weigh equally on both sides.
class HostNetwork : public RigTest {
  protected:
    RigOptions Options() const override {
        RigOptions o;
        o.devices = 0;
        o.hostAdapters = 2;
        return o;
    }
    // False because the listing and refusal tests never write an entry. The tests that do write
    // call the skip macro themselves, so the others still run where neighbour entries cannot be
    // set.
    bool ChangesNeighbours() const override { return false; }
    void SetUp() override {
        RigTest::SetUp();
        fdsBefore = OpenDescriptorCount();
    }
    void TearDown() override {
        // A skip from SetUp() or from the test body leaves nothing to compare, but the base
        // TearDown() has to run either way.
        if (!IsSkipped()) {
            EXPECT_EQ(OpenDescriptorCount(), fdsBefore) << "a descriptor was left open";
        }
        RigTest::TearDown();
    }
    // ASSERT_EQ returns from this helper only: after a failed command the test is marked as failed
    // but carries on with its next line.
    void InHost(const std::vector<std::string>& argv) {
        const RunResult r = rig.RunInHost(argv);
        ASSERT_EQ(r.status, 0) << r.out;
    }
    // The host's entries for the shared address, as "hK lladdr MAC STATE".
    std::vector<std::string> Entries() {
        std::vector<std::string> out;
        for (std::string line : rig.HostNeighbours(kSharedIp)) {
            const std::string lead = std::string(kSharedIp) + " dev ";
            if (line.rfind(lead, 0) == 0) line = line.substr(lead.size());
            while (!line.empty() && line.back() == ' ') line.pop_back();
            out.push_back(line);
        }
        // Sorted so that the comparisons do not depend on the order in which the table is listed.
        std::sort(out.begin(), out.end());
        return out;
    }
    int fdsBefore = 0;
};

// Slot i starts at byte 16 * i, so slot 2 starts at 32. strnlen stops at 16, which keeps a slot
// without a terminator from running into the next one.
std::string Slot(const char (&list)[256], int i) {
    return std::string(list + 16 * i, strnlen(list + 16 * i, 16));
}

// Drops CAP_NET_ADMIN from the calling thread's effective set (capabilities
// are per thread on Linux, so the rest of the process keeps it).
bool DropNetAdmin() {
    // A pid of 0 means the calling thread. Version 3 of the interface splits each set into two
    // 32-bit words, hence the array of two.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &hdr, data) != 0) return false;
    // CAP_NET_ADMIN is 12, so this clears bit 12 of word 0. The other sets read by capget are
    // written back as they were.
    data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
    return syscall(SYS_capset, &hdr, data) == 0;
}

}  // namespace

// Taking h1 down and flushing it removes its address, which leaves loopback, h0's own address and
// the one added here: exactly three.
TEST_F(HostNetwork, ChkEtherListsThreeAddressesAscendingAndLeavesTheOtherSlots) {
    InHost({"ip", "link", "set", "h1", "down"});
    InHost({"ip", "address", "flush", "dev", "h1"});
    InHost({"ip", "address", "add", "198.51.100.7/32", "dev", "h0"});
    char list[256];
    std::memset(list, 'Z', sizeof list);
    // A recognisable code and message, so that state left alone can be told from state that was
    // cleared.
    SetErr(4242, "before");
    ASSERT_EQ(ChkEther(list), 3);
    EXPECT_EQ(Slot(list, 0), "127.0.0.1") << "loopback is listed, as the platform's table has it";
    EXPECT_EQ(Slot(list, 1), "192.0.2.1");
    EXPECT_EQ(Slot(list, 2), "198.51.100.7");
    // Three slots take 3 * 16 = 48 bytes; bytes 48 to 255 must still hold the fill.
    EXPECT_TRUE(std::all_of(list + 48, list + 256, [](char c) { return c == 'Z'; }));
    EXPECT_EQ(ErrCode, 4242) << "a success records nothing";
    EXPECT_STREQ(GetErr(), "before");
}

TEST_F(HostNetwork, ChkEtherFillsAtMostSixteenSlotsOfTheLowestAddresses) {
    // 127.0.0.1, 192.0.2.1, 192.0.2.2 and 17 more, added out of order: 20.
    for (int last : {30, 9, 250, 10, 11, 99, 3, 200, 4, 12, 5, 13, 6, 14, 7, 15, 8})
        InHost({"ip", "address", "add", "192.0.2." + std::to_string(last) + "/32", "dev", "h0"});
    char list[256];
    std::memset(list, 'Z', sizeof list);
    ASSERT_EQ(ChkEther(list), 16);
    std::vector<std::string> got;
    for (int i = 0; i < 16; ++i) got.push_back(Slot(list, i));
    std::vector<std::string> want = {"127.0.0.1"};
    for (int last : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})
        want.push_back("192.0.2." + std::to_string(last));
    EXPECT_EQ(got, want) << "ascending by address: 192.0.2.9 before 192.0.2.10";
}

TEST_F(HostNetwork, SetArpPointsTheAddressOnEveryAdapterAndClrArpRemovesIt) {
    DEVCMD_SKIP_WITHOUT_NEIGHBOUR_NETLINK();
    const MacAddr first = DeviceMac(0);
    SetErr(4242, "before");
    ASSERT_EQ(SetARP(kSharedIp, &first), 1) << GetErr();
    EXPECT_EQ(ErrCode, 0) << "a success leaves the code at 0";
    EXPECT_STREQ(GetErr(), "before") << "and the message as it was";
    EXPECT_EQ(Entries(), (std::vector<std::string>{"h0 lladdr 02:dc:00:00:00:01 PERMANENT",
                                                   "h1 lladdr 02:dc:00:00:00:01 PERMANENT"}));

    // Another SetARP re-points the address: still one entry per adapter.
    const MacAddr other = DeviceMac(0x1233);
    // DeviceMac(n) ends in n + 1: 0x1233 gives 12:34, so both of the last two bytes differ from
    // the first entry's.
    ASSERT_EQ(SetARP(kSharedIp, &other), 1);
    EXPECT_EQ(Entries(), (std::vector<std::string>{"h0 lladdr 02:dc:00:00:12:34 PERMANENT",
                                                   "h1 lladdr 02:dc:00:00:12:34 PERMANENT"}));

    SetErr(4242, "before");
    ASSERT_EQ(ClrARP(kSharedIp), 1);
    EXPECT_EQ(ErrCode, 0);
    EXPECT_STREQ(GetErr(), "before");
    EXPECT_TRUE(Entries().empty());
    // The entries are already gone, so this second call covers the case where no adapter has
    // anything to delete.
    EXPECT_EQ(ClrARP(kSharedIp), 1) << "nothing to delete is no failure";
    EXPECT_EQ(ErrCode, 0);
}

TEST_F(HostNetwork, OnlyAdaptersThatAreUpResolveByArpAndHoldIpv4AreUsed) {
    DEVCMD_SKIP_WITHOUT_NEIGHBOUR_NETLINK();
    InHost({"ip", "link", "set", "h1", "down"});
    // Up and with IPv4, but without ARP.
    InHost({"ip", "link", "add", "na", "type", "veth", "peer", "name", "nb"});
    InHost({"ip", "address", "add", "198.51.100.1/24", "dev", "na"});
    InHost({"ip", "link", "set", "na", "arp", "off", "up"});
    InHost({"ip", "link", "set", "nb", "up"});
    // Up and ARP-capable, but without IPv4.
    InHost({"ip", "link", "add", "va", "type", "veth", "peer", "name", "vb"});
    InHost({"ip", "link", "set", "va", "up"});
    InHost({"ip", "link", "set", "vb", "up"});
    const MacAddr mac = DeviceMac(4);
    ASSERT_EQ(SetARP(kSharedIp, &mac), 1) << GetErr();
    // Of h0, h1, na and va only h0 meets all three conditions, so a single entry is expected.
    EXPECT_EQ(Entries(), (std::vector<std::string>{"h0 lladdr 02:dc:00:00:00:05 PERMANENT"}));
    ASSERT_EQ(ClrARP(kSharedIp), 1);

    // Now na and va are still up, but one lacks ARP and the other IPv4. With no adapter left to
    // use, both calls report failure instead of succeeding with nothing done.
    InHost({"ip", "link", "set", "h0", "down"});
    EXPECT_EQ(SetARP(kSharedIp, &mac), 0);
    EXPECT_EQ(ErrCode, 90056);
    EXPECT_STREQ(GetErr(), "There are no network adapters with IPv4");
    EXPECT_EQ(ClrARP(kSharedIp), 0);
    EXPECT_EQ(ErrCode, 90056);
}

TEST_F(HostNetwork, ATextLongerThanFifteenCharactersIsRefusedBeforeAnyChange) {
    const MacAddr mac = DeviceMac(0);
    SetErr(4242, "before");
    // Sixteen characters, one more than the longest dotted quad such as 255.255.255.255.
    EXPECT_EQ(SetARP("192.000.002.1000", &mac), 0);
    EXPECT_EQ(ErrCode, 90054);
    EXPECT_STREQ(GetErr(), "Irregal Remote IP, 192.000.002.1000");
    EXPECT_TRUE(Entries().empty());
    EXPECT_EQ(ClrARP("192.000.002.1000"), 0);
    EXPECT_EQ(ErrCode, 90054);
}

TEST_F(HostNetwork, ATextThatDoesNotParseIsRefusedAndLeavesNoBroadcastEntry) {
    const MacAddr mac = DeviceMac(0);
    for (const char* text : {"10.9.0.500", "abc", "255.255.255.255", ""}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(SetARP(text, &mac), 0);
        EXPECT_EQ(ErrCode, 90054);
        EXPECT_EQ(std::string(GetErr()), std::string("Irregal Remote IP, ") + text);
        EXPECT_TRUE(rig.HostNeighbours("255.255.255.255").empty());
        EXPECT_EQ(ClrARP(text), 0);
        EXPECT_EQ(ErrCode, 90054);
    }
}

// The listing tells a host without addresses from a listing that failed by
// its result, not by a count of 0 alone: the tool reads that result and
// never resets the error state to tell them apart.
TEST_F(HostNetwork, TheAddressListSaysWhetherItFailed) {
    char slots[16 * 16] = {};
    HostAddresses listed{-1, -1};
    HostAddresses empty{-1, -1};
    HostAddresses starved{-1, -1};
    int32_t starvedCode = 0;
    int32_t emptyLeft = 0;
    std::thread worker([&] {
        if (!rig.EnterHost()) return;
        listed = ListHostAddresses(slots);
        // A namespace of its own: only the loopback adapter, down.
        if (unshare(CLONE_NEWNET) != 0) return;
        SetErr(4242, "earlier");
        empty = ListHostAddresses(slots);
        emptyLeft = LastErrCode();
        // No descriptor left for the session with the host's configuration.
        rlimit saved{};
        if (getrlimit(RLIMIT_NOFILE, &saved) != 0) return;
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(OpenDescriptorCount() + 64);
        if (setrlimit(RLIMIT_NOFILE, &tight) != 0) return;
        std::vector<int> fillers;
        for (int fd = dup(0); fd >= 0; fd = dup(0)) fillers.push_back(fd);
        starved = ListHostAddresses(slots);
        starvedCode = LastErrCode();
        for (int fd : fillers) close(fd);
        setrlimit(RLIMIT_NOFILE, &saved);
    });
    worker.join();
    EXPECT_EQ(listed.count, 3);
    EXPECT_EQ(listed.code, 0);
    EXPECT_EQ(empty.count, 0);
    EXPECT_EQ(empty.code, 0) << "no address is no failure";
    EXPECT_EQ(emptyLeft, 4242) << "a listing that worked leaves the error state alone";
    EXPECT_EQ(starved.count, 0);
    EXPECT_EQ(starved.code, EMFILE);
    EXPECT_EQ(starvedCode, EMFILE) << "the failure is recorded as well";
}

TEST_F(HostNetwork, WithoutTheRightToChangeTheTableTheCreationFails) {
    DEVCMD_SKIP_WITHOUT_NEIGHBOUR_NETLINK();
    int result = -1;
    int code = 0;
    std::string message;
    int listed = -1;
    // The right is dropped in a thread that ends here, so the test's own thread keeps it for the
    // teardown. If the preparation fails, the early return leaves result and listed at -1 and the
    // checks below fail.
    std::thread worker([&] {
        if (!rig.EnterHost() || !DropNetAdmin()) return;
        const MacAddr mac = DeviceMac(0);
        result = SetARP(kSharedIp, &mac);
        code = ErrCode;
        message = GetErr();
        char list[256];
        listed = ChkEther(list);  // reading needs no right
    });
    worker.join();
    EXPECT_EQ(result, 0);
    // EPERM is 1 on Linux, the number at the end of the expected message.
    EXPECT_EQ(code, EPERM);
    EXPECT_EQ(message, "ARP Entry Error : 1");
    // Loopback and one address on each of the two adapters.
    EXPECT_EQ(listed, 3);
    EXPECT_TRUE(Entries().empty());
}
