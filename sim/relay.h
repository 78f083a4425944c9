// The relay function of a simulated attached device.
//
// A Relay plugs into an attached sim::Device as its handler for the relay
// command (VCID 0x3001). For each relay command it checks the envelope
// (docs/wire-format.md, "Relay envelope"; this is the simulator's own
// decoder, independent of the library's), restores the inner frame's
// lead-in, hands the frame to the simulated remote device registered for the
// address (its Handle(), so the remote device records it and answers through
// its own handlers and script), and answers
//
//    0   1  status (0: the remote device's response follows)
//    1   3  zero
//    4   8  the remote address, echoed
//   12   4  zero
//   16   4  M, little-endian: the bytes that follow
//   20   M  the remote device's response frame without its lead-in
//
// Bytes 1..19 mirror the envelope's layout; the host does not read them.
//
// When the remote device cannot be reached the attached device still answers,
// with one of the status values below and no carried frame (M = 0, a 20-byte
// body): an unsound envelope, an address with no remote device behind it, or
// a remote device that stays silent. A remote answer is carried whole, even
// one too long for the outer frame, so that a host's refusal can be tested.
//
// Scripting: each relay command takes the next scripted Step, if any. A step
// sets the status answered and whether the inner frame is forwarded at all;
// status 0x12 (send again) is scripted without forwarding, as a busy relay
// answers it, so the remote device sees only the attempt that goes through.
//
// Thread-safe: the attached device's carrier thread runs the handler while a
// test scripts and inspects the relay. The Relay's state is shared with the
// handler it installs, so the attached device may outlive the Relay object;
// the remote devices must outlive every relay command that reaches them.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "sim/device.h"

namespace devcmd::sim {

class Relay {
  public:
    static constexpr uint16_t kVcid = 0x3001;

    // Status values the attached device answers with.
    static constexpr uint8_t kStatusOk = 0x00;
    static constexpr uint8_t kStatusAgain = 0x12;           // busy: send the command again
    static constexpr uint8_t kStatusBadEnvelope = 0x10;     // the envelope is not sound
    static constexpr uint8_t kStatusUnknownAddress = 0x11;  // no remote device at the address
    static constexpr uint8_t kStatusRemoteSilent = 0x13;    // the remote device did not answer

    using Address = std::array<uint8_t, 8>;

    // How to answer one relay command.
    struct Step {
        uint8_t status = kStatusOk;
        // true: forward the inner frame and carry the remote device's answer
        // (a silent remote device then turns the status into
        // kStatusRemoteSilent); false: answer the status alone, M = 0.
        bool forward = true;
    };

    // One relay command as the attached device handled it.
    struct Record {
        std::vector<uint8_t> envelope;  // the relay command's body as received
        bool envelopeOk = false;
        Address address{};
        std::vector<uint8_t> inner;   // the inner frame, lead-in restored (empty if the envelope is unsound)
        bool forwarded = false;       // the inner frame was handed to a remote device
        uint8_t status = 0;           // the status answered
        std::vector<uint8_t> answer;  // the answer body sent back to the host
    };

    Relay();

    // Installs the relay as `attached`'s handler for VCID 0x3001.
    void AttachTo(Device& attached);
    // Makes `remote` the device reached at `address` (replacing any other).
    void AddRemote(const Address& address, Device& remote);

    void Script(Step step, int times = 1);
    // Shorthand: answer 0x12 (send again) to the next `times` relay commands.
    void ScriptAgain(int times);
    void ClearScript();

    std::vector<Record> Records() const;
    size_t RecordCount() const;
    // Relay commands handled since the last ClearRecords(), whether their
    // records are kept or not.
    size_t RecordTotal() const;
    void ClearRecords();
    // Keeps only the latest `limit` records (0, the default: all of them),
    // so that a long run under load does not grow without end.
    void LimitRecords(size_t limit);

    // The answer body for one relay command; what the installed handler runs.
    std::vector<uint8_t> Handle(const Command& cmd);

  private:
    struct State {
        mutable std::mutex mu;
        std::map<Address, Device*> remotes;
        std::deque<Step> script;
        std::deque<Record> records;
        size_t limit = 0;
        size_t total = 0;
    };
    static std::vector<uint8_t> Run(State& state, std::span<const uint8_t> envelope);

    std::shared_ptr<State> state_;
};

}  // namespace devcmd::sim
