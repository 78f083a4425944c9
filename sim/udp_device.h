// A simulated device on UDP: one socket, one serving thread, and the
// carrier-independent Device model (sim/device.h) deciding every answer.
//
//   devcmd::sim::UdpDevice dev;
//   ASSERT_TRUE(dev.Start("127.0.0.1", 0));       // port 0: any free port
//   dev.device().Script({.kind = Action::Kind::kSilent});
//   ... send command frames to 127.0.0.1:dev.Port() ...
//   dev.device().Received();                      // the command frames
//   dev.Datagrams();                              // who sent what, where
//
// Behaviour on the wire:
//  - every datagram received is recorded (Datagrams()); one that holds a
//    sound command frame is handed to device(), which records the command
//    and picks the answer (its script, a handler for the VCID, or status 0
//    followed by the command body);
//  - the answer goes back to the address and port the command came from,
//    sent from the address and port the command was sent to (also when the
//    device listens on the wildcard address);
//  - the UDP parts of an Action: delayMs (answered later; other commands are
//    served meanwhile), kSilent (never), kBadMarker / kBadDataBodyLength (a
//    broken frame), kOversize (a 1600-byte datagram, longer than any valid
//    frame), duplicate (the answer twice), badThenGood (a datagram with a
//    wrong frame marker, then the good answer).
//
// A device is served by a thread of its own (Start(ip, port)), or by a
// UdpLoop (sim/udp_loop.h) that serves many devices on one thread
// (Start(loop, ip, port)); what goes on the wire is the same either way.
//
// The socket is created by Start() on the calling thread, so it belongs to
// that thread's network namespace; the serving thread only uses it, and may
// stand in any namespace. This lets a test start devices inside other
// namespaces (see the many-device rig in sim/netns/rig.h).
//
// Thread-safe: the serving thread answers while a test scripts the device and
// reads the records from its own thread. Stop() and the destructor end the
// serving and close the socket; answers still waiting for their delay are
// dropped. A handler must not stop its own device (nor, on a loop, any
// device of that loop): Stop() waits for the serving thread.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim/device.h"

namespace devcmd::sim {

class FaultPlan;
class UdpLoop;

class UdpDevice {
  public:
    UdpDevice();
    ~UdpDevice();
    UdpDevice(const UdpDevice&) = delete;
    UdpDevice& operator=(const UdpDevice&) = delete;

    // Binds a UDP socket to ip:port (port 0: the system picks one) in the
    // calling thread's network namespace and starts serving. False when the
    // device already runs or the socket cannot be set up (errno tells why).
    bool Start(const std::string& ip = "127.0.0.1", uint16_t port = 0);
    // The same, served by `loop` instead of a thread of its own. The loop
    // must outlive the device's serving (Stop() or the destructor).
    bool Start(UdpLoop& loop, const std::string& ip = "127.0.0.1", uint16_t port = 0);
    // Stops serving and closes the socket. Safe to call more than once.
    void Stop();
    bool Running() const { return worker_.joinable() || loop_ != nullptr; }

    // Every answer leaves this long after its command arrived (on top of a
    // scripted delayMs), as from a device that takes that long to carry a
    // command out, a write to its flash say. Nothing is blocked meanwhile:
    // the device takes further commands, and a loop serves its other
    // devices. Zero (the default): answers leave as soon as they are made.
    void SetReplyDelay(std::chrono::nanoseconds delay);

    // The address and port bound (valid after a successful Start()).
    const std::string& Ip() const { return ip_; }
    uint16_t Port() const { return port_; }

    // The behaviour: script it, give it handlers, read the commands it took.
    Device& device() { return *device_; }
    const Device& device() const { return *device_; }

    // One datagram as it arrived.
    struct Datagram {
        std::string fromIp;  // the sender
        uint16_t fromPort = 0;
        std::string toIp;  // the address it was sent to
        size_t size = 0;
        int64_t atNs = 0;  // arrival, on the monotonic clock
    };
    std::vector<Datagram> Datagrams() const;
    size_t DatagramCount() const;
    // Waits until at least n datagrams arrived; false on time-out.
    bool WaitDatagrams(size_t n, int timeoutMs) const;
    // Datagrams sent back (duplicates and broken ones included). A datagram
    // is counted once its send returned, which may be after the peer has it.
    size_t AnswersSent() const;
    // Waits until at least n datagrams were sent back; false on time-out.
    bool WaitAnswers(size_t n, int timeoutMs) const;
    // Forgets the datagram records and the device's command records.
    void ClearRecords();
    // Keeps no datagram records from now on (keep = false; Datagrams()
    // stays empty, AnswersSent() still counts), or keeps them again. The
    // device's command records are its own (device().KeepRecords()).
    void KeepRecords(bool keep);

    // Consults `plan` (sim/faults.h) for every datagram received and every
    // datagram sent back from now on; nullptr turns faults off. The plan must
    // stay alive while it is set; once SetFaults() returns, the device no
    // longer uses the plan it replaced. Records (Datagrams()) show what reached the
    // device, a lost command included; AnswersSent() counts what went out.
    void SetFaults(FaultPlan* plan);

  private:
    friend class UdpLoop;
    // A datagram for the host, waiting for its time.
    struct Outgoing {
        int64_t dueNs = 0;  // 0: at once
        sockaddr_in to{};
        in_addr from{};
        std::vector<uint8_t> bytes;
    };
    // A datagram as recorded on the serving path: addresses kept as numbers
    // and turned into text only when a test asks for the records.
    struct Arrival {
        sockaddr_in from{};
        in_addr to{};
        size_t size = 0;
        int64_t atNs = 0;
    };
    // Binds the socket (see Start()); false with errno set on failure.
    bool Open(const std::string& ip, uint16_t port);
    void Serve();  // the thread of its own
    // The serving steps, on the thread that serves the device (its own or
    // its loop's). Receive() takes one datagram, records it and queues its
    // answers; SendDue() sends what is due and tells when the next queued
    // answer is (kNever: none is queued).
    enum class Got { kOne, kNone, kBroken };
    Got Receive(std::span<uint8_t> buf, int flags);
    static constexpr int64_t kNever = INT64_MAX;
    int64_t SendDue();

    std::unique_ptr<Device> device_;
    std::string ip_;
    uint16_t port_ = 0;
    int sock_ = -1;
    int wake_ = -1;
    bool wildcard_ = false;  // bound to 0.0.0.0: answers name their source address
    std::thread worker_;
    UdpLoop* loop_ = nullptr;
    uint64_t loopKey_ = 0;  // the loop's name for the device
    std::atomic<int64_t> replyDelayNs_{0};
    std::atomic<FaultPlan*> faults_{nullptr};
    // Held while the serving thread consults the plan for one command and its
    // answers, so that SetFaults() returns only once the old plan is out of use.
    std::mutex faultsMu_;
    std::atomic<bool> stopping_{false};
    // The serving thread's own: answers in order of arrival, sent when due,
    // and those a fault plan holds back until the next command.
    std::vector<Outgoing> queue_;
    std::vector<Outgoing> held_;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Arrival> datagrams_;
    size_t answersSent_ = 0;
    bool keepRecords_ = true;
};

}  // namespace devcmd::sim
