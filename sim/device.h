// The simulated device's behaviour, independent of the carrier.
//
// A Device takes command frames (as a UDP datagram holds them, or as a
// serial packet holds them once the packet framing is undone), records each,
// and decides the answer: by default status 0 followed by an echo of the
// command body, or a handler registered for the VCID (relay, firmware sink),
// or the next scripted Action. The carriers (sim/udp_device.*,
// sim/serial_device.*) apply the carrier-specific parts of an Action.
//
// Thread-safe: a carrier's thread calls Handle() while a test scripts and
// inspects the device from its own thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace devcmd::sim {

// One command frame as the device received it.
struct Command {
    uint16_t vcid = 0;
    uint32_t accessId = 0;
    std::vector<uint8_t> body;
    std::vector<uint8_t> frame;  // the whole frame, lead-in included
};

// Parses a whole command frame (lead-in included). Checks the frame marker,
// the Data Body Length against the frame's size and the body bounds;
// nullopt when the frame is not sound.
std::optional<Command> ParseFrame(std::span<const uint8_t> frame);

// Builds a whole frame (lead-in included) around `body`, as a device answers.
std::vector<uint8_t> BuildFrame(uint16_t vcid, uint32_t accessId, std::span<const uint8_t> body);

// How to answer one command. Fields that a carrier does not know are ignored
// by it.
struct Action {
    enum class Kind {
        kAnswer,             // a sound answer
        kSilent,             // no answer at all
        kBadMarker,          // frame marker byte 9 wrong
        kBadDataBodyLength,  // Data Body Length 19
        kOversize,           // an answer longer than any valid frame (UDP 1600 bytes, serial 3000)
    };
    Kind kind = Kind::kAnswer;
    std::optional<std::vector<uint8_t>> body;  // answer body; unset: the handler's
    int delayMs = 0;                           // wait before answering

    // UDP
    bool duplicate = false;    // send the answer twice
    bool badThenGood = false;  // a bad-marker datagram first, then the answer
    // Serial
    int pieces = 1;                    // split the packet into this many writes
    int pieceGapMs = 0;                // pause between the pieces
    bool badChecksum = false;          // flip the checksum
    bool cutBeforeTerminator = false;  // leave the terminator off
    size_t noiseBefore = 0;            // bytes of noise (not a2) before the packet
};

class Device {
  public:
    using Handler = std::function<std::vector<uint8_t>(const Command&)>;

    Device();

    // Answers commands with this VCID through `handler` (the answer body).
    void SetHandler(uint16_t vcid, Handler handler);
    // Queues actions for the next commands, one each, in order; once the
    // queue is empty every command gets a sound answer.
    void Script(Action action);
    void Script(Action action, int times);
    void ClearScript();

    struct Reply {
        Action action;
        std::vector<uint8_t> frame;  // the answer frame, lead-in included (empty when silent)
    };
    // Takes one received frame. A frame that does not parse is recorded in
    // Garbage() and gets nullopt (the device ignores it, as real ones do).
    std::optional<Reply> Handle(std::span<const uint8_t> frame);

    std::vector<Command> Received() const;
    size_t ReceivedCount() const;
    // Commands received while records are kept, since the last
    // ClearReceived(): ReceivedCount() and those dropped for the limit.
    size_t ReceivedTotal() const;
    // Record keeping. By default every command is kept for Received(); a
    // program that runs for long and reads no records turns that off
    // (keep = false), and one that reads only the latest keeps at most
    // `limit` of them (0: all), the oldest dropped first. Every command is
    // handed to `note`, when set, on the carrier's thread outside the
    // device's lock; with keep = false, Received() and ReceivedCount() stay
    // empty. Garbage is counted either way.
    using Note = std::function<void(const Command&)>;
    void KeepRecords(bool keep, Note note = nullptr, size_t limit = 0);
    size_t GarbageCount() const;
    // Waits until at least n commands were received; false on time-out.
    bool WaitReceived(size_t n, int timeoutMs) const;
    void ClearReceived();

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    // Shared, so that a command takes a reference rather than a copy of the
    // handler out of the lock.
    std::map<uint16_t, std::shared_ptr<const Handler>> handlers_;
    std::deque<Action> script_;
    std::deque<Command> received_;
    size_t total_ = 0;
    size_t limit_ = 0;
    size_t garbage_ = 0;
    bool keep_ = true;
    std::shared_ptr<const Note> note_;
};

}  // namespace devcmd::sim
