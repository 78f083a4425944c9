// The simulator's own parser and builder of command frames, written from
// docs/wire-format.md and independent of the library's (protocol/frame.cpp):
// each checks the other, so neither borrows from the other.
#include "sim/device.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace devcmd::sim {

namespace {

// Command frames are parsed and built around a fixed 30-byte header, with the marker at bytes 2 to
// 9 and the body from byte 30. Handle() parses a frame, records it and picks an action and handler
// under the mutex, then builds the answer outside it. Tests reach the same records, script and
// handlers through the locked methods.
constexpr uint8_t kMarker[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xab};
constexpr size_t kHeader = 30;
constexpr size_t kMaxBody = 1440;

}  // namespace

std::optional<Command> ParseFrame(std::span<const uint8_t> f) {
    // Must come first: the fixed offsets below rely on at least 34 bytes, which also means a body
    // of 4 or more.
    if (f.size() < kHeader + 4 || f.size() > kHeader + kMaxBody) return std::nullopt;
    if (std::memcmp(f.data() + 2, kMarker, sizeof kMarker) != 0) return std::nullopt;
    // Little-endian, counted from byte 14: a 4-byte body makes a 34-byte frame with length 20.
    const size_t dataBodyLen = f[12] | (f[13] << 8);
    if (14 + dataBodyLen != f.size()) return std::nullopt;
    Command c;
    // Big-endian, unlike the length and VCID around it.
    c.accessId = (uint32_t{f[22]} << 24) | (uint32_t{f[23]} << 16) | (uint32_t{f[24]} << 8) | f[25];
    c.vcid = static_cast<uint16_t>(f[26] | (f[27] << 8));
    c.body.assign(f.begin() + kHeader, f.end());
    c.frame.assign(f.begin(), f.end());
    return c;
}

std::vector<uint8_t> BuildFrame(uint16_t vcid, uint32_t accessId, std::span<const uint8_t> body) {
    const size_t n = body.size();
    std::vector<uint8_t> f(kHeader + n, 0);
    std::memcpy(f.data() + 2, kMarker, sizeof kMarker);
    f[10] = 0x03;
    f[12] = static_cast<uint8_t>(n + 16);
    f[13] = static_cast<uint8_t>((n + 16) >> 8);
    f[14] = 0x01;
    f[15] = 0xf0;
    // Counts from byte 22 to the end, so it is 8 less than the length at bytes 12 and 13.
    const uint32_t inner = static_cast<uint32_t>(n + 8);
    for (int i = 0; i < 4; ++i) f[18 + i] = static_cast<uint8_t>(inner >> (8 * i));
    for (int i = 0; i < 4; ++i) f[22 + i] = static_cast<uint8_t>(accessId >> (24 - 8 * i));
    f[26] = static_cast<uint8_t>(vcid);
    f[27] = static_cast<uint8_t>(vcid >> 8);
    if (n != 0) std::memcpy(f.data() + kHeader, body.data(), n);
    return f;
}

Device::Device() = default;

void Device::SetHandler(uint16_t vcid, Handler handler) {
    std::lock_guard lock(mu_);
    // Replacing a handler leaves a call already running on the old one unharmed, since Handle()
    // holds its own reference. An empty handler falls back to the echo.
    handlers_[vcid] = std::make_shared<const Handler>(std::move(handler));
}

void Device::Script(Action action) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(action));
}

void Device::Script(Action action, int times) {
    // Each call takes the lock itself, so holding it around this loop would deadlock.
    for (int i = 0; i < times; ++i) Script(action);
}

void Device::ClearScript() {
    std::lock_guard lock(mu_);
    script_.clear();
}

std::optional<Device::Reply> Device::Handle(std::span<const uint8_t> frame) {
    std::optional<Command> cmd = ParseFrame(frame);
    std::shared_ptr<const Handler> handler;
    std::shared_ptr<const Note> note;
    Reply reply;
    {
        std::lock_guard lock(mu_);
        // An unparsable frame returns before the script is touched, so it uses up no action.
        if (!cmd) {
            ++garbage_;
            cv_.notify_all();
            return std::nullopt;
        }
        if (keep_) {
            ++total_;
            received_.push_back(*cmd);
            if (limit_ != 0 && received_.size() > limit_) received_.pop_front();
        }
        // Waiters wake before the note and handler run, so WaitReceived() can return while the
        // answer is still unbuilt.
        cv_.notify_all();
        note = note_;
        if (!script_.empty()) {
            reply.action = std::move(script_.front());
            script_.pop_front();
        }
        if (auto it = handlers_.find(cmd->vcid); it != handlers_.end()) handler = it->second;
    }
    if (note && *note) (*note)(*cmd);
    // The command is recorded and noted by now, but its handler never runs.
    if (reply.action.kind == Action::Kind::kSilent) return reply;

    std::vector<uint8_t> body;
    // A scripted body replaces the handler's, which is then not called.
    if (reply.action.body) {
        body = *reply.action.body;
    } else if (handler && *handler) {
        body = (*handler)(*cmd);
    } else {
        // Status 0, then as much of the command body as fits an answer.
        body.push_back(0);
        // One byte goes to the status: a 1440-byte command body is echoed as its first 1439 bytes.
        body.insert(body.end(), cmd->body.begin(),
                    cmd->body.begin() + static_cast<long>(std::min(cmd->body.size(), kMaxBody - 1)));
    }
    reply.frame = BuildFrame(cmd->vcid, cmd->accessId, body);
    switch (reply.action.kind) {
        case Action::Kind::kBadMarker:
            reply.frame[9] = 0xaa;
            break;
        case Action::Kind::kBadDataBodyLength:
            // 19 would match only a 33-byte frame, shorter than ParseFrame() accepts.
            reply.frame[12] = 19;
            reply.frame[13] = 0;
            break;
        default:
            break;
    }
    return reply;
}

std::vector<Command> Device::Received() const {
    std::lock_guard lock(mu_);
    return std::vector<Command>(received_.begin(), received_.end());
}

size_t Device::ReceivedCount() const {
    std::lock_guard lock(mu_);
    return received_.size();
}

size_t Device::ReceivedTotal() const {
    std::lock_guard lock(mu_);
    return total_;
}

size_t Device::GarbageCount() const {
    std::lock_guard lock(mu_);
    return garbage_;
}

bool Device::WaitReceived(size_t n, int timeoutMs) const {
    std::unique_lock lock(mu_);
    // Tests the running total, so records dropped for the limit still count; while records are off
    // it does not advance.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return total_ >= n; });
}

void Device::KeepRecords(bool keep, Note note, size_t limit) {
    std::lock_guard lock(mu_);
    keep_ = keep;
    limit_ = limit;
    while (limit_ != 0 && received_.size() > limit_) received_.pop_front();
    note_ = note ? std::make_shared<const Note>(std::move(note)) : nullptr;
}

void Device::ClearReceived() {
    std::lock_guard lock(mu_);
    received_.clear();
    // Later WaitReceived() calls count from zero again; script and handlers stay.
    total_ = 0;
    garbage_ = 0;
}

}  // namespace devcmd::sim
