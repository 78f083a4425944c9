// devcmd firmup: a firmware upload over UDP or serial, directly, relayed to a
// remote device, or to many devices at once; --dry-run shows the plan.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>

#include "tools/commands.h"
#include "tools/firmup.h"
#include "tools/hexdump.h"
#include "tools/library_surface.h"
#include "tools/parse.h"
#include "tools/progress_bar.h"
#include "tools/report.h"
#include "tools/route_options.h"
#include "tools/wire_trace.h"

namespace devcmd::tool {

namespace {

// Filled by CLI11 while it parses the command line and read only when RunFirmup runs afterwards.
// The VCIDs stay text here because ParseVcid turns them into numbers later and supplies the reason
// for a usage error.
struct FirmupOptions {
    RouteOptions route;
    std::string image;
    std::string vcid;
    bool dryRun = false;
    // Negative means --rtt was not given. The option's range starts at 0, so an explicit 0 still
    // counts as given.
    double rttMs = -1;
    std::string probeVcid = "0x0000";
    int probes = 5;
    int respSize = 4096;
};

// Puts a comma before a digit when the digits still to come, that one included, are a multiple of
// three. For 870000 that happens at i = 3, with 3 left, giving "870,000". Meant for counts of zero
// or more.
std::string Thousands(int64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // Without i > 0, a number of three or six digits would start with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// "Wrote 870,000 bytes in 2 segments, each accepted by the device with its
// CRC-32: 1: 0xb5fe57c7, 2: 0xb4b85aff".
std::string UploadSummary(const UploadPlan& plan, bool manyDevices) {
    std::string text = "Wrote " + Thousands(plan.totalBytes) + " bytes in " +
                       std::to_string(plan.segments.size()) +
                       (plan.segments.size() == 1 ? " segment" : " segments");
    const char* who = manyDevices ? "every device" : "the device";
    bool anyCrc = false;
    std::string crcs;
    for (const SegmentPlan& s : plan.segments) {
        // Segments that carry no CRC-32 are left out of the list but still count in the number of
        // segments above.
        if (!s.crcSent) continue;
        anyCrc = true;
        char one[48];
        // crcs is still empty for the first listed segment, so the separator goes only between
        // entries, even when earlier segments were skipped.
        std::snprintf(one, sizeof one, "%s%d: 0x%08x", crcs.empty() ? "" : ", ", s.index, s.crc);
        crcs += one;
    }
    // One segment with a CRC-32 is enough for the list form; the other wording is used when no
    // segment had one.
    if (anyCrc)
        text += std::string(", CRC-32 per segment accepted by ") + who + " (" + crcs + ")";
    else
        text += std::string(", each accepted by ") + who + " (this header type carries no CRC-32)";
    return text + "\n";
}

// After an upload that stopped part-way: where the device was left and what
// to do about it.
std::string StoppedUploadNote(const UploadPlan& plan, const UploadOutcome& out, bool cancelled) {
    // chunks adds up the segments that are wholly acknowledged, and the loop stops at the first
    // one that is not. With segments of 10 and 5 chunks and 12 acknowledged, 12 < 10 fails, then
    // 12 < 15 stops at segment 2. Exactly 10 acknowledged also gives segment 2, the next one to be
    // sent.
    int64_t chunks = 0;
    int segment = 0;
    for (const SegmentPlan& s : plan.segments) {
        ++segment;
        if (out.chunksAcked < chunks + s.chunks) break;
        chunks += s.chunks;
    }
    char text[400];
    std::snprintf(
        text, sizeof text,
        "devcmd: the upload %s after %lld of %lld chunks, in segment %d of %zu: the device was left "
        "in the middle of that segment; run the same firmup again to send the whole image from "
        "its start (a new upload begins with segment 1)\n",
        cancelled ? "was cancelled" : "stopped", static_cast<long long>(out.chunksAcked),
        static_cast<long long>(plan.totalChunks), std::max(segment, 1), plan.segments.size());
    return text;
}

// Completes the document RunFirmup began and prints it as JSON or as text, both from the same plan
// and estimate. Probe commands go out only when the image is not refused, --rtt is absent and
// there is a target.
int RunDryRun(const Globals& g, const FirmupOptions& o, const UploadPlan& plan, std::optional<Target>& target,
              Json& doc) {
    doc.Set("dryRun", true);
    doc.Set("plan", plan.ToJson());
    // Starting as failed for a refused image skips the whole estimate below, so no probe is sent
    // for an upload that could not happen.
    bool failed = plan.refusal != 0;
    ErrorInfo err;
    if (plan.refusal != 0) {
        err = {plan.refusal, "Invalid Firmware Size, " + std::to_string(plan.refusalValue)};
    }
    UploadEstimate est;
    std::string noEstimate;
    // Line time counts only on a hardware UART: a pseudo-terminal has no
    // line rate, it moves bytes as fast as the probes show.
    const bool uart = target && IsRealUart(*target);
    // Zero stands for "no line time": it adds nothing to the round trip, and basis() uses it to
    // decide whether to mention line time.
    const double lineMs = uart ? SerialLineMsPerChunk(*target, plan) : 0;
    // Says in words where the estimate comes from. With rtt 2.5, a line time of 1.5 and 921600
    // baud it gives "round trip 2.500 ms given with --rtt, plus 1.50 ms line time per chunk at
    // 921600 baud".
    auto basis = [&](double rtt, const std::string& how) {
        char text[200];
        std::snprintf(text, sizeof text, "round trip %.3f ms %s", rtt, how.c_str());
        // Copied out before text is reused for the second part.
        std::string b = text;
        if (lineMs > 0) {
            std::snprintf(text, sizeof text, ", plus %.2f ms line time per chunk at %d baud", lineMs,
                          target->serial.baudRate);
            b += text;
        } else if (target && target->kind == Target::Kind::kSerial) {
            b += "; no line time added: " + target->Describe() + " is not a hardware UART";
        }
        return b;
    };
    if (!failed) {
        // A given round trip wins over a target: nothing is measured, but the target's line time
        // is still added, so 2.5 ms and 1.5 ms pass 4.0 to EstimateUpload.
        if (o.rttMs >= 0) {
            est = EstimateUpload(plan, o.rttMs + lineMs, basis(o.rttMs, "given with --rtt"));
        } else if (target) {
            std::string why;
            auto pv = ParseVcid(o.probeVcid, &why);
            // --probe-vcid is parsed only on this path, and a bad one ends the run before any part
            // of the plan is printed.
            if (!pv) return UsageError("firmup: --probe-vcid: " + why);
            // The probes use the retry count and timeout of the route options, as the upload
            // itself would.
            const ProbeOutcome p =
                ProbeRoundTrip(*target, *pv, std::max(o.probes, 1), static_cast<int>(o.route.retry),
                               static_cast<int>(o.route.timeout));
            if (p.ok) {
                char how[96];
                std::snprintf(how, sizeof how, "measured, median of %d probes with VCID 0x%04x", p.count,
                              *pv);
                est = EstimateUpload(plan, p.medianMs + lineMs, basis(p.medianMs, how));
            } else {
                // A failed probe makes the dry run fail, yet the plan is still printed, with the
                // reason in place of the estimate.
                failed = true;
                err = p.error;
                noEstimate = "the probe failed: " + OneLine(p.error.message) + " (code " +
                             std::to_string(p.error.code) + "); give the round trip with --rtt MS";
            }
        } else {
            // Not a failure: a plan without a device or --rtt still ends with kExitOk.
            noEstimate = "no device given: add --udp or --serial to measure a round trip, or --rtt MS";
        }
    }
    if (est.known) {
        Json e = Json::MakeObject();
        e.Set("chunkMs", est.chunkMs);
        e.Set("totalSeconds", est.totalSec);
        e.Set("basis", est.basis);
        doc.Set("estimate", std::move(e));
    } else if (!noEstimate.empty()) {
        // A null estimate with a note means one was wanted but could not be made. A refused image
        // sets no note, so it gets neither key.
        doc.Set("estimate", nullptr);
        doc.Set("estimateNote", noEstimate);
    }
    doc.Set("ok", !failed);
    if (failed) doc.Set("error", ErrorJson(err));
    if (g.json) {
        PrintJson(doc);
    } else {
        std::printf("upload plan (dry run: nothing is sent)%s%s\n", target ? " for " : "",
                    target ? target->Describe().c_str() : "");
        std::fputs(plan.Describe().c_str(), stdout);
        if (est.known) {
            std::printf("estimate: %lld chunks x %.2f ms = %s\n  (%s)\n",
                        static_cast<long long>(plan.totalChunks), est.chunkMs,
                        FormatElapsed(est.totalSec).c_str(), est.basis.c_str());
        } else if (!noEstimate.empty()) {
            std::printf("estimate: none, %s\n", noEstimate.c_str());
        }
    }
    // Reached in JSON mode too, in addition to the error in the document.
    if (failed) PrintError("firmup --dry-run", err);
    // An image the library refuses is the command line's mistake, with or
    // without --dry-run.
    if (plan.refusal != 0) return kExitUsage;
    // A cancel during the probes gets its own exit status, apart from other probe failures.
    return failed ? (err.code == kCancelCode ? kExitCancelled : kExitFailed) : kExitOk;
}

// Checks everything that can be checked without the device first: VCID, answer size, image, route
// and plan. Mistakes in the command line end through UsageError, local trouble with kExitLocal.
// Only then does it branch into the dry run or the upload.
int RunFirmup(const Globals& g, const FirmupOptions& o) {
    std::string why;
    auto vcid = ParseVcid(o.vcid, &why);
    if (!vcid) return UsageError("firmup: --vcid: " + why);
    std::optional<Target> target;
    const bool anyRoute = !o.route.udp.empty() || !o.route.serial.empty();
    if (o.respSize < 1 || o.respSize > 1 << 20) return UsageError("firmup: --resp-size must be 1..1048576");
    bool namedWrong = false;
    bool tooLarge = false;
    // The largest image an upload can say (its length is a signed 32-bit
    // field), checked before the file is read and while it is.
    auto image = ReadImageFile(o.image, static_cast<size_t>(std::numeric_limits<int32_t>::max()), &why,
                               &namedWrong, &tooLarge);
    // Tested before the general failure below, so that an oversized image gets this text and not
    // the one in why.
    if (tooLarge) return UsageError("firmup: " + o.image + " is larger than an upload can say (2 GiB)");
    if (!image) {
        // namedWrong separates a wrongly named image, a usage error, from one that could not be
        // read, a local failure.
        if (namedWrong) return UsageError("firmup: " + why);
        std::fprintf(stderr, "devcmd: firmup: %s\n", why.c_str());
        return kExitLocal;
    }
    // Only a dry run without --udp or --serial leaves target empty. A real upload goes through
    // ResolveTarget even with no route given, so past the dry run's return *target holds a value.
    if (anyRoute || !o.dryRun) {
        bool localFailure = false;
        target = ResolveTarget(o.route, &why, &localFailure);
        if (!target) {
            if (!localFailure) return UsageError("firmup: " + why);
            std::fprintf(stderr, "devcmd: firmup: %s\n", why.c_str());
            return kExitLocal;
        }
        if (const std::string w = FixedLocalPortWarning(*target, true); !w.empty())
            std::fprintf(stderr, "devcmd: firmup: warning: %s\n", w.c_str());
    }
    const UploadPlan plan = MakeUploadPlan(*vcid, *image);
    // The library sends nothing for an image it refuses (an empty one, one
    // whose VCID class leaves no main part): told before anything opens. The
    // dry run shows the refusal in its plan.
    if (plan.refusal != 0 && !o.dryRun)
        return UsageError("firmup: " + o.image + ": " +
                          (image->empty() ? std::string("the image is empty, there is nothing to upload")
                                          : "the library would send nothing for this image (" +
                                                std::to_string(plan.refusal) + " \"Invalid Firmware Size, " +
                                                std::to_string(plan.refusalValue) + "\")") +
                          "; 'devcmd firmup IMAGE --vcid V --dry-run' shows the plan");

    Json doc = Json::MakeObject();
    doc.Set("command", "firmup");
    if (target) doc.Set("target", target->ToJson());
    doc.Set("vcid", *vcid);
    Json img = Json::MakeObject();
    img.Set("path", o.image);
    img.Set("size", image->size());
    doc.Set("image", std::move(img));
    // Must come before the code below, which dereferences target without testing it.
    if (o.dryRun) return RunDryRun(g, o, plan, target, doc);
    if (const int refused = RefuseSteeringWithoutRight(*target, g.json, doc, "firmup"); refused != kExitOk)
        return refused;

    doc.Set("plan", plan.ToJson());
    UploadSettings s;
    s.vcid = *vcid;
    s.retry = static_cast<int>(o.route.retry);
    s.timeout = static_cast<int>(o.route.timeout);
    s.respSize = o.respSize;
    s.progress = g.ProgressWanted();
    // An image the library refuses before sending anything is not announced
    // as being uploaded.
    if (!g.json && plan.refusal == 0) {
        // Left out in JSON mode, so that standard output carries the document without this line.
        std::printf("uploading %s (%zu bytes, %zu segment(s), %lld chunks) to %s\n", o.image.c_str(),
                    image->size(), plan.segments.size(), static_cast<long long>(plan.totalChunks),
                    target->Describe().c_str());
        // The upload may take long; without the flush a buffered line could appear only after it.
        std::fflush(stdout);
    }
    // The counts read after RunUpload, by Sent(), Resends() and Summary(), are to cover this
    // upload alone.
    WireTrace::Reset();
    const UploadOutcome out = RunUpload(*target, *image, plan, s);
    // A copy, because the hint is added for display only and out stays as RunUpload returned it.
    UploadOutcome shown = out;
    if (!shown.ok) shown.error.hint = ExplainFailure(shown.error, *target);
    Json res = shown.ToJson(*target);
    res.Set("attempts", WireTrace::Sent());
    res.Set("resends", WireTrace::Resends());
    for (auto key : {"ok", "result", "cancelled", "libraryResult", "elapsedMs", "chunksAcked", "bytesAcked",
                     "attempts", "resends", "remoteStatus", "response", "devices", "failed", "error"}) {
        // The list decides which result keys reach the document and in which order they are set. A
        // key the result lacks is skipped, and a new one in the result stays unseen until it is
        // listed above.
        if (const Json* v = res.Find(key)) doc.Set(key, *v);
    }
    if (g.json) {
        PrintJson(doc);
    } else {
        // May be 0 for a very short run, so the rate below is then printed as 0 instead of
        // dividing by it. 870000 bytes in 4000 ms give 217500 bytes per second.
        const double sec = out.op.elapsedMs / 1000.0;
        if (out.ok) {
            std::printf("%s", UploadSummary(plan, target->Parallel()).c_str());
            std::printf("OK  %lld bytes in %lld chunks, %s (%s/s)%s", static_cast<long long>(out.bytesAcked),
                        static_cast<long long>(out.chunksAcked), FormatElapsed(sec).c_str(),
                        FormatBytes(sec > 0 ? out.bytesAcked / sec : 0).c_str(), WireTrace::Summary());
            // A negative status means there is none to show; 0 is printed, as 0x00.
            if (out.remoteStatus >= 0) std::printf("  remote status 0x%02x", out.remoteStatus);
            std::printf("\n");
            if (!target->Parallel()) {
                std::printf("last answer:\n%s", HexDump(out.response.data(), out.response.size()).c_str());
            }
        }
        // Outside the success branch, so each device's outcome is also listed after a failed
        // upload. results and macs are matched by index.
        if (target->Parallel()) {
            for (size_t i = 0; i < out.results.size(); ++i) {
                if (out.DeviceComplete(i)) {
                    std::printf("%s  OK\n", FormatMac(target->macs[i]).c_str());
                } else if (out.results[i] == 0) {
                    // This device has no error code of its own but did not get the whole image.
                    // The index test covers a deviceBytes shorter than results, which prints 0
                    // bytes.
                    std::printf("%s  INCOMPLETE  %lld of %lld bytes: the upload stopped for every device\n",
                                FormatMac(target->macs[i]).c_str(),
                                static_cast<long long>(i < out.deviceBytes.size() ? out.deviceBytes[i] : 0),
                                static_cast<long long>(out.totalBytes));
                } else {
                    std::printf("%s  FAILED  %s (code %d)\n", FormatMac(target->macs[i]).c_str(),
                                OneLine(DescribeCode(out.results[i])).c_str(), out.results[i]);
                }
            }
        }
    }
    if (!out.ok) {
        std::string tail = WireTrace::Summary();
        // The relay's status is added only when it is above 0 and the error is not already
        // kErrRemoteStatus.
        if (target->relayed && out.remoteStatus > 0 && out.error.code != kErrRemoteStatus) {
            char text[32];
            std::snprintf(text, sizeof text, ", relay status 0x%02x", out.remoteStatus);
            tail += text;
        }
        PrintError("firmup " + target->Describe(), shown.error, tail);
        // No note when the upload failed by itself before any chunk was acknowledged. A cancel
        // gets one even then, naming segment 1.
        if (plan.refusal == 0 && (out.op.cancelled || out.chunksAcked > 0))
            std::fprintf(stderr, "%s", StoppedUploadNote(plan, out, out.op.cancelled).c_str());
    }
    return out.ok ? kExitOk : (out.op.cancelled ? kExitCancelled : kExitFailed);
}

}  // namespace

// Registers the subcommand and binds its options to a shared FirmupOptions. Parsing runs nothing
// by itself: the callback only stores the work in run for the caller to start.
void AddFirmupCommand(CLI::App& app, const Globals& g, Runner& run) {
    // Shared ownership keeps the options alive after this function returns, since CLI11 writes
    // into them during parsing and the stored call reads them later.
    auto o = std::make_shared<FirmupOptions>();
    auto* sub =
        app.add_subcommand("firmup", "Upload a firmware image, or show its upload plan with --dry-run");
    sub->add_option("image", o->image, "The image file")->required();
    sub->add_option("--vcid", o->vcid, "VCID of the upload command, 0xCD40 (hex) or decimal")->required();
    sub->add_flag("--dry-run", o->dryRun,
                  "Print the plan (split, segments, header types, chunks, CRC-32) and a time estimate; "
                  "sends no firmware");
    sub->add_option("--rtt", o->rttMs,
                    "Dry run: the round trip in ms to estimate with, instead of measuring it")
        ->check(CLI::Range(0.0, 600000.0));
    sub->add_option("--probe-vcid", o->probeVcid,
                    "Dry run: VCID of the probe command that measures the round trip (4-byte body of zeros)")
        ->capture_default_str();
    sub->add_option("--probes", o->probes, "Dry run: number of probes")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000));
    // Has no range check here; RunFirmup enforces 1..1048576.
    sub->add_option("--resp-size", o->respSize, "Capacity of each answer buffer in bytes")
        ->capture_default_str();
    AddRouteOptions(*sub, o->route);
    sub->footer(
        "Examples:\n"
        "  devcmd firmup fw.bin --vcid 0xcd20 --udp 192.168.0.10:50100\n"
        "  devcmd firmup fw.bin --vcid 0xcd20 --serial ttyUSB0 --baud 921600\n"
        "  devcmd firmup fw.bin --vcid 0xcd20 --udp 192.168.0.10:50100 --remote 0102030405060708\n"
        "  devcmd firmup fw.bin --vcid 0xcd20 --udp 10.0.0.1:50100 --mac-file devices.txt\n"
        "  devcmd firmup fw.bin --vcid 0x6030 --dry-run --udp 192.168.0.10:50100\n"
        "  devcmd firmup fw.bin --vcid 0x6030 --dry-run --rtt 2.5");
    // o is captured by value in both lambdas, which holds the options; g and run are captured by
    // reference, so the caller must keep both alive until the stored call has finished.
    sub->callback([&, o] { run = [&, o] { return RunFirmup(g, *o); }; });
}

}  // namespace devcmd::tool
