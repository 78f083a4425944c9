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
// The socket is created by Start() on the calling thread, so it belongs to
// that thread's network namespace; the serving thread only uses it. This
// lets a test start devices inside other namespaces (see the many-device
// rig in sim/netns/rig.h).
//
// Thread-safe: the serving thread answers while a test scripts the device and
// reads the records from its own thread. The destructor stops the thread and
// closes the socket; answers still waiting for their delay are dropped.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/device.h"

namespace devcmd::sim {

class FaultPlan;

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
    // Stops serving and closes the socket. Safe to call more than once.
    void Stop();
    bool Running() const { return worker_.joinable(); }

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
    struct Outgoing;
    // A datagram as recorded on the serving path: addresses kept as numbers
    // and turned into text only when a test asks for the records.
    struct Arrival {
        sockaddr_in from{};
        in_addr to{};
        size_t size = 0;
        int64_t atNs = 0;
    };
    void Serve();

    std::unique_ptr<Device> device_;
    std::string ip_;
    uint16_t port_ = 0;
    int sock_ = -1;
    int wake_ = -1;
    bool wildcard_ = false;  // bound to 0.0.0.0: answers name their source address
    std::thread worker_;
    std::atomic<FaultPlan*> faults_{nullptr};
    // Held while the serving thread consults the plan for one command and its
    // answers, so that SetFaults() returns only once the old plan is out of use.
    std::mutex faultsMu_;
    std::atomic<bool> stopping_{false};

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Arrival> datagrams_;
    size_t answersSent_ = 0;
    bool keepRecords_ = true;
};

}  // namespace devcmd::sim
