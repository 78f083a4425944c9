// Linux back-end of the host network configuration: one rtnetlink socket per
// session, address and link dumps, and neighbour (ARP) entry changes.
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "ether/net.h"

namespace devcmd::ether {

namespace {

// The kernel answers every request at once; a second without an answer
// means something is wrong, and the call fails instead of hanging.
constexpr int kReplyWaitMs = 1000;
// Large enough for any message of a dump: the kernel fills dump messages up
// to 32 KiB when the reader offers that much.
constexpr size_t kRecvBufferSize = 32768;

size_t Align(size_t n) {
    return (n + NLMSG_ALIGNTO - 1) & ~static_cast<size_t>(NLMSG_ALIGNTO - 1);
}

// Walks the netlink messages in one received buffer.
template <typename Fn>
void ForEachMessage(const uint8_t* data, size_t len, Fn&& fn) {
    size_t off = 0;
    while (len - off >= sizeof(nlmsghdr)) {
        nlmsghdr hdr;
        std::memcpy(&hdr, data + off, sizeof hdr);
        if (hdr.nlmsg_len < sizeof(nlmsghdr) || hdr.nlmsg_len > len - off) return;
        if (!fn(hdr, data + off + NLMSG_HDRLEN,
                hdr.nlmsg_len - std::min<size_t>(hdr.nlmsg_len, NLMSG_HDRLEN)))
            return;
        off += Align(hdr.nlmsg_len);
        if (off > len) return;
    }
}

// Walks the route attributes that follow a fixed message header.
template <typename Fn>
void ForEachAttribute(const uint8_t* data, size_t len, Fn&& fn) {
    size_t off = 0;
    while (len - off >= sizeof(rtattr)) {
        rtattr attr;
        std::memcpy(&attr, data + off, sizeof attr);
        if (attr.rta_len < sizeof(rtattr) || attr.rta_len > len - off) return;
        fn(attr.rta_type, data + off + RTA_LENGTH(0), attr.rta_len - RTA_LENGTH(0));
        off += RTA_ALIGN(attr.rta_len);
        if (off > len) return;
    }
}

// A request being built: header, fixed part, attributes.
struct Request {
    alignas(nlmsghdr) uint8_t bytes[256] = {};
    size_t len = 0;

    template <typename Fixed>
    void Start(uint16_t type, uint16_t flags, uint32_t seq, const Fixed& fixed) {
        nlmsghdr hdr{};
        hdr.nlmsg_type = type;
        hdr.nlmsg_flags = flags;
        hdr.nlmsg_seq = seq;
        len = NLMSG_HDRLEN;
        std::memcpy(bytes + len, &fixed, sizeof fixed);
        len = Align(len + sizeof fixed);
        hdr.nlmsg_len = static_cast<uint32_t>(len);
        std::memcpy(bytes, &hdr, sizeof hdr);
    }
    void Add(uint16_t type, const void* data, size_t size) {
        rtattr attr{};
        attr.rta_type = type;
        attr.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        std::memcpy(bytes + len, &attr, sizeof attr);
        std::memcpy(bytes + len + RTA_LENGTH(0), data, size);
        len += RTA_SPACE(size);
        const uint32_t total = static_cast<uint32_t>(len);
        std::memcpy(bytes + offsetof(nlmsghdr, nlmsg_len), &total, sizeof total);
    }
};

int SendRequest(int fd, const Request& req) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        const ssize_t n =
            sendto(fd, req.bytes, req.len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
        if (n == static_cast<ssize_t>(req.len)) return 0;
        if (n >= 0) return EIO;
        if (errno != EINTR) return errno;
    }
}

// Receives one buffer of messages from the kernel. Returns its length in
// *len, or an error number. With `readFirst` the buffer is taken at once if
// it is there, and the wait only comes when it is not: the kernel handles a
// neighbour request in the sender's own call, so its acknowledgement is
// queued by the time the send returns.
int ReceiveFromKernel(int fd, uint8_t* buf, size_t cap, size_t* len, bool readFirst = false) {
    for (;;) {
        if (!readFirst) {
            pollfd p{fd, POLLIN, 0};
            const int r = poll(&p, 1, kReplyWaitMs);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return errno;
            if (r == 0) return ETIMEDOUT;
        }
        sockaddr_nl from{};
        iovec iov{buf, cap};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t n = recvmsg(fd, &msg, readFirst ? MSG_DONTWAIT : 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && readFirst && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            readFirst = false;
            continue;
        }
        if (n < 0) return errno;
        if (msg.msg_flags & MSG_TRUNC) return EMSGSIZE;
        if (from.nl_pid != 0) continue;  // only the kernel speaks here
        *len = static_cast<size_t>(n);
        return 0;
    }
}

// Sends a dump request and hands every answer message of type `type` to
// fn(payload, size). Returns 0 or an error number.
template <typename Fixed, typename Fn>
int Dump(int fd, uint32_t seq, uint16_t request, uint16_t type, const Fixed& fixed, Fn&& fn) {
    Request req;
    req.Start(request, NLM_F_REQUEST | NLM_F_DUMP, seq, fixed);
    // The receive buffer comes from the heap: the library runs on host
    // threads whose stacks may be small.
    const std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kRecvBufferSize]);
    if (!buf) return kTableNoMemory;
    if (int e = SendRequest(fd, req)) return e;
    for (;;) {
        size_t len = 0;
        if (int e = ReceiveFromKernel(fd, buf.get(), kRecvBufferSize, &len)) return e;
        bool done = false;
        int error = 0;
        ForEachMessage(buf.get(), len, [&](const nlmsghdr& hdr, const uint8_t* payload, size_t size) {
            if (hdr.nlmsg_seq != seq) return true;  // a late answer to an earlier request
            if (hdr.nlmsg_type == NLMSG_DONE) {
                // The end of a dump carries the dump's own verdict.
                int verdict = 0;
                if (size >= sizeof verdict) std::memcpy(&verdict, payload, sizeof verdict);
                error = verdict < 0 ? -verdict : 0;
                done = true;
                return false;
            }
            if (hdr.nlmsg_type == NLMSG_ERROR) {
                nlmsgerr err{};
                std::memcpy(&err, payload, std::min(size, sizeof err));
                error = err.error < 0 ? -err.error : EIO;
                done = true;
                return false;
            }
            if (hdr.nlmsg_type == type) fn(payload, size);
            return true;
        });
        if (done) return error;
    }
}

// Sends a request that asks for an acknowledgement and returns the kernel's
// verdict: 0 or an error number.
int Transact(int fd, const Request& req, uint32_t seq) {
    if (int e = SendRequest(fd, req)) return e;
    uint8_t buf[8192];
    bool readFirst = true;
    for (;;) {
        size_t len = 0;
        if (int e = ReceiveFromKernel(fd, buf, sizeof buf, &len, readFirst)) return e;
        readFirst = false;
        bool done = false;
        int error = 0;
        ForEachMessage(buf, len, [&](const nlmsghdr& hdr, const uint8_t* payload, size_t size) {
            if (hdr.nlmsg_seq != seq || hdr.nlmsg_type != NLMSG_ERROR) return true;
            nlmsgerr err{};
            std::memcpy(&err, payload, std::min(size, sizeof err));
            error = -err.error;
            done = true;
            return false;
        });
        if (done) return error;
    }
}

// The local IPv4 address of one RTM_NEWADDR message, and its interface.
bool ParseAddressMessage(const uint8_t* payload, size_t size, uint32_t* addr, uint32_t* ifIndex) {
    if (size < sizeof(ifaddrmsg)) return false;
    ifaddrmsg ifa;
    std::memcpy(&ifa, payload, sizeof ifa);
    if (ifa.ifa_family != AF_INET) return false;
    bool haveLocal = false;
    bool haveAddress = false;
    uint32_t local = 0;
    uint32_t address = 0;
    const size_t fixed = NLMSG_ALIGN(sizeof(ifaddrmsg));
    if (size < fixed) return false;
    ForEachAttribute(payload + fixed, size - fixed, [&](uint16_t type, const uint8_t* data, size_t len) {
        if (len != 4) return;
        // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer
        // on a point-to-point link and equals IFA_LOCAL elsewhere.
        if (type == IFA_LOCAL) {
            std::memcpy(&local, data, 4);
            haveLocal = true;
        } else if (type == IFA_ADDRESS) {
            std::memcpy(&address, data, 4);
            haveAddress = true;
        }
    });
    if (!haveLocal && !haveAddress) return false;
    *addr = haveLocal ? local : address;
    *ifIndex = ifa.ifa_index;
    return true;
}

// An interface of one RTM_NEWLINK message that may carry neighbour entries.
bool ParseLinkMessage(const uint8_t* payload, size_t size, Adapter* out) {
    if (size < sizeof(ifinfomsg)) return false;
    ifinfomsg ifi;
    std::memcpy(&ifi, payload, sizeof ifi);
    if (!(ifi.ifi_flags & IFF_UP) || (ifi.ifi_flags & IFF_LOOPBACK) || (ifi.ifi_flags & IFF_NOARP))
        return false;
    out->index = static_cast<uint32_t>(ifi.ifi_index);
    std::memset(out->name, 0, sizeof out->name);
    const size_t fixed = NLMSG_ALIGN(sizeof(ifinfomsg));
    if (size < fixed) return false;
    ForEachAttribute(payload + fixed, size - fixed, [&](uint16_t type, const uint8_t* data, size_t len) {
        if (type == IFLA_IFNAME) std::memcpy(out->name, data, std::min(len, sizeof out->name - 1));
    });
    return true;
}

}  // namespace

HostNetwork::~HostNetwork() {
    if (handle_ >= 0) close(handle_);
}

int HostNetwork::Open() {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return errno;
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;  // nl_pid 0: the kernel picks our port id
    if (bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof self) != 0) {
        const int e = errno;
        close(fd);
        return e;
    }
    handle_ = fd;
    return 0;
}

int HostNetwork::ListAddresses(Table<uint32_t>& out) {
    ifaddrmsg want{};
    want.ifa_family = AF_INET;
    // First dump: how many rows the table needs; second: the rows. Addresses
    // that appear between the two are left out, ones that vanish leave the
    // table shorter.
    size_t needed = 0;
    int e = Dump(handle_, ++seq_, RTM_GETADDR, RTM_NEWADDR, want, [&](const uint8_t* p, size_t n) {
        uint32_t addr = 0;
        uint32_t index = 0;
        if (ParseAddressMessage(p, n, &addr, &index)) ++needed;
    });
    if (e) return e;
    out.rows.reset(new (std::nothrow) uint32_t[needed == 0 ? 1 : needed]);
    out.count = 0;
    if (!out.rows) return kTableNoMemory;
    e = Dump(handle_, ++seq_, RTM_GETADDR, RTM_NEWADDR, want, [&](const uint8_t* p, size_t n) {
        uint32_t addr = 0;
        uint32_t index = 0;
        if (out.count < needed && ParseAddressMessage(p, n, &addr, &index)) out.rows[out.count++] = addr;
    });
    if (e) out.count = 0;
    return e;
}

int HostNetwork::ListAdapters(Table<Adapter>& out) {
    ifinfomsg wantLinks{};
    wantLinks.ifi_family = AF_UNSPEC;
    size_t needed = 0;
    int e = Dump(handle_, ++seq_, RTM_GETLINK, RTM_NEWLINK, wantLinks, [&](const uint8_t* p, size_t n) {
        Adapter a;
        if (ParseLinkMessage(p, n, &a)) ++needed;
    });
    if (e) return e;
    out.rows.reset(new (std::nothrow) Adapter[needed == 0 ? 1 : needed]);
    out.count = 0;
    if (!out.rows) return kTableNoMemory;
    size_t candidates = 0;
    e = Dump(handle_, ++seq_, RTM_GETLINK, RTM_NEWLINK, wantLinks, [&](const uint8_t* p, size_t n) {
        if (candidates < needed && ParseLinkMessage(p, n, &out.rows[candidates])) ++candidates;
    });
    if (e) return e;
    // Keep the candidates that hold an IPv4 address: each address moves its
    // interface into the confirmed front part of the table.
    size_t confirmed = 0;
    ifaddrmsg wantAddrs{};
    wantAddrs.ifa_family = AF_INET;
    e = Dump(handle_, ++seq_, RTM_GETADDR, RTM_NEWADDR, wantAddrs, [&](const uint8_t* p, size_t n) {
        uint32_t addr = 0;
        uint32_t index = 0;
        if (!ParseAddressMessage(p, n, &addr, &index)) return;
        for (size_t i = confirmed; i < candidates; ++i) {
            if (out.rows[i].index == index) {
                std::swap(out.rows[i], out.rows[confirmed++]);
                break;
            }
        }
    });
    if (e) return e;
    std::sort(out.rows.get(), out.rows.get() + confirmed,
              [](const Adapter& a, const Adapter& b) { return a.index < b.index; });
    out.count = confirmed;
    return 0;
}

int HostNetwork::DeleteNeighbour(uint32_t ifIndex, uint32_t addr) {
    ndmsg nd{};
    nd.ndm_family = AF_INET;
    nd.ndm_ifindex = static_cast<int>(ifIndex);
    Request req;
    const uint32_t seq = ++seq_;
    req.Start(RTM_DELNEIGH, NLM_F_REQUEST | NLM_F_ACK, seq, nd);
    req.Add(NDA_DST, &addr, sizeof addr);
    return Transact(handle_, req, seq);
}

int HostNetwork::AddPermanentNeighbour(uint32_t ifIndex, uint32_t addr, const uint8_t (&mac)[6]) {
    ndmsg nd{};
    nd.ndm_family = AF_INET;
    nd.ndm_ifindex = static_cast<int>(ifIndex);
    nd.ndm_state = NUD_PERMANENT;
    nd.ndm_type = RTN_UNICAST;
    Request req;
    const uint32_t seq = ++seq_;
    // NLM_F_REPLACE as well: an entry the address already has (also one an
    // ARP packet created meanwhile) is overwritten instead of the creation
    // failing.
    req.Start(RTM_NEWNEIGH, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, seq, nd);
    req.Add(NDA_DST, &addr, sizeof addr);
    req.Add(NDA_LLADDR, mac, sizeof mac);
    return Transact(handle_, req, seq);
}

int HostNetwork::SetPermanentNeighbour(uint32_t ifIndex, uint32_t addr, const uint8_t (&mac)[6]) {
    // One request: NLM_F_CREATE | NLM_F_REPLACE overwrites whatever entry the
    // address has, so it is never without one, as it would be between a
    // deletion and a creation.
    const int r = AddPermanentNeighbour(ifIndex, addr, mac);
    // A failed creation leaves no entry behind, as a deletion before it would.
    if (r != 0) (void)DeleteNeighbour(ifIndex, addr);
    return r;
}

}  // namespace devcmd::ether
