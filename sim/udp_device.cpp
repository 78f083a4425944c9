#include "sim/udp_device.h"

#include "sim/clock.h"
#include "sim/faults.h"
#include "sim/udp_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace devcmd::sim {

namespace {

// A datagram longer than any valid frame (the largest is 1470 bytes, and a
// UDP payload on Ethernet is at most 1472).
constexpr size_t kOversizeLen = 1600;
constexpr size_t kRecvBufferSize = 65536;

std::string Text(in_addr a) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

}  // namespace

UdpDevice::UdpDevice() : device_(std::make_unique<Device>()) {}

UdpDevice::~UdpDevice() {
    Stop();
}

bool UdpDevice::Open(const std::string& ip, uint16_t port) {
    if (Running()) {
        errno = EBUSY;
        return false;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) {
        errno = EINVAL;
        return false;
    }
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    const int on = 1;
    // IP_PKTINFO tells which address each command was sent to, so that the
    // answer leaves from that address even on a wildcard socket.
    if (setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0 ||
        bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        const int e = errno;
        close(s);
        errno = e;
        return false;
    }
    socklen_t len = sizeof sa;
    getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    sock_ = s;
    stopping_ = false;
    queue_.clear();
    held_.clear();
    ip_ = ip;
    port_ = ntohs(sa.sin_port);
    wildcard_ = sa.sin_addr.s_addr == htonl(INADDR_ANY);
    return true;
}

bool UdpDevice::Start(const std::string& ip, uint16_t port) {
    if (!Open(ip, port)) return false;
    wake_ = eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) {
        const int e = errno;
        close(sock_);
        sock_ = -1;
        errno = e;
        return false;
    }
    worker_ = std::thread([this] { Serve(); });
    return true;
}

bool UdpDevice::Start(UdpLoop& loop, const std::string& ip, uint16_t port) {
    if (!Open(ip, port)) return false;
    if (!loop.Add(this)) {
        const int e = errno;
        close(sock_);
        sock_ = -1;
        errno = e;
        return false;
    }
    loop_ = &loop;
    return true;
}

void UdpDevice::Stop() {
    if (loop_ != nullptr) {
        // Once Remove() returns the loop no longer touches the device.
        loop_->Remove(this);
        loop_ = nullptr;
        close(sock_);
        sock_ = -1;
        return;
    }
    if (!worker_.joinable()) return;
    stopping_ = true;
    // Ends a receive that is waiting. On a socket that is not connected the
    // call reports ENOTCONN, but the waiting receive returns all the same.
    shutdown(sock_, SHUT_RD);
    const uint64_t one = 1;
    while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    worker_.join();
    close(sock_);
    close(wake_);
    sock_ = -1;
    wake_ = -1;
}

void UdpDevice::SetFaults(FaultPlan* plan) {
    std::lock_guard hold(faultsMu_);
    faults_.store(plan);
}

void UdpDevice::SetReplyDelay(std::chrono::nanoseconds delay) {
    replyDelayNs_.store(std::max<int64_t>(0, delay.count()));
}

void UdpDevice::Serve() {
    std::vector<uint8_t> buf(kRecvBufferSize);
    int64_t due = kNever;
    for (;;) {
        if (stopping_.load()) return;
        // With no answer waiting for its time the thread blocks in the
        // receive itself, one call a command; Stop() ends that wait by
        // shutting the socket's receiving side. Delayed answers need the
        // timed wait.
        bool readable = true;
        if (due != kNever) {
            const int64_t left = std::max<int64_t>(0, due - NowNs());
            const timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
            pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
            const int r = ppoll(fds, 2, &wait, nullptr);
            if (r < 0 && errno != EINTR) return;
            if (r > 0 && (fds[1].revents & POLLIN)) return;
            readable = r > 0 && (fds[0].revents & POLLIN);
        }
        if (readable && Receive(buf, 0) == Got::kBroken) return;
        due = SendDue();
    }
}

UdpDevice::Got UdpDevice::Receive(std::span<uint8_t> buf, int flags) {
    sockaddr_in from{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(sock_, &msg, flags);
    if (stopping_.load()) return Got::kBroken;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return Got::kBroken;
    if (n < 0) return Got::kNone;
    // Read after the receive: the thread may have waited in it since before
    // the plan was set. Kept in use, under the lock, until this command's
    // answers are queued.
    std::unique_lock planInUse(faultsMu_);
    FaultPlan* const faults = faults_.load();
    // Queues one datagram for the host, through the fault plan when there is
    // one: it may be lost, corrupted, doubled, delayed, held back or preceded
    // by a stray datagram of noise.
    auto enqueue = [&](Outgoing o) {
        if (faults == nullptr) {
            queue_.push_back(std::move(o));
            return;
        }
        for (FaultPlan::Delivery& d : faults->OnAnswer(o.bytes)) {
            Outgoing piece = o;
            piece.bytes = std::move(d.bytes);
            if (d.delayMs > 0)
                piece.dueNs = (piece.dueNs == 0 ? NowNs() : piece.dueNs) + int64_t{d.delayMs} * 1000000;
            (d.held ? held_ : queue_).push_back(std::move(piece));
        }
    };
    in_addr to{};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            to = info.ipi_addr;
        }
    }
    const int64_t arrivalNs = NowNs();
    {
        std::lock_guard lock(mu_);
        if (keepRecords_) {
            datagrams_.push_back({from, to, static_cast<size_t>(n), arrivalNs});
            cv_.notify_all();
        }
    }
    int copies = 1;
    if (faults != nullptr) {
        // Answers held back for a reorder go out now, ahead of the answer to
        // this command.
        for (Outgoing& h : held_) {
            h.dueNs = NowNs();
            queue_.push_back(std::move(h));
        }
        held_.clear();
        const FaultPlan::CommandFate fate = faults->OnCommand();
        if (fate.restartBefore) faults->Restart();
        copies = fate.copies;
    }
    const int64_t replyDelayNs = replyDelayNs_.load();
    for (int copy = 0; copy < copies; ++copy) {
        std::optional<Device::Reply> reply =
            device_->Handle(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
        if (!reply || reply->action.kind == Action::Kind::kSilent || reply->frame.empty()) continue;
        Outgoing base;
        const int64_t delayNs = replyDelayNs + int64_t{reply->action.delayMs} * 1000000;
        if (delayNs != 0) {
            // A scripted delay counts from when the answer is made; the
            // device's own from when the command arrived.
            base.dueNs = reply->action.delayMs == 0 ? arrivalNs + replyDelayNs : NowNs() + delayNs;
        }
        base.to = from;
        base.from = to;
        std::vector<uint8_t> answer = std::move(reply->frame);
        if (reply->action.kind == Action::Kind::kOversize) {
            answer.resize(kOversizeLen, 0);
            answer[12] = static_cast<uint8_t>(kOversizeLen - 14);
            answer[13] = static_cast<uint8_t>((kOversizeLen - 14) >> 8);
        }
        if (reply->action.badThenGood) {
            Outgoing bad = base;
            bad.bytes = answer;
            bad.bytes[9] = 0xaa;  // the frame marker ends in ab
            enqueue(std::move(bad));
        }
        base.bytes = std::move(answer);
        if (reply->action.duplicate) enqueue(base);
        enqueue(std::move(base));
    }
    return Got::kOne;
}

int64_t UdpDevice::SendDue() {
    // Send what is due, in the order it was queued. An answer without a
    // delay is due at once; the clock is read only when one has a time.
    int64_t now = 0;
    int64_t next = kNever;
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->dueNs != 0) {
            if (now == 0) now = NowNs();
            if (it->dueNs > now) {
                next = std::min(next, it->dueNs);
                ++it;
                continue;
            }
        }
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        iovec iov{it->bytes.data(), it->bytes.size()};
        msghdr msg{};
        msg.msg_name = &it->to;
        msg.msg_namelen = sizeof it->to;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // A socket bound to one address answers from it anyway; only one on
        // the wildcard address names the address asked.
        if (wildcard_) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            info.ipi_spec_dst = it->from;  // answer from the address asked
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
        }
        if (sendmsg(sock_, &msg, MSG_NOSIGNAL) >= 0) {
            std::lock_guard lock(mu_);
            ++answersSent_;
            cv_.notify_all();
        }
        it = queue_.erase(it);
    }
    return next;
}

std::vector<UdpDevice::Datagram> UdpDevice::Datagrams() const {
    std::lock_guard lock(mu_);
    std::vector<Datagram> out;
    out.reserve(datagrams_.size());
    for (const Arrival& a : datagrams_)
        out.push_back({Text(a.from.sin_addr), ntohs(a.from.sin_port), Text(a.to), a.size, a.atNs});
    return out;
}

size_t UdpDevice::DatagramCount() const {
    std::lock_guard lock(mu_);
    return datagrams_.size();
}

bool UdpDevice::WaitDatagrams(size_t n, int timeoutMs) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return datagrams_.size() >= n; });
}

size_t UdpDevice::AnswersSent() const {
    std::lock_guard lock(mu_);
    return answersSent_;
}

bool UdpDevice::WaitAnswers(size_t n, int timeoutMs) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return answersSent_ >= n; });
}

void UdpDevice::KeepRecords(bool keep) {
    std::lock_guard lock(mu_);
    keepRecords_ = keep;
}

void UdpDevice::ClearRecords() {
    {
        std::lock_guard lock(mu_);
        datagrams_.clear();
        answersSent_ = 0;
    }
    device_->ClearReceived();
}

}  // namespace devcmd::sim
