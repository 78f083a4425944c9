#include "tools/firmup.h"

#include <algorithm>
#include <cstring>

#include "devcmd.h"
#include "tools/parse.h"
#include "tools/platform.h"
#include "tools/upload_progress.h"

namespace devcmd::tool {

namespace {

// Short names for the bars: the line above them says the whole route.
std::vector<std::string> Labels(const Target& t) {
    // A single target gets one label, and a parallel one gets a label per hardware address in the
    // order of t.macs, which is also the order of the results.
    if (!t.Parallel()) {
        if (t.relayed) return {"remote " + HexString(t.remote.addr, 8)};
        if (t.kind == Target::Kind::kSerial) return {"serial " + std::string(t.serial.port)};
        return {"udp " + std::string(t.ether.remoteIp) + ":" + std::to_string(t.ether.remotePort)};
    }
    std::vector<std::string> labels;
    for (const auto& m : t.macs) labels.push_back(FormatMac(m));
    return labels;
}

}  // namespace

UploadOutcome RunUpload(Target& t, const std::vector<uint8_t>& image, const UploadPlan& plan,
                        const UploadSettings& s) {
    UploadOutcome out;
    std::vector<uint8_t> buf = image;
    if (buf.empty()) buf.resize(1);  // a valid pointer for an empty image; cmdLen stays 0
    const int32_t cap = s.respSize;
    UploadProgress progress(Labels(t), s.progress, plan.totalChunks, plan.totalBytes,
                            static_cast<int>(plan.segments.size()));

    if (!t.Parallel()) {
        // The buffer is one byte longer than the length passed in respLen: 4097 bytes for the
        // default of 4096.
        std::vector<uint8_t> resp(static_cast<size_t>(cap) + 1, 0);
        CmdReq req{};
        req.vcid = s.vcid;
        req.cmd = buf.data();
        req.cmdLen = static_cast<int32_t>(image.size());
        req.resp = resp.data();
        req.respLen = cap;
        req.retry = s.retry;
        req.timeout = s.timeout;
        // The target belongs to the caller and may carry a status from an earlier run; clearing it
        // keeps that out of this outcome.
        if (t.relayed) t.remote.status = 0;
        progress.Attach();
        out.op = RunOperation([&] { return Dispatch(Exchange::kUpload, &req, t); });
        out.results = {out.op.result};
        progress.Finish(out.results);
        out.ok = out.op.result == 0;
        if (out.ok) {
            // respLen is read again after the call as the length of the answer. The clamp keeps
            // the copy inside the buffer: with a cap of 4096, a value of 5000 copies 4096 bytes
            // and -1 copies none.
            out.response.assign(resp.begin(), resp.begin() + std::clamp(req.respLen, 0, cap));
        } else {
            out.error = ErrorFor(out.op.result);
        }
        if (t.relayed) out.remoteStatus = t.remote.status;
        out.chunksAcked = progress.ChunksAcked();
        out.bytesAcked = progress.BytesAcked();
        return out;
    }

    const size_t n = t.macs.size();
    ManyRequest many(t, s.vcid, buf.data(), static_cast<int32_t>(image.size()), cap, s.retry, s.timeout);
    // A reference, not a copy: the progress display, the cancel step and the checks below all work
    // on the array inside `many`.
    std::vector<int32_t>& results = many.results;
    progress.Attach(results.data());
    out.op = RunOperation([&] { return Dispatch(Exchange::kUpload, many, t); });
    // Cancelling overwrites every entry, even a 0 already stored, so no device of a cancelled
    // upload counts as successful or keeps a response.
    if (out.op.cancelled) std::fill(results.begin(), results.end(), kCancelCode);
    progress.Finish(results);
    out.results = results;
    // The call's result and every device's entry both count: a device that
    // failed makes the upload fail, whatever the call returned.
    const bool allOk = std::all_of(results.begin(), results.end(), [](int32_t r) { return r == 0; });
    out.ok = out.op.result == 0 && allOk;
    // A failed device still gets an empty entry, which keeps responses[i] aligned with results[i]
    // and macs[i].
    for (size_t i = 0; i < n; ++i) {
        if (results[i] == 0)
            out.responses.emplace_back(many.buffers[i].begin(),
                                       many.buffers[i].begin() + std::clamp(many.respLens[i], 0, cap));
        else
            out.responses.emplace_back();
    }
    if (!out.ok) {
        out.error = ErrorFor(out.op.result);
        // The call itself can return 0 while a device failed; the error then comes from the first
        // failing device, so the report does not explain a failure with code 0.
        if (out.op.result == 0) {
            if (const int32_t first = many.FirstFailure(); first != 0)
                out.error = {first, DescribeCode(first)};
        }
    }
    out.chunksAcked = progress.ChunksAcked();
    out.bytesAcked = progress.BytesAcked();
    out.totalBytes = plan.totalBytes;
    // A device that dropped out was counted when it did; one that failed
    // with the whole exchange accepted what the others had at that point.
    for (size_t i = 0; i < n; ++i) {
        // A negative count means the device did not drop out on its own, so it gets the common
        // total.
        const int64_t dropped = progress.BytesAckedBy(i);
        out.deviceBytes.push_back(dropped >= 0 ? dropped : out.bytesAcked);
    }
    return out;
}

Json UploadOutcome::ToJson(const Target& target) const {
    Json j = Json::MakeObject();
    SetOutcome(j, ok, op);
    j.Set("chunksAcked", chunksAcked);
    j.Set("bytesAcked", bytesAcked);
    // The default of -1 marks an upload that was not relayed, and the field is then left out.
    if (remoteStatus >= 0) j.Set("remoteStatus", remoteStatus);
    if (!target.Parallel() && ok) {
        Json r = Json::MakeObject();
        r.Set("length", response.size());
        r.Set("hex", HexString(response.data(), response.size()));
        j.Set("response", std::move(r));
    }
    if (target.Parallel()) {
        Json devices = Json::MakeArray();
        size_t failed = 0;
        for (size_t i = 0; i < results.size(); ++i) {
            Json d = Json::MakeObject();
            d.Set("index", i);
            d.Set("mac", FormatMac(target.macs[i]));
            d.Set("result", results[i]);
            d.Set("ok", DeviceComplete(i));
            d.Set("complete", DeviceComplete(i));
            if (i < deviceBytes.size()) d.Set("bytesAcked", deviceBytes[i]);
            // Result and completeness are separate. With 1000 bytes planned, a device at result 0
            // with 600 accepted shows its response and no error, yet has ok false and adds to
            // `failed`.
            if (results[i] == 0) {
                Json r = Json::MakeObject();
                r.Set("length", responses[i].size());
                r.Set("hex", HexString(responses[i].data(), responses[i].size()));
                d.Set("response", std::move(r));
                if (!DeviceComplete(i)) ++failed;
            } else {
                ++failed;
                d.Set("error", ErrorJson({results[i], DescribeCode(results[i])}));
            }
            devices.Push(std::move(d));
        }
        j.Set("devices", std::move(devices));
        j.Set("failed", failed);
    }
    if (!ok) j.Set("error", ErrorJson(error));
    return j;
}

// Runs the rounds one after another and keeps only successful times. A count of zero or less sends
// nothing and leaves ok false.
ProbeOutcome ProbeRoundTrip(Target& t, uint32_t vcid, int count, int retry, int timeout) {
    ProbeOutcome out;
    std::vector<double> times;
    uint8_t body[4] = {0, 0, 0, 0};
    for (int k = 0; k < count; ++k) {
        OpResult r;
        if (!t.Parallel()) {
            uint8_t resp[4096];
            // Set up anew each round, so respLen starts at 4095 again whatever the previous
            // exchange left in it.
            CmdReq req{};
            req.vcid = vcid;
            req.cmd = body;
            req.cmdLen = sizeof body;
            req.resp = resp;
            req.respLen = sizeof resp - 1;
            req.retry = retry;
            req.timeout = timeout;
            r = RunOperation([&] { return Dispatch(Exchange::kCommand, &req, t); });
        } else {
            ManyRequest many(t, vcid, body, sizeof body, 2047, retry, timeout);
            r = RunOperation([&] { return Dispatch(Exchange::kCommand, many, t); });
            // As in RunUpload, a call that returns 0 may hide a failed device, and such a round
            // must not count as a valid time.
            if (r.result == 0) r.result = many.FirstFailure();
        }
        if (r.result != 0) {
            out.error = ErrorFor(r.result);
            return out;
        }
        times.push_back(r.elapsedMs);
    }
    std::sort(times.begin(), times.end());
    out.ok = !times.empty();
    out.count = static_cast<int>(times.size());
    // With an even count this takes the upper of the two middle values: sorted times 1, 2, 3 and 9
    // give 3.
    if (out.ok) out.medianMs = times[times.size() / 2];
    return out;
}

double SerialLineMsPerChunk(const Target& t, const UploadPlan& plan) {
    // The checks on chunk count and baud rate also protect the two divisions below from zero.
    if (t.kind != Target::Kind::kSerial || plan.totalChunks == 0 || t.serial.baudRate <= 0) return 0;
    // Characters on the line: a start bit, the data bits, a parity bit when
    // used, and the stop bits. The probe's frame is 34 bytes; a chunk's is
    // its share of the plan's frame bytes. Escapes and the answer are left
    // out: the probe's round trip already holds one answer.
    const int bitsPerChar = 1 + t.serial.byteSize + (std::strcmp(t.serial.parity, "NO") != 0 ? 1 : 0) +
                            (std::strcmp(t.serial.stopBits, "TWO") == 0 ? 2 : 1);
    const double chunkFrame =
        static_cast<double>(plan.chunkFrameBytes) / static_cast<double>(plan.totalChunks);
    // A 1058-byte chunk frame is 1024 bytes longer than the probe's; at 10 bits each and 115200
    // baud that adds about 88.9 ms.
    const double extra = (chunkFrame - 34) * bitsPerChar * 1000.0 / t.serial.baudRate;
    // A chunk frame shorter than the probe's would give a negative cost, so it counts as zero.
    return std::max(extra, 0.0);
}

bool IsRealUart(const Target& t) {
    if (t.kind != Target::Kind::kSerial) return false;
    return platform::IsHardwareUart(t.serial.port);
}

}  // namespace devcmd::tool
