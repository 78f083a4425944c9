// A simulated device on a serial line: the device side of a pseudo-terminal.
//
// The host side of the line is the pseudo-terminal's slave, named by
// PortName() ("pts/N"), which goes into SerialParam.port or UART_Init()
// as it is. The device holds the master side and speaks the serial packet
// framing: it collects bytes up to each terminator a2, undoes the escaping,
// checks the checksum, restores the frame's lead-in and hands the frame to
// its Device (sim/device.h), which records it and decides the answer. The
// answer frame goes back in the same framing, shaped by the Action that the
// Device scripted for it:
//
//   kind kSilent            no answer
//   kind kOversize          3000 line bytes: filler (never a2), then the
//                           terminator
//   kind kBadMarker, kBadDataBodyLength
//                           the Device's altered frame, correctly framed
//   delayMs                 pause before the first byte of the answer
//   noiseBefore             that many bytes 0x55 before the packet
//   badChecksum             both checksum bytes inverted
//   cutBeforeTerminator     the terminator left off
//   pieces, pieceGapMs      the line bytes split into `pieces` writes of
//                           near-equal size, pieceGapMs apart
//
// Packets whose checksum is wrong, and frames that do not parse, get no
// answer (as a real device ignores them); they are counted, in
// BadChecksumCount() and device().GarbageCount().
//
// Typical use:
//
//   devcmd::sim::SerialDevice dev;
//   ASSERT_TRUE(dev.Start());
//   SerialParam sp{};
//   std::snprintf(sp.port, sizeof sp.port, "%s", dev.PortName().c_str());
//   devcmd::sim::Action silent;
//   silent.kind = devcmd::sim::Action::Kind::kSilent;
//   dev.device().Script(silent);            // the next command gets no answer
//   dev.device().SetHandler(0x3001, [](const devcmd::sim::Command& c) { ... });
//   ... CmdSerial(&req, &sp) ...
//   dev.device().Received()        // the command frames, in order
//
// StartSocket(path) serves the line on a Unix stream socket instead of a
// pseudo-terminal: the device listens at `path` and takes one connection at
// a time as its line (a virtual machine's serial port, such as QEMU's
// `-chardev socket,path=PATH`, connects there). A new connection takes the
// line over from the one before; when the peer goes away the device waits
// for the next connection. There is no slave side then:
// PortName() is empty, HostQueued() 0 and SlaveFd() -1.
//
// The device keeps its own descriptor of the slave open for its whole life,
// so the master never sees the hang-up of a host that opens and closes the
// port per exchange. Bytes that it sends while the host has the port closed
// therefore stay queued at the slave; the library discards them when it
// opens the port.
//
// Threads: the device runs on its own thread from Start() to Stop() (or the
// destructor). Start() and Stop() belong to the owner's thread; every other
// function may be called from any thread while the device runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim/device.h"

namespace devcmd::sim {

class FaultPlan;

// The serial packet framing, written for the simulator on its own.

// The packet checksum over `covered`: low byte the XOR of the bytes at even
// distances from its start, high byte the XOR of those at odd distances.
uint16_t SerialChecksum(std::span<const uint8_t> covered);

// Turns a whole frame (lead-in included, at least 16 bytes) into the bytes
// of a serial packet: lead-in dropped, checksum appended low byte first (both
// bytes inverted when flipChecksum), a2 and a3 escaped, and the terminator
// a2 appended when `terminator`.
std::vector<uint8_t> EncodeSerialPacket(std::span<const uint8_t> frame, bool terminator = true,
                                        bool flipChecksum = false);

// Turns the bytes of one packet, terminator excluded, back into the whole
// frame (lead-in restored, checksum removed). nullopt when the packet is too
// short to hold a checksum or its checksum is wrong.
std::optional<std::vector<uint8_t>> DecodeSerialPacket(std::span<const uint8_t> packet);

class SerialDevice {
  public:
    // A device with a Device of its own.
    SerialDevice();
    // A device that answers for `device`, which must outlive it (to put one
    // Device behind several carriers).
    explicit SerialDevice(Device& device);
    // Stops the device thread and closes the pseudo-terminal.
    ~SerialDevice();
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;

    // Opens the pseudo-terminal (slave in raw mode) and starts the device
    // thread. False when the pseudo-terminal cannot be made or the device is
    // already started.
    bool Start();
    // Listens on a Unix stream socket at `path` (which must not exist) and
    // starts the device thread; the line is the connection it accepts.
    // False when the socket cannot be made or the device is already started.
    bool StartSocket(const std::string& path);
    // Stops the device thread, interrupting a pause of an answer, and closes
    // the pseudo-terminal. Idempotent.
    void Stop();

    // The host's port name, relative to /dev: "pts/N". Empty before Start().
    // It fits SerialParam.port (7 characters) while N is below 1000.
    std::string PortName() const;
    // The socket path of StartSocket(), empty for a pseudo-terminal.
    std::string SocketPath() const { return socketPath_; }
    // The behaviour behind the line: scripting, handlers, received frames.
    Device& device() { return *device_; }

    // Every packet received from the host, escaped as on the line, without
    // its terminator, in order (well-formed or not).
    std::vector<std::vector<uint8_t>> Packets() const;
    // Waits until at least n packets were received; false on time-out.
    bool WaitPackets(size_t n, int timeoutMs) const;
    // Every byte received from the host, in order (the first 1 MiB).
    std::vector<uint8_t> LineBytes() const;
    // Packets that were dropped because their checksum was wrong.
    size_t BadChecksumCount() const;
    // Forgets Packets(), LineBytes() and BadChecksumCount().
    void ClearLine();
    // Keeps no record of the line from now on (keep = false: Packets() and
    // LineBytes() stay empty, BadChecksumCount() still counts), or keeps
    // it again. The device's command records are its own
    // (device().KeepRecords()).
    void KeepRecords(bool keep);

    // Writes raw bytes to the host at once (alongside answers, never inside
    // one). False when the device is not started or the line stays full.
    bool Send(std::span<const uint8_t> bytes);
    // Bytes waiting in the host's input queue, not yet read by the host.
    size_t HostQueued() const;
    // Waits until the host's input queue holds at least n bytes.
    bool WaitHostQueued(size_t n, int timeoutMs) const;
    // The device's own descriptor of the slave, for inspecting the line
    // settings that the host applied (tcgetattr). Never read or write it.
    // -1 before Start().
    int SlaveFd() const { return slave_; }
    // std::chrono::steady_clock time, in nanoseconds, at which the last byte
    // of the latest answer went onto the line; 0 before any answer.
    int64_t LastAnswerEndNs() const { return lastAnswerEndNs_.load(); }

    // Consults `plan` (sim/faults.h) for every sound command packet and every
    // answer from now on; nullptr turns faults off. The plan must stay alive
    // while it is set; once SetFaults() returns, the device no longer uses the
    // plan it replaced. Packets() shows what reached the line, a lost command
    // included.
    void SetFaults(FaultPlan* plan);

  private:
    void Run();
    // Starts the thread on the epoll set over `line` (the master or the
    // listening socket) and the wake-up event; closes `line` on failure.
    bool Launch(int line);
    // Socket mode: accepts a connection as the line, or drops the line.
    void AcceptLine();
    void DropLine();
    void OnPacket(std::span<const uint8_t> packet);
    void Answer(const Device::Reply& reply);
    // Pauses, returning early (false) when the device is being stopped.
    bool Pause(int ms);
    bool WriteAll(std::span<const uint8_t> bytes);
    // Writes one answer's line bytes in the Action's pieces.
    bool WritePieces(std::span<const uint8_t> line, const Action& a);

    Device own_;
    Device* device_;
    int master_ = -1;
    int slave_ = -1;
    int wake_ = -1;   // eventfd that wakes the thread for stopping
    int ready_ = -1;  // epoll set of master_ and wake_, which the thread waits on
    // Socket mode: the listening socket (master_ is then the accepted
    // connection, -1 while there is none; changed under writeMu_).
    int listen_ = -1;
    std::string portName_;
    std::string socketPath_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int64_t> lastAnswerEndNs_{0};
    std::atomic<FaultPlan*> faults_{nullptr};
    // Held while the serving thread consults the plan for one command and its
    // answers, so that SetFaults() returns only once the old plan is out of use.
    std::mutex faultsMu_;
    std::vector<std::vector<uint8_t>> held_;  // answers kept back for a reorder (device thread only)

    mutable std::mutex stopMu_;
    std::condition_variable stopCv_;
    std::mutex writeMu_;

    mutable std::mutex lineMu_;
    mutable std::condition_variable lineCv_;
    std::vector<std::vector<uint8_t>> packets_;
    std::vector<uint8_t> lineBytes_;
    size_t badChecksum_ = 0;
    bool keepRecords_ = true;
};

}  // namespace devcmd::sim
