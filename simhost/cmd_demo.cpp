// devcmd demo: the main job end to end on simulated devices, in one command.
#include <sys/stat.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "simhost/demo_parallel.h"
#include "simhost/devices.h"
#include "tools/cancel.h"
#include "tools/commands.h"
#include "tools/firmup.h"
#include "tools/hexdump.h"
#include "tools/library_surface.h"
#include "tools/parse.h"
#include "tools/progress_bar.h"
#include "tools/report.h"
#include "tools/route_options.h"
#include "tools/upload_plan.h"

namespace devcmd::tool {

namespace {

// Runs a fixed list of steps against simulated devices that it starts itself and reports each step
// as PASS, FAIL or SKIP. AddDemoCommand() binds the options and leaves a closure in run, which
// builds one Demo and calls Run(). Run() sends its steps through Do(), which times and records
// them in steps_ and begins none once the run is cancelled. StartDevices() has to succeed first,
// as the later steps address devices_, and Plan() has to fill image_ and plan_ before an upload
// can send them. The recorded steps become a table or one JSON document, and their failures decide
// the exit code.
constexpr uint16_t kDemoVcid = 0xCD20;  // a firmware class without trailer blocks
// Both addresses sit behind the relay of each carrier. Command() uses this one over UDP and
// kRemoteB over serial, so the two relayed steps reach different remotes.
constexpr std::array<uint8_t, 8> kRemoteA = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
constexpr std::array<uint8_t, 8> kRemoteB = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};

struct DemoOptions {
    std::string keep;
    // 0xD0000 is 851968, so the default comes to 868352 bytes. The 16 KiB on top push the image
    // past one segment, which Plan() needs to pass.
    int64_t imageSize = 0xD0000 + 16 * 1024;
    bool noParallel = false;
};

struct Step {
    std::string name;
    // Do() and Run() compare these strings literally: any other spelling would let the run go on
    // and appear in none of the three totals.
    std::string state;  // PASS, FAIL, SKIP
    std::string detail;
    double seconds = 0;
};

class Demo {
  public:
    Demo(const Globals& g, const DemoOptions& o) : g_(g), o_(o) {}

    int Run();

  private:
    // Prints a heading, runs fn, records its step. fn returns PASS/FAIL/SKIP
    // and fills the detail.
    bool Do(const std::string& name, const std::function<std::string(std::string&)>& fn);
    // The format indices count the implicit this, so fmt is argument 2 and the values start at 3.
    void Say(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    std::string StartDevices(std::string& detail);
    std::string ShowPortsAndAddresses(std::string& detail);
    std::string Command(Target::Kind kind, bool relayed, std::string& detail);
    std::string Plan(std::string& detail);
    std::string Upload(Target::Kind kind, std::string& detail);
    std::string Parallel(std::string& detail);

    Target UdpTarget();
    Target SerialTarget();

    // Both are references, so the Globals and DemoOptions must outlive the Demo. The closure in
    // AddDemoCommand() holds the options while its temporary Demo runs.
    const Globals& g_;
    const DemoOptions& o_;
    SimDevices devices_;
    std::string dir_;
    // Set only for a directory that mkdtemp() made here; a directory given with --keep is left in
    // place.
    bool removeDir_ = false;
    std::vector<uint8_t> image_;
    UploadPlan plan_;
    std::vector<Step> steps_;
    // Once set it stays set, and each place that sets it also records a FAIL step. A cancelled run
    // therefore has at least one failure.
    bool cancelled_ = false;
};

void Demo::Say(const char* fmt, ...) {
    // With --json this text would get mixed into the document that Run() prints on the same
    // stream.
    if (g_.json) return;
    va_list args;
    va_start(args, fmt);
    std::vprintf(fmt, args);
    va_end(args);
    std::fflush(stdout);
}

bool Demo::Do(const std::string& name, const std::function<std::string(std::string&)>& fn) {
    Step s;
    s.name = name;
    // A step reached after cancellation is still recorded, with zero seconds and no heading, so
    // the summary shows that it did not run.
    if (cancelled_ || CancelWatch::Requested()) {
        cancelled_ = true;
        s.state = "FAIL";
        s.detail = "cancelled";
        steps_.push_back(s);
        return false;
    }
    Say("\n== %s\n", name.c_str());
    const int64_t start = MonoNowNs();
    s.state = fn(s.detail);
    s.seconds = static_cast<double>(MonoNowNs() - start) / 1e9;
    // The signal may have come while fn ran, and fn may still have returned PASS. The state is
    // overwritten, and what fn had to say is kept behind "cancelled: ".
    if (CancelWatch::Requested()) {
        cancelled_ = true;
        s.state = "FAIL";
        s.detail = "cancelled" + (s.detail.empty() ? "" : ": " + s.detail);
    }
    Say("%s  %s%s%s\n", s.state.c_str(), name.c_str(), s.detail.empty() ? "" : ": ", s.detail.c_str());
    steps_.push_back(s);
    // SKIP counts as success here, so a skipped step does not hold back steps that depend on the
    // result.
    return s.state != "FAIL";
}

// The port is read from the running device because StartDevices() asks for port 0 and the number
// is known only after the start. Without a UDP device the target has an empty address and port 0.
Target Demo::UdpTarget() {
    Target t;
    t.kind = Target::Kind::kUdp;
    std::snprintf(t.ether.remoteIp, sizeof t.ether.remoteIp, "%s", devices_.Udp() ? "127.0.0.1" : "");
    t.ether.remotePort = devices_.Udp() ? devices_.Udp()->Port() : 0;
    return t;
}

Target Demo::SerialTarget() {
    Target t;
    t.kind = Target::Kind::kSerial;
    // snprintf() cuts the name to the field's size and terminates it, whatever the length of the
    // port name.
    std::snprintf(t.serial.port, sizeof t.serial.port, "%s", devices_.SerialPort().c_str());
    t.serial.baudRate = 115200;
    t.serial.byteSize = 8;
    std::snprintf(t.serial.parity, sizeof t.serial.parity, "NO");
    std::snprintf(t.serial.stopBits, sizeof t.serial.stopBits, "ONE");
    return t;
}

std::string Demo::StartDevices(std::string& detail) {
    if (!o_.keep.empty()) {
        dir_ = o_.keep;
    } else {
        // mkdtemp() writes the final name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/devcmd-demo-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            detail = std::string("cannot make a directory for the received images: ") + std::strerror(errno);
            return "FAIL";
        }
        // Recorded before the devices start, so that Run() also removes the directory when Start()
        // fails.
        dir_ = tmpl;
        removeDir_ = true;
    }
    SimConfig c;
    c.udp = true;
    c.udpIp = "127.0.0.1";
    // Port 0 lets the system pick a free port, so the demo does not collide with a simulator that
    // already holds a fixed one.
    c.udpPort = 0;
    c.serial = true;
    c.remotes = {kRemoteA, kRemoteB};
    c.firmwareVcids = {kDemoVcid};
    c.storeDir = dir_;
    std::string why;
    if (!devices_.Start(c, &why)) {
        detail = why;
        return "FAIL";
    }
    Say("UDP device       127.0.0.1:%u\n", devices_.Udp()->Port());
    Say("serial device    %s (SerialParam.port \"%s\")\n", devices_.SerialPath().c_str(),
        devices_.SerialPort().c_str());
    Say("remote devices   %s and %s behind the relay of each\n", HexString(kRemoteA.data(), 8).c_str(),
        HexString(kRemoteB.data(), 8).c_str());
    Say("firmware sinks   VCID 0x%04x, images stored in %s\n", kDemoVcid, dir_.c_str());
    detail = "UDP 127.0.0.1:" + std::to_string(devices_.Udp()->Port()) + ", serial " + devices_.SerialPath() +
             ", 2 remote devices";
    return "PASS";
}

std::string Demo::ShowPortsAndAddresses(std::string& detail) {
    // Room for 255 names of 7 bytes each, back to back, and one closing zero: the third name
    // starts at byte 14.
    char ports[255 * 7 + 1] = {};
    const int np = ChkSerial(ports);
    Say("serial ports (ChkSerial): %d%s", np,
        np ? "\n" : " (the simulated one is a pseudo-terminal, named above)\n");
    // The count comes from the call, so the loop is also bounded by the number of slots in the
    // buffer.
    for (int i = 0; i < np && i < 255; ++i) {
        // A name that fills all 7 bytes has no terminator before the next name begins; strnlen()
        // stops at the slot's end.
        const std::string name(ports + 7 * i, strnlen(ports + 7 * i, 7));
        Say("  %-7s %s\n", name.c_str(), ComDeviceOf(name).c_str());
    }
    char addrs[16][16] = {};
    const int na = ChkEther(addrs);
    Say("IPv4 addresses (ChkEther): %d\n", na);
    bool loopback = false;
    for (int i = 0; i < na && i < 16; ++i) {
        Say("  %.16s\n", addrs[i]);
        loopback = loopback || std::strncmp(addrs[i], "127.0.0.1", 16) == 0;
    }
    detail = std::to_string(np) + " serial port(s), " + std::to_string(na) + " IPv4 address(es)";
    // The UDP device listens on this address, so a list without it fails the step. Finding no
    // serial port is no failure, since the simulated one is a pseudo-terminal.
    if (!loopback) {
        detail += "; 127.0.0.1 is missing";
        return "FAIL";
    }
    return "PASS";
}

std::string Demo::Command(Target::Kind kind, bool relayed, std::string& detail) {
    Target t = kind == Target::Kind::kUdp ? UdpTarget() : SerialTarget();
    const auto& remote = kind == Target::Kind::kUdp ? kRemoteA : kRemoteB;
    if (relayed) {
        // t is this call's own copy, so the relay settings do not carry over to a later step.
        t.relayed = true;
        std::memcpy(t.remote.addr, remote.data(), 8);
    }
    uint8_t body[8] = {0x01, 0x02, 0x03, 0x04, 0xa2, 0xa3, 0xfe, 0xff};  // a2/a3 get escaped on the line
    uint8_t resp[4096] = {};
    CmdReq req{};
    req.vcid = 0x1234;
    req.cmd = body;
    req.cmdLen = sizeof body;
    req.resp = resp;
    // respLen goes in as the room for the answer, here 4095 bytes, and is read as the answer's
    // length once the operation has succeeded.
    req.respLen = sizeof resp - 1;
    req.retry = 2;
    req.timeout = 500;
    Say("VCID 0x1234, body %s, to %s\n", HexString(body, sizeof body).c_str(), t.Describe().c_str());
    // The lambda captures by reference, so req and t hold the results when RunOperation() returns.
    // They are read only after the result code has been checked.
    const OpResult r = RunOperation([&] { return Dispatch(Exchange::kCommand, &req, t); });
    if (r.result != 0) {
        const ErrorInfo e = ErrorFor(r.result);
        detail = OneLine(e.message) + " (code " + std::to_string(e.code) + ")";
        return "FAIL";
    }
    Say("answer, %d bytes in %.1f ms%s:\n%s", req.respLen, r.elapsedMs,
        relayed ? (", remote status 0x" + HexString(&t.remote.status, 1)).c_str() : "",
        HexDump(resp, static_cast<size_t>(req.respLen)).c_str());
    // The simulated devices answer status 0 and the body they were sent.
    const bool echo = req.respLen == static_cast<int32_t>(sizeof body) + 1 && resp[0] == 0 &&
                      std::memcmp(resp + 1, body, sizeof body) == 0;
    char took[64];
    std::snprintf(took, sizeof took, "%d bytes in %.1f ms", req.respLen, r.elapsedMs);
    detail = took;
    // The expected answer is 9 bytes: status 0, then the 8 body bytes as they were sent. A
    // mismatch fails the step even though the exchange itself succeeded.
    if (!echo) {
        detail += ", but not the expected echo";
        return "FAIL";
    }
    // The remote status is separate from the status byte in resp, so a relayed command has to pass
    // both checks.
    if (relayed && t.remote.status != 0) {
        detail += ", remote status " + std::to_string(t.remote.status);
        return "FAIL";
    }
    return "PASS";
}

std::string Demo::Plan(std::string& detail) {
    image_.resize(static_cast<size_t>(o_.imageSize));
    // A fixed pseudo-random image: every run sends the same bytes.
    uint32_t x = 0x2545F491u;
    // A xorshift generator: each round changes the whole 32-bit state and its low byte becomes the
    // next image byte. The seed must not be zero, because a zero state stays zero and the image
    // would be all zeros.
    for (uint8_t& b : image_) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    // The plan describes exactly these bytes. The uploads take image_ and plan_ together, so
    // neither may change without the other.
    plan_ = MakeUploadPlan(kDemoVcid, image_);
    Say("a generated image of %zu bytes with VCID 0x%04x:\n%s", image_.size(), kDemoVcid,
        plan_.Describe().c_str());
    if (plan_.refusal != 0) {
        detail = "the library would refuse this image";
        return "FAIL";
    }
    detail =
        std::to_string(plan_.segments.size()) + " segments, " + std::to_string(plan_.totalChunks) + " chunks";
    // A plan of one segment fails the step, and Run() then leaves out the uploads.
    return plan_.segments.size() > 1 ? "PASS" : "FAIL";
}

std::string Demo::Upload(Target::Kind kind, std::string& detail) {
    Target t = kind == Target::Kind::kUdp ? UdpTarget() : SerialTarget();
    const std::string device = kind == Target::Kind::kUdp ? "udp" : "serial";
    // Looked up before the transfer but tested after it, so a transfer error is reported ahead of
    // a missing sink.
    sim::FirmwareSink* sink = devices_.Sink(device, kDemoVcid);
    UploadSettings s;
    s.vcid = kDemoVcid;
    s.retry = 2;
    s.timeout = 500;
    s.progress = g_.ProgressWanted();
    Say("%s: %zu bytes, %lld chunks\n", t.Describe().c_str(), image_.size(),
        static_cast<long long>(plan_.totalChunks));
    const UploadOutcome out = RunUpload(t, image_, plan_, s);
    const double sec = out.op.elapsedMs / 1000.0;
    if (!out.ok) {
        detail = OneLine(out.error.message) + " (code " + std::to_string(out.error.code) + ")";
        return "FAIL";
    }
    // The rate is bytes over seconds, for example 868352 bytes in 2 s give 434176 a second. A
    // measured time of zero gives a rate of 0 instead of a division by zero.
    detail = std::to_string(out.chunksAcked) + " chunks in " + FormatElapsed(sec) + " (" +
             FormatBytes(sec > 0 ? out.bytesAcked / sec : 0) + "/s)";
    if (sink == nullptr) {
        detail += "; no sink";
        return "FAIL";
    }
    // A successful transfer is not enough: the bytes the sink holds are compared with the image,
    // and after that the file written from them.
    const std::vector<uint8_t> got = sink->Image();
    if (got != image_) {
        detail += "; the device holds " + std::to_string(got.size()) + " bytes that differ from the image";
        return "FAIL";
    }
    // Has to come before the file is read back, since this call is what stores the images.
    devices_.StoreImages(true);
    const std::string path = devices_.StorePath(device, kDemoVcid);
    std::string why;
    auto stored = ReadFileBytes(path, &why);
    // An unreadable file leaves stored empty, and that is tested first so that it is not
    // dereferenced.
    if (!stored || *stored != image_) {
        detail += "; stored file " + path + (stored ? " differs" : ": " + why);
        return "FAIL";
    }
    Say("the device stored %s: %zu bytes, identical to the image sent (CRC-32 checked per segment)\n",
        path.c_str(), stored->size());
    detail += ", stored image identical";
    return "PASS";
}

std::string Demo::Parallel(std::string& detail) {
    // SKIP instead of FAIL keeps the exit code at success when the step was left out on request.
    if (o_.noParallel) {
        detail = "skipped: --no-parallel";
        return "SKIP";
    }
    ParallelDemoResult r = RunParallelDemo(image_, plan_, kDemoVcid, g_.ProgressWanted(), !g_.json);
    detail = r.detail;
    return r.state;
}

int Demo::Run() {
    const int64_t start = MonoNowNs();
    Say("devcmd demo: the main job on simulated devices\n");
    const bool started = Do("start simulated devices", [&](std::string& d) { return StartDevices(d); });
    // If the devices did not start, no other step is recorded, but the clean-up and the summary
    // below still happen.
    if (started) {
        // The results of this step and the four commands after it are ignored on purpose: they do
        // not depend on each other, so one failure does not hide the rest.
        Do("serial ports and IPv4 addresses", [&](std::string& d) { return ShowPortsAndAddresses(d); });
        Do("command over UDP", [&](std::string& d) { return Command(Target::Kind::kUdp, false, d); });
        Do("command over serial", [&](std::string& d) { return Command(Target::Kind::kSerial, false, d); });
        Do("relayed command over UDP", [&](std::string& d) { return Command(Target::Kind::kUdp, true, d); });
        Do("relayed command over serial",
           [&](std::string& d) { return Command(Target::Kind::kSerial, true, d); });
        if (Do("upload plan", [&](std::string& d) { return Plan(d); })) {
            Do("firmware upload over UDP", [&](std::string& d) { return Upload(Target::Kind::kUdp, d); });
            Do("firmware upload over serial",
               [&](std::string& d) { return Upload(Target::Kind::kSerial, d); });
            Do("firmware upload to 8 devices sharing one address",
               [&](std::string& d) { return Parallel(d); });
        }
    }
    // The devices store their images in dir_, so they stop before the directory is removed.
    devices_.Stop();
    if (removeDir_) {
        std::error_code ec;
        // With an error_code a failed removal is ignored instead of thrown, and it does not change
        // the result of the demo.
        std::filesystem::remove_all(dir_, ec);
    }

    size_t pass = 0, fail = 0, skip = 0;
    for (const Step& s : steps_) {
        // Each comparison adds 0 or 1.
        pass += s.state == "PASS";
        fail += s.state == "FAIL";
        skip += s.state == "SKIP";
    }
    const double total = static_cast<double>(MonoNowNs() - start) / 1e9;
    if (g_.json) {
        Json doc = Json::MakeObject();
        doc.Set("command", "demo");
        doc.Set("ok", fail == 0);
        if (cancelled_) doc.Set("cancelled", true);
        Json steps = Json::MakeArray();
        for (const Step& s : steps_) {
            Json j = Json::MakeObject();
            j.Set("name", s.name);
            j.Set("state", s.state);
            j.Set("detail", s.detail);
            j.Set("seconds", s.seconds);
            steps.Push(std::move(j));
        }
        doc.Set("steps", std::move(steps));
        doc.Set("passed", pass);
        doc.Set("failed", fail);
        doc.Set("skipped", skip);
        doc.Set("seconds", total);
        PrintJson(doc);
    } else {
        std::printf("\n== summary\n");
        for (const Step& s : steps_) {
            std::printf("  %-4s  %-50s %6.2f s  %s\n", s.state.c_str(), s.name.c_str(), s.seconds,
                        s.detail.c_str());
        }
        std::printf("%s: %zu passed, %zu failed, %zu skipped in %.1f s\n",
                    fail == 0 ? "demo passed" : (cancelled_ ? "demo cancelled" : "demo FAILED"), pass, fail,
                    skip, total);
    }
    // Tested before the failure count, because a cancelled run also has a FAIL step and would
    // otherwise end with the ordinary failure code.
    if (cancelled_) {
        PrintError("demo", {kCancelCode, "Operation cancelled"});
        return kExitCancelled;
    }
    return fail == 0 ? kExitOk : kExitFailed;
}

}  // namespace

void AddDemoCommand(CLI::App& app, Globals& g, Runner& run) {
    // The parser writes into this object after the function has returned, so both closures below
    // hold a share of it. g and run are captured by reference and must outlive them.
    auto o = std::make_shared<DemoOptions>();
    auto* sub = app.add_subcommand("demo", "Run the main job end to end on simulated devices");
    sub->add_option("--keep", o->keep, "Keep the images the simulated devices stored in this directory");
    sub->add_option("--image-size", o->imageSize,
                    "Size of the generated image in bytes (more than 0xD0000: segments)")
        ->capture_default_str()
        ->check(CLI::Range(int64_t{1}, int64_t{8} * 0xD0000));
    sub->add_flag("--no-parallel", o->noParallel, "Leave out the 8-device upload (it needs root)");
    sub->callback([&, o] {
        // The callback only stores the work; the demo starts when the caller invokes run.
        run = [&, o] {
            // A --keep that names a file is the command line's mistake, told
            // before any simulated device starts.
            struct stat st {};
            // A path that does not exist passes this check, as stat() fails on it.
            if (!o->keep.empty() && stat(o->keep.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
                return UsageError("demo: --keep " + o->keep +
                                  " is not a directory (the stored images go into it as files)");
            return Demo(g, *o).Run();
        };
    });
}

}  // namespace devcmd::tool
