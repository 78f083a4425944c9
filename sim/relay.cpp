#include "sim/relay.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace devcmd::sim {

namespace {

constexpr size_t kEnvelopeHeader = 20;
constexpr uint8_t kMarker[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xab};
// The carried part of the smallest frame: marker to the end of a 4-byte body.
constexpr size_t kMinCarried = 32;

uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// The envelope is sound when its fixed fields are zero, N counts exactly the
// bytes that follow, and those bytes are a frame from its marker on whose
// Data Body Length agrees with its size.
bool EnvelopeSound(std::span<const uint8_t> e) {
    // Must come first: the subtraction below would wrap on a shorter body.
    if (e.size() < kEnvelopeHeader) return false;
    if (!AllZero(e.data(), 4) || !AllZero(e.data() + 12, 4)) return false;
    const size_t carried = e.size() - kEnvelopeHeader;
    // The minimum also keeps the reads of f[10] and f[11] below in range.
    if (Le32(e.data() + 16) != carried || carried < kMinCarried) return false;
    const uint8_t* f = e.data() + kEnvelopeHeader;  // the frame from its offset 2
    if (std::memcmp(f, kMarker, sizeof kMarker) != 0) return false;
    const size_t dataBodyLen = f[10] | (f[11] << 8);
    // The 12 bytes are the marker, two more and the length itself, so the smallest carried part,
    // 32 bytes, must state a length of 20.
    return 12 + dataBodyLen == carried;
}

// Status, the envelope's layout echoed, then the carried frame.
std::vector<uint8_t> Answer(uint8_t status, const uint8_t* address, std::span<const uint8_t> frame) {
    // The lead-in is not carried; an empty frame gives M = 0 and a bare 20-byte body.
    const size_t carried = frame.size() >= 2 ? frame.size() - 2 : 0;
    std::vector<uint8_t> body(kEnvelopeHeader + carried, 0);
    body[0] = status;
    if (address != nullptr) std::memcpy(body.data() + 4, address, 8);
    // Low byte first: 300 carried bytes are written as 2c 01 00 00.
    for (int i = 0; i < 4; ++i) body[16 + i] = static_cast<uint8_t>(carried >> (8 * i));
    if (carried != 0) std::memcpy(body.data() + kEnvelopeHeader, frame.data() + 2, carried);
    return body;
}

}  // namespace

Relay::Relay() : state_(std::make_shared<State>()) {}

void Relay::AttachTo(Device& attached) {
    // The handler holds its own reference to the state and not `this`, so it stays valid after the
    // Relay is gone.
    attached.SetHandler(kVcid, [state = state_](const Command& cmd) { return Run(*state, cmd.body); });
}

void Relay::AddRemote(const Address& address, Device& remote) {
    std::lock_guard lock(state_->mu);
    state_->remotes[address] = &remote;
}

void Relay::Script(Step step, int times) {
    std::lock_guard lock(state_->mu);
    for (int i = 0; i < times; ++i) state_->script.push_back(step);
}

void Relay::ScriptAgain(int times) {
    // Script() takes the mutex, which is not recursive, so it must not be held here.
    Script(Step{kStatusAgain, false}, times);
}

void Relay::ClearScript() {
    std::lock_guard lock(state_->mu);
    state_->script.clear();
}

std::vector<Relay::Record> Relay::Records() const {
    std::lock_guard lock(state_->mu);
    return std::vector<Record>(state_->records.begin(), state_->records.end());
}

size_t Relay::RecordCount() const {
    std::lock_guard lock(state_->mu);
    return state_->records.size();
}

size_t Relay::RecordTotal() const {
    std::lock_guard lock(state_->mu);
    return state_->total;
}

void Relay::ClearRecords() {
    std::lock_guard lock(state_->mu);
    state_->records.clear();
    state_->total = 0;
}

void Relay::LimitRecords(size_t limit) {
    std::lock_guard lock(state_->mu);
    state_->limit = limit;
    while (limit != 0 && state_->records.size() > limit) state_->records.pop_front();
}

std::vector<uint8_t> Relay::Handle(const Command& cmd) {
    // A direct call uses up a scripted step and leaves a record, just as one through the attached
    // device does.
    return Run(*state_, cmd.body);
}

std::vector<uint8_t> Relay::Run(State& state, std::span<const uint8_t> envelope) {
    Record rec;
    rec.envelope.assign(envelope.begin(), envelope.end());
    rec.envelopeOk = EnvelopeSound(envelope);

    Step step;
    Device* remote = nullptr;
    {
        std::lock_guard lock(state.mu);
        if (!state.script.empty()) {
            step = state.script.front();
            state.script.pop_front();
        }
        if (rec.envelopeOk) {
            std::memcpy(rec.address.data(), envelope.data() + 4, 8);
            if (auto it = state.remotes.find(rec.address); it != state.remotes.end()) remote = it->second;
        }
    }

    if (!rec.envelopeOk) {
        rec.status = kStatusBadEnvelope;
        rec.answer = Answer(rec.status, nullptr, {});
    } else {
        rec.inner.assign(2, 0);
        rec.inner.insert(rec.inner.end(), envelope.begin() + kEnvelopeHeader, envelope.end());
        if (!step.forward) {
            rec.status = step.status;
            rec.answer = Answer(rec.status, rec.address.data(), {});
        } else if (remote == nullptr) {
            rec.status = kStatusUnknownAddress;
            rec.answer = Answer(rec.status, rec.address.data(), {});
        } else {
            // The remote device is called without the relay's lock held: it
            // may take its time (a scripted delay) while a test inspects us.
            rec.forwarded = true;
            std::optional<Device::Reply> reply = remote->Handle(rec.inner);
            if (reply && reply->action.delayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(reply->action.delayMs));
            if (!reply || reply->frame.empty()) {
                rec.status = kStatusRemoteSilent;
                rec.answer = Answer(rec.status, rec.address.data(), {});
            } else {
                rec.status = step.status;
                rec.answer = Answer(rec.status, rec.address.data(), reply->frame);
            }
        }
    }

    std::vector<uint8_t> answer = rec.answer;
    std::lock_guard lock(state.mu);
    state.records.push_back(std::move(rec));
    if (state.limit != 0 && state.records.size() > state.limit) state.records.pop_front();
    ++state.total;
    return answer;
}

}  // namespace devcmd::sim
