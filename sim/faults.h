// Fault injection for the simulated devices and their carriers: a seeded plan
// of what goes wrong, which the carriers (sim/udp_device.*, sim/serial_device.*)
// consult for every command they take and every answer they send.
//
// The faults, each chosen for a share of the commands or answers:
//
//   lose-command       the command never reaches the device: it does not act,
//                      records nothing and answers nothing
//   lose-answer        the device acts on the command (a firmware chunk is
//                      stored), but its answer never reaches the host; the
//                      host's retry then reaches the device a second time
//   duplicate-command  the command reaches the device twice; it acts and
//                      answers twice
//   duplicate-answer   the answer reaches the host twice
//   delay              the answer is held back delay-ms (a range) before it
//                      goes out
//   reorder            the answer is held back until the next command has
//                      reached the device (normally the host's retry), and
//                      goes out just ahead of that command's answer: an old
//                      answer arriving after a retry
//   corrupt            1..corrupt-bytes bytes of the answer, as it goes onto
//                      the wire, are changed (serial: the escaped line bytes,
//                      so a terminator can appear inside a packet)
//   noise              a burst of 1..noise-bytes random bytes goes out before
//                      the answer (serial: on the line between packets; UDP:
//                      a stray datagram to the host)
//   restart            the device restarts just before it takes the command
//                      and forgets what it held (the firmware segment being
//                      received); restart-at names command numbers for it
//
// lose-command-at and lose-answer-at name commands and answers (numbered
// from 1, in the order the carrier meets them) that are lost in any case,
// for a test that needs one fault at one place.
//
// Replaying a failure: every decision is a function of the seed, the kind of
// decision and the running number of the command or answer it is about, and
// of nothing else (no clock, no shared random stream). The same seed and the
// same sequence of commands give the same faults; Describe() gives the
// option text to pass again.
//
// Options as text, the form the simulator program and the tests take:
//
//   seed=7,lose-command=0.1,lose-answer=0.1,delay=0.05,delay-ms=5-40,
//   reorder=0.02,corrupt=0.01,corrupt-bytes=3,noise=0.05,noise-bytes=32,
//   duplicate-command=0.01,duplicate-answer=0.01,restart-at=100+250,
//   lose-command-at=8,lose-answer-at=3+9
//
// Thread-safe: several carriers may share one plan.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace devcmd::sim {

struct FaultOptions {
    uint64_t seed = 1;
    double loseCommand = 0;
    double loseAnswer = 0;
    double duplicateCommand = 0;
    double duplicateAnswer = 0;
    double delay = 0;
    int delayMinMs = 1;
    int delayMaxMs = 50;
    double reorder = 0;
    double corrupt = 0;
    int corruptMaxBytes = 3;
    double noise = 0;
    int noiseMaxBytes = 32;
    double restart = 0;
    std::vector<uint64_t> restartAt;      // command numbers, from 1
    std::vector<uint64_t> loseCommandAt;  // command numbers lost whatever the share
    std::vector<uint64_t> loseAnswerAt;   // answer numbers lost whatever the share
};

// Parses the text form above into *out (starting from the defaults). False
// with a reason in *error for an unknown name, a malformed value or a share
// outside 0..1.
bool ParseFaultOptions(std::string_view text, FaultOptions* out, std::string* error);

class FaultPlan {
  public:
    explicit FaultPlan(FaultOptions options = {});

    const FaultOptions& options() const { return options_; }
    // The options as text, parseable by ParseFaultOptions.
    std::string Describe() const;

    // What happens to one command on its way to the device.
    struct CommandFate {
        int copies = 1;              // 0: lost; 2: it arrives twice
        bool restartBefore = false;  // the device restarts first
    };
    // Decides for the next command. A carrier calls it once per command that
    // it receives, before the device sees it, and calls Restart() first when
    // restartBefore is set.
    CommandFate OnCommand();

    // One piece of what reaches the host for an answer.
    struct Delivery {
        std::vector<uint8_t> bytes;
        int delayMs = 0;     // to wait before sending it
        bool held = false;   // keep it until the next command arrives, then send it first
        bool noise = false;  // a burst of noise, not the answer
    };
    // Decides for the next answer, given its bytes as they would go onto the
    // wire. Returns what to send instead, in order: empty when the answer is
    // lost, otherwise the (possibly corrupted) answer once or twice, with a
    // burst of noise ahead of it when noise strikes.
    std::vector<Delivery> OnAnswer(std::span<const uint8_t> answer);

    // What a restart does to the device: forget its segment, say. The
    // carriers call Restart(), which counts it and runs this.
    void SetRestartAction(std::function<void()> action);
    void Restart();

    struct Counts {
        uint64_t commands = 0;
        uint64_t commandsLost = 0;
        uint64_t commandsDuplicated = 0;
        uint64_t answers = 0;
        uint64_t answersLost = 0;
        uint64_t answersDuplicated = 0;
        uint64_t answersDelayed = 0;
        uint64_t answersReordered = 0;
        uint64_t answersCorrupted = 0;
        uint64_t noiseBursts = 0;
        uint64_t restarts = 0;
    };
    Counts counts() const;

  private:
    // A number in [0, 1) for decision `kind` about item `index`.
    double Draw(uint64_t kind, uint64_t index, uint64_t sub = 0) const;
    uint64_t Bits(uint64_t kind, uint64_t index, uint64_t sub = 0) const;

    FaultOptions options_;
    mutable std::mutex mu_;
    Counts counts_;
    std::function<void()> restartAction_;
};

// Text of a Counts, for test messages: "commands 4123 (lost 410, ...)".
std::string CountsText(const FaultPlan::Counts& c);

}  // namespace devcmd::sim
