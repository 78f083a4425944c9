// How the shared address's entry changes while a parallel exchange steers:
// watched through the kernel's own neighbour notifications in the host
// namespace. Each send re-points the entry in one step, so the address is
// never without an entry between sends; the entry goes only at the end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "devcmd.h"
#include "tests/support/para_targets.h"
#include "tests/support/rig.h"

using namespace devcmd;
using namespace devcmd::rig;

namespace {

constexpr uint16_t kVcid = 0x2001;

// One notification about the shared address: created/changed, or deleted,
// and the hardware address it then named.
struct Change {
    bool deleted = false;
    uint16_t state = 0;
    uint8_t mac[6] = {};
};

// A netlink socket subscribed to the neighbour notifications of the calling
// thread's namespace.
class NeighbourWatch {
  public:
    NeighbourWatch() {
        fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd_ < 0) return;
        const int size = 1 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_nl self{};
        self.nl_family = AF_NETLINK;
        self.nl_groups = RTMGRP_NEIGH;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~NeighbourWatch() {
        if (fd_ >= 0) close(fd_);
    }
    bool Ok() const { return fd_ >= 0; }

    // Every notification about `addr` queued so far, in order.
    std::vector<Change> Drain(uint32_t addr) {
        std::vector<Change> out;
        alignas(nlmsghdr) uint8_t buf[65536];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) break;
            const ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            size_t len = static_cast<size_t>(n);
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
                if (h->nlmsg_type != RTM_NEWNEIGH && h->nlmsg_type != RTM_DELNEIGH) continue;
                auto* nd = static_cast<ndmsg*>(NLMSG_DATA(h));
                if (nd->ndm_family != AF_INET) continue;
                Change c;
                c.deleted = h->nlmsg_type == RTM_DELNEIGH;
                c.state = nd->ndm_state;
                bool ours = false;
                int rest = static_cast<int>(RTM_PAYLOAD(h));
                for (auto* a = RTM_RTA(nd); RTA_OK(a, rest); a = RTA_NEXT(a, rest)) {
                    if (a->rta_type == NDA_DST && RTA_PAYLOAD(a) == 4)
                        ours = std::memcmp(RTA_DATA(a), &addr, 4) == 0;
                    if (a->rta_type == NDA_LLADDR && RTA_PAYLOAD(a) == 6) std::memcpy(c.mac, RTA_DATA(a), 6);
                }
                if (ours) out.push_back(c);
            }
        }
        return out;
    }

  private:
    int fd_ = -1;
};

class Steering : public RigTest {};

TEST_F(Steering, EachSendRepointsTheEntryInOneStepAndOnlyTheEndRemovesIt) {
    for (int i = 0; i < rig.Devices(); ++i) {
        rig.Device(i).device().SetHandler(kVcid, [](const sim::Command&) {
            return std::vector<uint8_t>{0, 0, 0, 0};
        });
    }
    NeighbourWatch watch;
    ASSERT_TRUE(watch.Ok());
    uint32_t shared = 0;
    inet_pton(AF_INET, kSharedIp, &shared);
    watch.Drain(shared);  // whatever the rig's start left

    const int n = rig.Devices();
    std::vector<MacAddr> macs;
    for (int d = 0; d < n; ++d) macs.push_back(DeviceMac(d));
    testsupport::ParaTargets targets;
    targets.Reset(macs, 1600, 0, 1472);
    uint8_t body[4] = {1, 2, 3, 4};
    ParaCmdReq req{};
    req.vcid = kVcid;
    req.cmd = body;
    req.cmdLen = sizeof body;
    req.retry = 1;
    req.timeout = 200;
    targets.SetLists(req);
    EtherParam param{};
    std::strcpy(param.remoteIp, kSharedIp);
    param.remotePort = rig.DevicePort();
    ASSERT_EQ(ParaCmdEther(&req, &param), 0) << GetErr();

    const std::vector<Change> changes = watch.Drain(shared);
    ASSERT_FALSE(changes.empty());
    // One change per device, a permanent entry naming its hardware address,
    // in the order of the sends, with no deletion in between (a deletion
    // shows as the entry failing, then going). Then the clearing at the end.
    ASSERT_GE(changes.size(), static_cast<size_t>(n) + 1);
    for (int d = 0; d < n; ++d) {
        SCOPED_TRACE(testing::Message() << "send " << d);
        const Change& c = changes[static_cast<size_t>(d)];
        EXPECT_FALSE(c.deleted);
        EXPECT_EQ(c.state, NUD_PERMANENT);
        EXPECT_EQ(std::memcmp(c.mac, macs[static_cast<size_t>(d)].addr, 6), 0);
    }
    for (size_t k = static_cast<size_t>(n); k + 1 < changes.size(); ++k) {
        EXPECT_FALSE(changes[k].deleted);
        EXPECT_EQ(changes[k].state, NUD_FAILED) << "only the clearing follows the last send";
    }
    EXPECT_TRUE(changes.back().deleted);
    EXPECT_TRUE(rig.HostNeighbours(kSharedIp).empty());
}

}  // namespace
