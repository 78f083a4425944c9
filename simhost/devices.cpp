/*
 * Runs a configured set of simulated devices, gathers firmware uploads in sinks and writes
 * finished images to a directory. Start builds the remote devices and the relay, then the UDP and
 * serial carriers; Stop takes everything down again and also runs at the beginning of Start, after
 * a failed carrier start and on destruction. A sink belongs to one pair of device name and VCID.
 * storeMu_ covers adding a sink on request and the walks that store images or name their paths,
 * while countMu_ covers the counts and Access IDs that the record callbacks share with Counters.
 */
#include "simhost/devices.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "tools/library_surface.h"
#include "tools/parse.h"

namespace devcmd::tool {

// Device udp, VCID 0x1234 and upload 3 give "udp-1234-3.bin". LastStoredNumber takes such names
// apart again, so the two must change together.
std::string SinkFileName(const std::string& device, uint16_t vcid, size_t upload) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s-%04x-%zu.bin", device.c_str(), vcid, upload);
    return buf;
}

// Finds the highest upload number already in the directory for this device and VCID, or 0 when
// there is none. With udp-1234-2.bin and udp-1234-7.bin.part present, the result for udp and
// 0x1234 is 7.
size_t LastStoredNumber(const std::string& dir, const std::string& device, uint16_t vcid) {
    if (dir.empty()) return 0;
    const std::string head = SinkFileName(device, vcid, 0);
    // Cutting "0.bin" off the name for upload 0 leaves the part before the number, such as
    // "udp-1234-".
    const std::string prefix = head.substr(0, head.size() - std::strlen("0.bin"));
    size_t last = 0;
    std::error_code ec;
    // With the error code passed in, a directory that cannot be opened gives an empty walk instead
    // of an exception, and the result stays 0.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        const std::string rest = name.substr(prefix.size());
        const size_t digits = rest.find_first_not_of("0123456789");
        // Skips names with no number or with nothing after it. At most 18 digits are taken because
        // any such number fits 64 bits, so stoull below cannot throw for range.
        if (digits == 0 || digits == std::string::npos || digits > 18) continue;
        const std::string tail = rest.substr(digits);
        // A .part file claims its number as well, so that number is not given out again.
        if (tail != ".bin" && tail != ".bin.part") continue;
        last = std::max<size_t>(last, std::stoull(rest.substr(0, digits)));
    }
    return last;
}

SimDevices::SimDevices() = default;

SimDevices::~SimDevices() {
    Stop();
}

// Sets the sink up completely before attaching it, so the first command it sees already meets the
// configured rejections and delays.
void SimDevices::AddSink(const std::string& name, sim::Device& device, uint16_t vcid) {
    // The sink is held by pointer, so addresses handed out by Sink and FreshSink stay valid when
    // sinks_ grows and moves its entries.
    SinkEntry e{name, vcid, std::make_unique<sim::FirmwareSink>(vcid)};
    // Uploads count from 1 on top of this base: if number 4 is the highest in the directory, the
    // first new upload is stored as 5.
    e.numberBase = LastStoredNumber(config_.storeDir, name, vcid);
    for (const auto& [index, status] : config_.rejectChunks) e.sink->RejectChunk(index, status);
    if (config_.rejectLastSegment >= 0) e.sink->RejectLast(config_.rejectLastSegment);
    for (const auto& [index, ms] : config_.delayChunks) e.sink->DelayChunk(index, ms);
    if (config_.delayLastMs > 0) e.sink->DelayLast(config_.delayLastMs);
    e.sink->Attach(device);
    sinks_.push_back(std::move(e));
}

void SimDevices::AddSinks(const std::string& name, sim::Device& device) {
    for (uint16_t vcid : config_.firmwareVcids) AddSink(name, device, vcid);
}

// Only "udp" and "serial" can get a sink here, and only while that device exists; otherwise the
// result is nullptr. A sink already there for the VCID is emptied and used again, so a pair never
// gets two.
sim::FirmwareSink* SimDevices::FreshSink(const std::string& device, uint16_t vcid) {
    sim::Device* d = device == "udp" && udp_         ? &udp_->device()
                     : device == "serial" && serial_ ? &serial_->device()
                                                     : nullptr;
    if (d == nullptr) return nullptr;
    if (sim::FirmwareSink* s = Sink(device, vcid)) {
        s->Reset();
        return s;
    }
    // Under the store's lock: StoreImages may walk the sinks meanwhile.
    std::lock_guard lock(storeMu_);
    AddSink(device, *d, vcid);
    return sinks_.back().sink.get();
}

// Sinks are emptied but not removed, so they stay attached and pointers to them remain good.
void SimDevices::Forget() {
    std::vector<sim::Device*> devices;
    if (udp_) devices.push_back(&udp_->device());
    if (serial_) devices.push_back(&serial_->device());
    for (auto& r : remotes_) devices.push_back(r.get());
    for (sim::Device* d : devices) {
        d->ClearScript();
        d->ClearReceived();
    }
    // The carriers hold records of their own besides those of the device, hence the second round
    // of clearing.
    if (udp_) udp_->ClearRecords();
    if (serial_) serial_->ClearLine();
    for (SinkEntry& e : sinks_) e.sink->Reset();
}

// On false, *why holds the reason and no carrier is left running.
bool SimDevices::Start(const SimConfig& config, std::string* why) {
    Stop();
    config_ = config;
    if (!config_.storeDir.empty()) {
        // An existing path is accepted here even if it is a plain file; the stat below sorts that
        // out. Only the last path component is created, so a missing parent is an error.
        if (mkdir(config_.storeDir.c_str(), 0777) != 0 && errno != EEXIST) {
            *why = "cannot make the store directory " + config_.storeDir + ": " + std::strerror(errno);
            return false;
        }
        struct stat st {};
        if (stat(config_.storeDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            *why = "the store " + config_.storeDir + " is not a directory";
            return false;
        }
    }
    // Remote devices first: the relay on each attached device reaches them.
    // Reserved so that the counts keep their places as devices are added.
    remoteCommands_.reserve(config_.remotes.size());
    for (const auto& addr : config_.remotes) {
        auto dev = std::make_unique<sim::Device>();
        for (const ScriptStep& s : config_.remoteScript) dev->Script(s.action, s.times);
        relay_.AddRemote(addr, *dev);
        AddSinks("remote-" + HexString(addr.data(), addr.size()), *dev);
        remoteCommands_.push_back(0);
        CountInstead(*dev, &remoteCommands_.back());
        remotes_.push_back(std::move(dev));
    }
    if (config_.relayAgain > 0) relay_.ScriptAgain(config_.relayAgain);
    if (config_.relayStatus >= 0 && config_.relayStatusTimes > 0)
        relay_.Script({static_cast<uint8_t>(config_.relayStatus), false}, config_.relayStatusTimes);

    // Shared by both carriers. The relay is attached only when there are remote devices for it to
    // reach.
    auto setUp = [&](const std::string& name, sim::Device& d) {
        for (const ScriptStep& s : config_.script) d.Script(s.action, s.times);
        if (!config_.remotes.empty()) relay_.AttachTo(d);
        AddSinks(name, d);
    };
    if (config_.udp) {
        udp_ = std::make_unique<sim::UdpDevice>();
        setUp("udp", udp_->device());
        CountInstead(udp_->device(), &udpCommands_);
        // The carrier keeps its own records only when records are wanted without a limit; a
        // limited run would otherwise still grow here.
        udp_->KeepRecords(config_.keepRecords && config_.recordLimit == 0);
        // Started last, once script, relay, sinks and record callback are in place, because
        // commands can arrive from this point on.
        if (!udp_->Start(config_.udpIp, config_.udpPort)) {
            *why = "cannot start the UDP device on " + config_.udpIp + ":" + std::to_string(config_.udpPort) +
                   ": " + std::strerror(errno);
            Stop();
            return false;
        }
    }
    if (config_.serial) {
        serial_ = std::make_unique<sim::SerialDevice>();
        setUp("serial", serial_->device());
        CountInstead(serial_->device(), &serialCommands_);
        serial_->KeepRecords(config_.keepRecords && config_.recordLimit == 0);
        const bool socket = !config_.serialSocket.empty();
        if (socket ? !serial_->StartSocket(config_.serialSocket) : !serial_->Start()) {
            *why = socket ? "cannot listen on the Unix socket " + config_.serialSocket +
                                " for the serial device: " + std::strerror(errno)
                          : std::string("cannot open a pseudo-terminal for the serial device: ") +
                                std::strerror(errno);
            // Also takes down a UDP device that started before the serial one failed. The message
            // is composed first, since the cleanup may change errno.
            Stop();
            return false;
        }
    }
    return true;
}

// May be called again or before any Start, as it then finds only empty members. The relay is
// replaced before the remote devices go, because it was given references to them. config_ is kept.
void SimDevices::Stop() {
    // Carriers first: their threads call into the sinks and the relay.
    if (udp_) udp_->Stop();
    if (serial_) serial_->Stop();
    udp_.reset();
    serial_.reset();
    sinks_.clear();
    relay_ = sim::Relay();
    remotes_.clear();
    remoteCommands_.clear();
    udpCommands_ = serialCommands_ = relayCommands_ = 0;
    accessIds_.clear();
}

std::string SimDevices::SerialPort() const {
    return serial_ ? serial_->PortName() : std::string();
}

std::string SimDevices::SerialPath() const {
    // A port name of pts/3 becomes /dev/pts/3; without a serial device or a port name the result
    // is empty.
    return serial_ && !serial_->PortName().empty() ? "/dev/" + serial_->PortName() : std::string();
}

sim::FirmwareSink* SimDevices::Sink(const std::string& device, uint16_t vcid) {
    for (SinkEntry& e : sinks_) {
        if (e.device == device && e.vcid == vcid) return e.sink.get();
    }
    return nullptr;
}

// Writes each complete image that changed since it was last stored and returns the paths written.
// Meant to be called repeatedly: an upload that may go on with another segment is left for a later
// call, unless settled says that no more is coming.
std::vector<std::string> SimDevices::StoreImages(bool settled) {
    // Between two segments of one upload the host does not pause for this
    // long; a file written there would hold half the image for whoever
    // waits for it.
    constexpr int64_t kQuietMs = 1000;
    std::lock_guard lock(storeMu_);
    std::vector<std::string> written;
    if (config_.storeDir.empty()) return written;
    for (SinkEntry& e : sinks_) {
        // Both numbers are read once, before the image is stored. Chunks that arrive during the
        // write make them differ at the next call, which then looks at the sink again.
        const size_t chunks = e.sink->ChunksTaken();
        const size_t uploads = e.sink->Uploads();
        // Marks when this function noticed new chunks, not when they arrived, so the quiet time
        // runs from the call that first saw the count change.
        if (chunks != e.seenChunks) {
            e.seenChunks = chunks;
            e.seenNs = lib::MonoNowNs();
        }
        // More chunks under the same upload number count as new too, and go to the same path as
        // before.
        if (uploads == 0 || (chunks == e.storedChunks && uploads == e.storedUploads)) continue;
        if (!e.sink->Complete()) continue;
        // Chunks first noticed 400 ms ago are still within the 1000 ms, so the sink is passed
        // over; at 1000 ms or more it is stored.
        if (!settled && e.sink->MayContinue() && lib::MonoNowNs() - e.seenNs < kQuietMs * 1000000) continue;
        const std::string path =
            config_.storeDir + "/" + SinkFileName(e.device, e.vcid, e.numberBase + uploads);
        if (e.sink->StoreImage(path)) {
            written.push_back(path);
            // Updated only after a successful write, so a failed one is tried again at the next
            // call.
            e.storedChunks = chunks;
            e.storedUploads = uploads;
        }
    }
    return written;
}

// Names the file for the sink's current upload number and does not tell whether it has been
// written. An unknown pair gives an empty string.
std::string SimDevices::StorePath(const std::string& device, uint16_t vcid) {
    std::lock_guard lock(storeMu_);
    for (SinkEntry& e : sinks_) {
        if (e.device == device && e.vcid == vcid)
            return config_.storeDir + "/" + SinkFileName(e.device, e.vcid, e.numberBase + e.sink->Uploads());
    }
    return {};
}

std::vector<std::string> SimDevices::Refusals() {
    std::vector<std::string> out;
    for (SinkEntry& e : sinks_) {
        char head[64];
        std::snprintf(head, sizeof head, "%s VCID 0x%04x: ", e.device.c_str(), e.vcid);
        for (std::string& r : e.sink->TakeRefusals()) out.push_back(head + r);
    }
    return out;
}

// Picks one of three ways to record. With records and a limit, the callback collects Access IDs,
// since older records may be gone before Counters looks. With records and no limit, nothing is
// installed and Counters reads the records. Without records, the callback does the counting
// itself.
void SimDevices::CountInstead(sim::Device& device, uint64_t* count) {
    if (config_.keepRecords && config_.recordLimit != 0) {
        // The latest records kept, the Access IDs of all taken as they come.
        relay_.LimitRecords(config_.recordLimit);
        device.KeepRecords(
            true,
            [this](const sim::Command& c) {
                std::lock_guard lock(countMu_);
                accessIds_.insert(c.accessId);
            },
            config_.recordLimit);
        return;
    }
    if (config_.keepRecords) return;
    // The callback keeps the bare pointer, so the counter must stay at its address for as long as
    // the device can call it; Start passes members or elements of a vector reserved beforehand.
    device.KeepRecords(false, [this, count](const sim::Command& c) {
        std::lock_guard lock(countMu_);
        ++*count;
        accessIds_.insert(c.accessId);
    });
}

// Adds what came in since the last call to running totals and then clears the records, so the
// reported command counts keep growing: 5 commands and later 3 more read as 5, then 8.
Json SimDevices::Counters() {
    std::lock_guard lock(countMu_);
    Json j = Json::MakeObject();
    if (udp_) {
        udpCommands_ += NoteAccessIds(udp_->device());
        udp_->ClearRecords();
        j.Set("udpCommands", udpCommands_);
    }
    if (serial_) {
        serialCommands_ += NoteAccessIds(serial_->device());
        serial_->device().ClearReceived();
        serial_->ClearLine();
        j.Set("serialCommands", serialCommands_);
    }
    relayCommands_ += relay_.RecordTotal();
    relay_.ClearRecords();
    if (!remotes_.empty()) j.Set("relayCommands", relayCommands_);
    Json remotes = Json::MakeArray();
    for (size_t i = 0; i < remotes_.size(); ++i) {
        // Start fills remotes_, remoteCommands_ and config_.remotes in the same order, so one
        // index serves all three.
        remoteCommands_[i] += NoteAccessIds(*remotes_[i]);
        remotes_[i]->ClearReceived();
        Json r = Json::MakeObject();
        r.Set("address", HexString(config_.remotes[i].data(), 8));
        r.Set("commands", remoteCommands_[i]);
        remotes.Push(std::move(r));
    }
    if (!remotes_.empty()) j.Set("remotes", std::move(remotes));
    Json sinks = Json::MakeArray();
    for (const SinkEntry& e : sinks_) {
        // A sink that has seen no upload is left out. The numbers below are the sink's own and are
        // not cleared by reading them.
        if (e.sink->Uploads() == 0) continue;
        Json s = Json::MakeObject();
        s.Set("device", e.device);
        s.Set("vcid", e.vcid);
        s.Set("uploads", e.sink->Uploads());
        s.Set("chunks", e.sink->ChunksTaken());
        s.Set("rejected", e.sink->Rejected());
        s.Set("complete", e.sink->Complete());
        s.Set("bytes", e.sink->ImageSize());
        sinks.Push(std::move(s));
    }
    j.Set("firmware", std::move(sinks));
    Json ids = Json::MakeArray();
    for (uint32_t id : accessIds_) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08x", id);
        ids.Push(text);
    }
    j.Set("accessIds", std::move(ids));
    return j;
}

// Expects the caller to hold countMu_, as it writes accessIds_ without locking.
size_t SimDevices::NoteAccessIds(const sim::Device& device) {
    const std::vector<sim::Command> received = device.Received();
    for (const sim::Command& c : received) accessIds_.insert(c.accessId);
    // Every command since the last count, also those whose records went.
    return device.ReceivedTotal();
}

// Tells where the devices can be reached, from the running carriers and the configuration. The
// lists of remotes and VCIDs are present even when empty, while udp, serial and storeDir appear
// only when in use.
Json SimDevices::Describe() const {
    Json j = Json::MakeObject();
    if (udp_) {
        Json u = Json::MakeObject();
        u.Set("ip", udp_->Ip());
        u.Set("port", udp_->Port());
        j.Set("udp", std::move(u));
    }
    if (serial_) {
        Json s = Json::MakeObject();
        // A serial device on a Unix socket is described by that path alone; port and path are for
        // the pseudo-terminal.
        if (!serial_->SocketPath().empty()) {
            s.Set("socket", serial_->SocketPath());
        } else {
            s.Set("port", SerialPort());
            s.Set("path", SerialPath());
        }
        j.Set("serial", std::move(s));
    }
    Json remotes = Json::MakeArray();
    for (const auto& r : config_.remotes) remotes.Push(HexString(r.data(), r.size()));
    j.Set("remotes", std::move(remotes));
    Json vcids = Json::MakeArray();
    for (uint16_t v : config_.firmwareVcids) vcids.Push(v);
    j.Set("firmwareVcids", std::move(vcids));
    if (!config_.storeDir.empty()) j.Set("storeDir", config_.storeDir);
    return j;
}

}  // namespace devcmd::tool
