// Simulated devices as a program runs them: a UDP device and a serial device
// on a new pseudo-terminal, remote devices behind a relay on each, and
// firmware sinks that reassemble uploads and store them into a directory.
// Used by `devcmd sim` and by the demo.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/firmware_sink.h"
#include "sim/relay.h"
#include "sim/serial_device.h"
#include "sim/udp_device.h"
#include "simhost/script.h"
#include "tools/json.h"

namespace devcmd::tool {

inline constexpr uint16_t kSimDefaultPort = 50100;

struct SimConfig {
    bool udp = true;
    std::string udpIp = "127.0.0.1";
    uint16_t udpPort = kSimDefaultPort;
    bool serial = false;
    std::string serialSocket;  // not empty: the serial line is a Unix socket listening here
    std::vector<std::array<uint8_t, 8>> remotes;  // remote devices behind every attached device
    std::vector<uint16_t> firmwareVcids;          // a sink per VCID on every device
    std::string storeDir;                         // empty: images are kept in memory only
    std::vector<ScriptStep> script;               // for the attached devices
    std::vector<ScriptStep> remoteScript;         // for every remote device
    int relayAgain = 0;                           // relay answers 0x12 this many times first
    int relayStatus = -1;                         // >= 0: the relay answers this status (not forwarding)
    int relayStatusTimes = 0;
    // Firmware sink misbehaviours, applied to every sink.
    std::vector<std::pair<size_t, uint8_t>> rejectChunks;
    int rejectLastSegment = -1;  // >= 0: reject the last chunk of that segment (0: of every one)
    std::vector<std::pair<size_t, int>> delayChunks;
    int delayLastMs = 0;
    // false: the devices keep no records of the commands and the line, only
    // what Counters() reports (commands and Access IDs), so that a long run
    // neither grows nor copies what nobody reads.
    bool keepRecords = true;
    // With keepRecords: each device, and the relay, keeps only its latest
    // recordLimit records (0: all), and the datagrams and the serial line
    // are not recorded at all; the counts still take in every command. So a
    // simulator whose records are read (the control socket) stays bounded
    // under any flood.
    size_t recordLimit = 0;
};

class SimDevices {
  public:
    SimDevices();
    ~SimDevices();
    SimDevices(const SimDevices&) = delete;
    SimDevices& operator=(const SimDevices&) = delete;

    // Starts every device of the configuration; false with a reason (the
    // devices started so far are stopped again).
    bool Start(const SimConfig& config, std::string* why);
    void Stop();

    sim::UdpDevice* Udp() { return udp_.get(); }
    sim::SerialDevice* Serial() { return serial_.get(); }
    sim::Relay& Relay() { return relay_; }
    std::string SerialPort() const;  // "pts/N"
    std::string SerialPath() const;  // "/dev/pts/N"

    // The sink of `device` ("udp", "serial", "remote-<hex>") for `vcid`.
    sim::FirmwareSink* Sink(const std::string& device, uint16_t vcid);
    // The sink of the attached device "udp" or "serial" for `vcid`, emptied,
    // or a new one (with the configured misbehaviours) where it had none;
    // nullptr when the device does not run.
    sim::FirmwareSink* FreshSink(const std::string& device, uint16_t vcid);
    // Remote device i in the order of the configuration, nullptr past the end.
    sim::Device* Remote(size_t i) { return i < remotes_.size() ? remotes_[i].get() : nullptr; }
    // Forgets every device's script and records and every sink's upload.
    void Forget();

    // Writes every sink whose upload grew since the last call into the store
    // directory; returns the files written. Thread-safe. An upload whose last
    // segment is full may still go on with another one: it is written only
    // once no chunk has come for a while, unless `settled` (the caller knows
    // that no chunk is on its way: the run ends, or its own upload returned).
    std::vector<std::string> StoreImages(bool settled = false);
    // The file the last upload of that sink is (or would be) stored as. The
    // numbers go on after the files of the same device and VCID that were in
    // the store directory when the sink was made: nothing is overwritten.
    std::string StorePath(const std::string& device, uint16_t vcid);

    // The chunks the sinks refused since the last call, as
    // "udp VCID 0xcd20: chunk 5 (SeqNum 5) answered status 0x01: ...".
    std::vector<std::string> Refusals();

    // Commands each device took and the Access IDs they carried (kept as
    // counts and a set: the records are cleared as they are counted, so a
    // long-running simulator does not grow).
    Json Counters();
    // "ready" description: endpoints, remotes, store directory.
    Json Describe() const;

  private:
    struct SinkEntry {
        std::string device;
        uint16_t vcid;
        std::unique_ptr<sim::FirmwareSink> sink;
        size_t storedChunks = 0;
        size_t storedUploads = 0;
        size_t numberBase = 0;  // the highest N of DEVICE-VCID-N.bin found in the store at the start
        size_t seenChunks = 0;  // the chunk count at the last look, and when it last moved
        int64_t seenNs = 0;
    };
    void AddSinks(const std::string& name, sim::Device& device);
    void AddSink(const std::string& name, sim::Device& device, uint16_t vcid);
    // Counts the device's commands and notes the Access IDs they carried.
    size_t NoteAccessIds(const sim::Device& device);
    // Without records: counts each command into *count as it comes.
    void CountInstead(sim::Device& device, uint64_t* count);

    SimConfig config_;
    std::unique_ptr<sim::UdpDevice> udp_;
    std::unique_ptr<sim::SerialDevice> serial_;
    std::vector<std::unique_ptr<sim::Device>> remotes_;
    sim::Relay relay_;
    std::vector<SinkEntry> sinks_;
    std::mutex storeMu_;
    uint64_t udpCommands_ = 0;
    uint64_t serialCommands_ = 0;
    std::vector<uint64_t> remoteCommands_;
    uint64_t relayCommands_ = 0;
    std::set<uint32_t> accessIds_;
    // Guards the counts and the Access IDs, which the devices' threads note
    // as the commands come when no records are kept.
    std::mutex countMu_;
};

std::string SinkFileName(const std::string& device, uint16_t vcid, size_t upload);

// The highest N of the files DEVICE-VCID-N.bin (or .bin.part) in `dir`, 0
// when there is none.
size_t LastStoredNumber(const std::string& dir, const std::string& device, uint16_t vcid);

}  // namespace devcmd::tool
