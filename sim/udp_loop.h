// One thread serving many simulated UDP devices, in place of a thread each:
// an epoll set of their sockets, and their delayed answers kept as timers of
// the loop.
//
//   devcmd::sim::UdpLoop loop;                      // or loop({.busyWaitUs = 200})
//   devcmd::sim::UdpDevice a, b;
//   a.Start(loop, "127.0.0.1", 0);
//   b.Start(loop, "127.0.0.1", 0);
//   a.SetReplyDelay(std::chrono::milliseconds(1));  // b is not held up by it
//
// Why: a datagram for a device whose thread sleeps has to wake that thread,
// and the sender pays for the wake-up, on a virtual machine tens of
// microseconds when the thread's processor is idle; a thread that is awake
// costs the sender nothing. A host talking to many devices in turn meets
// one loop that is often still at work instead of many sleeping threads,
// and with busyWaitUs the loop stays awake for that long after its last
// piece of work, so that the next datagram finds it looking (at the price
// of a processor kept busy meanwhile).
//
// What goes on the wire is the same as with a thread for each device: each
// device takes its datagrams in order and sends its answers in the order it
// made them, each when due. Handlers run on the loop's thread, so a handler
// that blocks holds up every device of the loop (UdpDevice::SetReplyDelay()
// is the way to make a device slow).
//
// The thread starts with the first device and ends with the loop. Every
// device must have stopped (UdpDevice::Stop() or its destructor) before the
// loop is destroyed. Thread-safe: devices start and stop on any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace devcmd::sim {

class UdpDevice;

class UdpLoop {
  public:
    struct Options {
        // How long the loop keeps looking for work without sleeping after
        // it last received or sent something; 0: it sleeps at once.
        int busyWaitUs = 0;
    };

    UdpLoop();
    explicit UdpLoop(Options options);
    ~UdpLoop();
    UdpLoop(const UdpLoop&) = delete;
    UdpLoop& operator=(const UdpLoop&) = delete;

    // The devices it serves now.
    size_t Devices() const;

  private:
    friend class UdpDevice;
    // Serving starts at once / has ended when Remove() returns. False with
    // errno set when the loop cannot take the device.
    bool Add(UdpDevice* device);
    void Remove(UdpDevice* device);
    bool StartThread();  // with mu_ held
    void Run();

    const Options options_;
    // The device table; held by the loop's thread while it serves, so that
    // a device is never touched once Remove() has returned.
    mutable std::mutex mu_;
    std::unordered_map<uint64_t, UdpDevice*> devices_;  // by the epoll key
    uint64_t nextKey_ = 1;                              // 0 is the wake-up
    int epoll_ = -1;
    int wake_ = -1;
    std::thread worker_;
    std::atomic<bool> stopping_{false};
};

}  // namespace devcmd::sim
