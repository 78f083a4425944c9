// The simulator's own serial packet framing (docs/wire-format.md), independent
// of the library's (protocol/serial_exchange.cpp) so that each checks the
// other.
#include "sim/serial_device.h"

#include "sim/clock.h"
#include "sim/faults.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace devcmd::sim {

namespace {

constexpr uint8_t kTerm = 0xa2;
constexpr uint8_t kEsc = 0xa3;
constexpr uint8_t kNoise = 0x55;
constexpr uint8_t kFiller = 0x55;
constexpr size_t kOversizeLen = 3000;  // line bytes of an oversized answer, terminator included
constexpr size_t kMaxPending = 8192;   // longest run without a terminator kept
constexpr size_t kMaxLineLog = 1 << 20;
constexpr int kWriteStallMs = 1000;  // how long a full line may hold up a write

}  // namespace

uint16_t SerialChecksum(std::span<const uint8_t> covered) {
    // Eight bytes at a time: byte k of the running XOR of the words holds
    // the XOR of the bytes at distances k, k + 8, ... (the order in memory
    // is kept, whatever the machine's byte order), so the even and odd
    // distances fold out of it at the end. A chunk is checked per command.
    const uint8_t* p = covered.data();
    const size_t n = covered.size();
    uint64_t acc = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, sizeof w);
        acc ^= w;
    }
    uint8_t lane[8];
    std::memcpy(lane, &acc, sizeof lane);
    uint8_t even = static_cast<uint8_t>(lane[0] ^ lane[2] ^ lane[4] ^ lane[6]);
    uint8_t odd = static_cast<uint8_t>(lane[1] ^ lane[3] ^ lane[5] ^ lane[7]);
    for (; i < n; ++i) {
        if (i % 2 == 0) {
            even ^= p[i];
        } else {
            odd ^= p[i];
        }
    }
    return static_cast<uint16_t>(even | (odd << 8));
}

namespace {

// Appends one byte as the line carries it: a2 and a3 escaped.
void PutEscaped(std::vector<uint8_t>& line, uint8_t b) {
    if (b == kTerm || b == kEsc) {
        line.push_back(kEsc);
        line.push_back(static_cast<uint8_t>((b & 0x0f) | 0x20));
    } else {
        line.push_back(b);
    }
}

}  // namespace

std::vector<uint8_t> EncodeSerialPacket(std::span<const uint8_t> frame, bool terminator, bool flipChecksum) {
    std::vector<uint8_t> line;
    if (frame.size() < 16) return line;
    uint16_t sum = SerialChecksum(frame.subspan(14));
    if (flipChecksum) sum = static_cast<uint16_t>(~sum);
    // Room for every byte escaped, so that the line is one allocation.
    line.reserve((frame.size() - 2 + 2) * 2 + 1);
    for (uint8_t b : frame.subspan(2)) PutEscaped(line, b);
    PutEscaped(line, static_cast<uint8_t>(sum & 0xff));
    PutEscaped(line, static_cast<uint8_t>(sum >> 8));
    if (terminator) line.push_back(kTerm);
    return line;
}

std::optional<std::vector<uint8_t>> DecodeSerialPacket(std::span<const uint8_t> packet) {
    // The lead-in, then the packet's runs between escapes copied whole: an
    // escape is rare, and a byte-by-byte copy cost more than all the rest
    // of a command.
    std::vector<uint8_t> frame(packet.size() + 2, 0x00);
    uint8_t* out = frame.data() + 2;
    const uint8_t* at = packet.data();
    const uint8_t* const stop = at + packet.size();
    while (at < stop) {
        const auto* esc = static_cast<const uint8_t*>(std::memchr(at, kEsc, static_cast<size_t>(stop - at)));
        const uint8_t* runEnd = esc != nullptr ? esc : stop;
        std::memcpy(out, at, static_cast<size_t>(runEnd - at));
        out += runEnd - at;
        at = runEnd;
        if (esc == nullptr) break;
        if (at + 1 < stop) {
            *out++ = static_cast<uint8_t>((at[1] & 0x0f) | 0xa0);
            at += 2;
        } else {
            *out++ = *at++;  // an escape with nothing after it stays as it is
        }
    }
    frame.resize(static_cast<size_t>(out - frame.data()));
    // Lead-in, at least the 12 bytes before the covered range, and the checksum.
    if (frame.size() < 16) return std::nullopt;
    const size_t end = frame.size() - 2;
    const uint16_t want = SerialChecksum(std::span<const uint8_t>(frame).subspan(14, end - 14));
    if (frame[end] != (want & 0xff) || frame[end + 1] != (want >> 8)) return std::nullopt;
    frame.resize(end);
    return frame;
}

SerialDevice::SerialDevice() : device_(&own_) {}

SerialDevice::SerialDevice(Device& device) : device_(&device) {}

SerialDevice::~SerialDevice() {
    Stop();
}

bool SerialDevice::Start() {
    if (thread_.joinable() || master_ >= 0 || listen_ >= 0) return false;
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
    // Raw until the host applies its own settings: no echo, no line editing,
    // no translation, so that bytes pass unchanged either way.
    termios t{};
    if (::tcgetattr(slave, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    const char* name = ::ttyname(slave);
    if (name == nullptr || std::strncmp(name, "/dev/", 5) != 0) {
        ::close(master);
        ::close(slave);
        return false;
    }
    if (!Launch(master)) {
        ::close(slave);
        return false;
    }
    portName_ = name + 5;
    slave_ = slave;
    return true;
}

bool SerialDevice::StartSocket(const std::string& path) {
    if (thread_.joinable() || master_ >= 0 || listen_ >= 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return false;
    }
    socketPath_ = path;
    listen_ = fd;
    if (!Launch(fd)) {
        listen_ = -1;
        ::unlink(path.c_str());
        socketPath_.clear();
        return false;
    }
    return true;
}

bool SerialDevice::Launch(int line) {
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The thread waits on both through one epoll set made here, rather
    // than a poll() a packet that registers its waits anew every time.
    const int ready = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event in{};
    in.events = EPOLLIN;
    in.data.fd = line;
    epoll_event woken{};
    woken.events = EPOLLIN;
    woken.data.fd = wake;
    if (wake < 0 || ready < 0 || ::epoll_ctl(ready, EPOLL_CTL_ADD, line, &in) != 0 ||
        ::epoll_ctl(ready, EPOLL_CTL_ADD, wake, &woken) != 0) {
        if (wake >= 0) ::close(wake);
        if (ready >= 0) ::close(ready);
        ::close(line);
        return false;
    }
    if (listen_ != line) master_ = line;
    wake_ = wake;
    ready_ = ready;
    stopping_ = false;
    thread_ = std::thread([this] { Run(); });
    return true;
}

void SerialDevice::AcceptLine() {
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    // One line at a time: a new peer takes it over (a virtual machine that
    // was restarted connects again before its old connection is seen gone).
    if (master_ >= 0) DropLine();
    epoll_event in{};
    in.events = EPOLLIN;
    in.data.fd = fd;
    if (::epoll_ctl(ready_, EPOLL_CTL_ADD, fd, &in) != 0) {
        ::close(fd);
        return;
    }
    std::lock_guard lock(writeMu_);
    master_ = fd;
}

void SerialDevice::DropLine() {
    ::epoll_ctl(ready_, EPOLL_CTL_DEL, master_, nullptr);
    std::lock_guard lock(writeMu_);
    ::close(master_);
    master_ = -1;
}

void SerialDevice::Stop() {
    {
        std::lock_guard lock(stopMu_);
        stopping_ = true;
    }
    stopCv_.notify_all();
    if (wake_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    for (int* fd : {&master_, &slave_, &wake_, &ready_, &listen_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
    socketPath_.clear();
}

std::string SerialDevice::PortName() const {
    return portName_;
}

std::vector<std::vector<uint8_t>> SerialDevice::Packets() const {
    std::lock_guard lock(lineMu_);
    return packets_;
}

bool SerialDevice::WaitPackets(size_t n, int timeoutMs) const {
    std::unique_lock lock(lineMu_);
    return lineCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return packets_.size() >= n; });
}

std::vector<uint8_t> SerialDevice::LineBytes() const {
    std::lock_guard lock(lineMu_);
    return lineBytes_;
}

size_t SerialDevice::BadChecksumCount() const {
    std::lock_guard lock(lineMu_);
    return badChecksum_;
}

void SerialDevice::KeepRecords(bool keep) {
    std::lock_guard lock(lineMu_);
    keepRecords_ = keep;
}

void SerialDevice::ClearLine() {
    std::lock_guard lock(lineMu_);
    packets_.clear();
    lineBytes_.clear();
    badChecksum_ = 0;
}

bool SerialDevice::Send(std::span<const uint8_t> bytes) {
    return WriteAll(bytes);
}

size_t SerialDevice::HostQueued() const {
    int n = 0;
    if (slave_ < 0 || ::ioctl(slave_, FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<size_t>(n);
}

bool SerialDevice::WaitHostQueued(size_t n, int timeoutMs) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Bytes written to the master reach the slave's queue through the
    // kernel's work queue, a little later than the write returns.
    while (HostQueued() < n) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

bool SerialDevice::Pause(int ms) {
    if (ms <= 0) return !stopping_;
    std::unique_lock lock(stopMu_);
    return !stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_.load(); });
}

bool SerialDevice::WriteAll(std::span<const uint8_t> bytes) {
    std::lock_guard lock(writeMu_);
    // No line (not started, or a socket without a peer): nowhere to write.
    if (master_ < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        // The slave's input queue is full (nobody reads the host side): wait
        // a while for room, then give up on the rest.
        pollfd p{master_, POLLOUT, 0};
        if (stopping_ || ::poll(&p, 1, kWriteStallMs) <= 0) return false;
    }
    return true;
}

void SerialDevice::Run() {
    std::vector<uint8_t> pending;  // the packet so far; keeps its room from packet to packet
    pending.reserve(2048);
    uint8_t buf[4096];
    while (!stopping_) {
        epoll_event events[2];
        const int got = ::epoll_wait(ready_, events, 2, -1);
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        uint32_t line = 0;
        bool woken = false;
        bool peer = false;
        for (int i = 0; i < got; ++i) {
            if (events[i].data.fd == wake_) woken = true;
            if (listen_ >= 0 && events[i].data.fd == listen_) peer = true;
            if (master_ >= 0 && events[i].data.fd == master_) line = events[i].events;
        }
        if (stopping_ || woken) break;
        if (peer) {
            // The old line's events of this round are no longer the line's.
            AcceptLine();
            pending.clear();
            continue;
        }
        if (listen_ >= 0 && line != 0 && (line & EPOLLIN) == 0) {
            // The peer hung up: the next connection starts a fresh line.
            DropLine();
            pending.clear();
            continue;
        }
        if ((line & EPOLLIN) == 0) {
            // The slave is held open by this device, so a hang-up cannot
            // last; do not spin on it.
            if (line != 0) Pause(1);
            continue;
        }
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (listen_ >= 0) {
                DropLine();
                pending.clear();
                continue;
            }
            Pause(1);
            continue;
        }
        {
            std::lock_guard lock(lineMu_);
            if (keepRecords_) {
                const size_t room = kMaxLineLog - std::min(kMaxLineLog, lineBytes_.size());
                lineBytes_.insert(lineBytes_.end(), buf, buf + std::min(room, static_cast<size_t>(n)));
            }
        }
        const uint8_t* at = buf;
        const uint8_t* const end = buf + n;
        while (at < end) {
            const auto* term =
                static_cast<const uint8_t*>(std::memchr(at, kTerm, static_cast<size_t>(end - at)));
            const uint8_t* runEnd = term != nullptr ? term : end;
            // A run that never ends is no packet; keep memory bounded.
            const size_t room = kMaxPending - std::min(kMaxPending, pending.size());
            pending.insert(pending.end(), at, at + std::min(room, static_cast<size_t>(runEnd - at)));
            if (term == nullptr) break;
            OnPacket(pending);
            pending.clear();
            if (stopping_) return;
            at = term + 1;
        }
    }
}

void SerialDevice::OnPacket(std::span<const uint8_t> packet) {
    std::optional<std::vector<uint8_t>> frame = DecodeSerialPacket(packet);
    {
        std::lock_guard lock(lineMu_);
        if (keepRecords_) packets_.emplace_back(packet.begin(), packet.end());
        if (!frame) ++badChecksum_;
    }
    lineCv_.notify_all();
    if (!frame) return;
    // The plan stays in use, under the lock, until this command is answered.
    std::lock_guard planInUse(faultsMu_);
    int copies = 1;
    if (FaultPlan* faults = faults_.load()) {
        // Answers held back for a reorder go out now, ahead of the answer
        // to this command.
        for (const std::vector<uint8_t>& h : held_) {
            if (!WriteAll(h)) break;
        }
        held_.clear();
        const FaultPlan::CommandFate fate = faults->OnCommand();
        if (fate.restartBefore) faults->Restart();
        copies = fate.copies;
    }
    for (int copy = 0; copy < copies; ++copy) {
        std::optional<Device::Reply> reply = device_->Handle(*frame);
        if (reply && reply->action.kind != Action::Kind::kSilent) Answer(*reply);
    }
}

void SerialDevice::Answer(const Device::Reply& reply) {
    const Action& a = reply.action;
    std::vector<uint8_t> line;
    if (a.kind == Action::Kind::kOversize) {
        line.assign(a.noiseBefore, kNoise);
        line.insert(line.end(), kOversizeLen - 1, kFiller);
        if (!a.cutBeforeTerminator) line.push_back(kTerm);
    } else {
        line = EncodeSerialPacket(reply.frame, !a.cutBeforeTerminator, a.badChecksum);
        if (a.noiseBefore > 0) line.insert(line.begin(), a.noiseBefore, kNoise);
    }
    if (!Pause(a.delayMs)) return;
    FaultPlan* faults = faults_.load();
    if (faults == nullptr) {
        WritePieces(line, a);
        return;
    }
    for (FaultPlan::Delivery& d : faults->OnAnswer(line)) {
        if (d.held) {
            held_.push_back(std::move(d.bytes));
            continue;
        }
        if (!Pause(d.delayMs)) return;
        if (!(d.noise ? WriteAll(d.bytes) : WritePieces(d.bytes, a))) return;
    }
}

bool SerialDevice::WritePieces(std::span<const uint8_t> line, const Action& a) {
    if (line.empty()) return true;
    const size_t pieces = static_cast<size_t>(std::clamp<int>(a.pieces, 1, static_cast<int>(line.size())));
    size_t sent = 0;
    for (size_t k = 0; k < pieces; ++k) {
        if (k > 0 && !Pause(a.pieceGapMs)) return false;
        const size_t end = line.size() * (k + 1) / pieces;
        if (!WriteAll(line.subspan(sent, end - sent))) return false;
        sent = end;
    }
    lastAnswerEndNs_ = NowNs();
    return true;
}

void SerialDevice::SetFaults(FaultPlan* plan) {
    std::lock_guard hold(faultsMu_);
    faults_.store(plan);
}

}  // namespace devcmd::sim
