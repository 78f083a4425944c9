#include "tools/upload_plan.h"

#include <cstdio>

#include "tools/library_surface.h"

namespace devcmd::tool {

UploadPlan MakeUploadPlan(uint32_t vcid, const std::vector<uint8_t>& image) {
    // The library's own plan, the one its uploads walk; the tool only copies
    // it into the form it prints.
    const lib::FirmPlan f = lib::PlanFirmUpload(vcid, image.data(), static_cast<int32_t>(image.size()));
    UploadPlan p;
    p.vcid = vcid;
    p.imageSize = static_cast<int64_t>(image.size());
    p.mainLength = f.mainLength;
    p.trailerLen[0] = f.trailerLen[0];
    p.trailerLen[1] = f.trailerLen[1];
    if (f.refusal != 0) {
        p.refusal = f.refusal;
        p.refusalValue = f.refusalValue;
        return p;
    }
    for (int k = 1; k <= f.segmentCount; ++k) {
        const lib::FirmSegmentPlan fs = f.Segment(k);
        SegmentPlan s;
        s.index = fs.index;
        s.number = fs.number;
        s.imageOffset = fs.imageOffset;
        s.size = fs.size;
        s.headerType = fs.headerType;
        s.headerLength = fs.headerLength;
        s.trailerLen = fs.trailerLen;
        s.trailerOffset = fs.trailerOffset;
        s.dataChunks = fs.dataChunks;
        s.chunks = fs.chunks;
        s.crc = fs.crc;
        s.crcSent = fs.crcSent;
        s.lastChunkFactor = fs.lastChunkFactor;
        p.segments.push_back(s);
        p.chunkFrameBytes += int64_t{fs.chunks} * fs.frameLen;
    }
    p.totalChunks = f.totalChunks;
    p.totalBytes = f.totalBytes;
    p.unsentBytes = f.unsentBytes;
    return p;
}

std::string UploadPlan::Describe() const {
    std::string out;
    char line[256];
    std::snprintf(line, sizeof line, "image: %lld bytes, VCID 0x%04x (class 0x%04x)\n",
                  static_cast<long long>(imageSize), vcid, lib::FirmVcidClass(vcid));
    out += line;
    if (refusal != 0) {
        std::snprintf(
            line, sizeof line,
            "refused: the library sends nothing for this image (%d \"Invalid Firmware Size, %d\")\n", refusal,
            refusalValue);
        out += line;
        return out;
    }
    std::snprintf(line, sizeof line, "split: main part %d bytes (0x%x)", mainLength, mainLength);
    out += line;
    int blocks = 0;
    for (int k = 0; k < 2; ++k) {
        if (trailerLen[k] > 0) {
            std::snprintf(line, sizeof line, "%s trailer block %d: %d bytes", blocks ? "," : ";", k + 1,
                          trailerLen[k]);
            out += line;
            ++blocks;
        }
    }
    if (!blocks) out += "; no trailer blocks";
    if (unsentBytes > 0) {
        std::snprintf(line, sizeof line, "; %lld byte(s) at the end are not sent",
                      static_cast<long long>(unsentBytes));
        out += line;
    }
    out += '\n';
    for (const SegmentPlan& s : segments) {
        // 8-byte headers carry no segment number.
        char number[40];
        if (s.headerLength == 16)
            std::snprintf(number, sizeof number, "number %d", s.number);
        else
            std::snprintf(number, sizeof number, "%s", "no number in its header");
        std::snprintf(line, sizeof line,
                      "segment %d: %s, %d bytes at 0x%llx, header type %d (%d bytes), %lld chunks%s, "
                      "CRC-32 0x%08x%s\n",
                      s.index, number, s.size, static_cast<unsigned long long>(s.imageOffset), s.headerType,
                      s.headerLength, static_cast<long long>(s.chunks),
                      s.trailerLen > 0 ? " (1 trailer)" : "", s.crc,
                      s.crcSent ? "" : " (not carried by this header type)");
        out += line;
        if (s.trailerLen > 0) {
            std::snprintf(line, sizeof line, "  trailer chunk: %d bytes from image offset 0x%llx\n",
                          s.trailerLen, static_cast<unsigned long long>(s.trailerOffset));
            out += line;
        }
    }
    std::snprintf(line, sizeof line,
                  "total: %zu segment(s), %lld chunks, %lld image bytes, %lld frame bytes\n", segments.size(),
                  static_cast<long long>(totalChunks), static_cast<long long>(totalBytes),
                  static_cast<long long>(chunkFrameBytes));
    out += line;
    return out;
}

Json UploadPlan::ToJson() const {
    Json j = Json::MakeObject();
    j.Set("vcid", vcid);
    j.Set("imageSize", imageSize);
    // A refused plan has only "vcid", "imageSize" and "refused", so a reader must test for
    // "refused" before using the segments or totals.
    if (refusal != 0) {
        Json r = Json::MakeObject();
        r.Set("code", refusal);
        r.Set("value", refusalValue);
        j.Set("refused", std::move(r));
        return j;
    }
    j.Set("mainLength", mainLength);
    Json t = Json::MakeArray();
    // Both slots are written even when 0, so the position in the array tells which block a length
    // belongs to.
    t.Push(trailerLen[0]);
    t.Push(trailerLen[1]);
    j.Set("trailerBlocks", std::move(t));
    Json segs = Json::MakeArray();
    for (const SegmentPlan& s : segments) {
        Json o = Json::MakeObject();
        o.Set("index", s.index);
        // Set for every segment, also where Describe says that the header carries no number;
        // "headerLength" tells the cases apart.
        o.Set("number", s.number);
        o.Set("imageOffset", s.imageOffset);
        o.Set("size", s.size);
        o.Set("headerType", s.headerType);
        o.Set("headerLength", s.headerLength);
        o.Set("trailerLength", s.trailerLen);
        o.Set("chunks", s.chunks);
        o.Set("dataChunks", s.dataChunks);
        char crc[16];
        // Sent as text with eight digits, so leading zeros survive: 0xabcd becomes "0x0000abcd".
        std::snprintf(crc, sizeof crc, "0x%08x", s.crc);
        o.Set("crc32", crc);
        o.Set("crcSent", s.crcSent);
        o.Set("lastChunkTimeoutFactor", s.lastChunkFactor);
        segs.Push(std::move(o));
    }
    j.Set("segments", std::move(segs));
    j.Set("totalChunks", totalChunks);
    j.Set("totalBytes", totalBytes);
    j.Set("unsentBytes", unsentBytes);
    j.Set("frameBytes", chunkFrameBytes);
    return j;
}

UploadEstimate EstimateUpload(const UploadPlan& plan, double chunkMs, std::string basis) {
    UploadEstimate e;
    e.known = true;
    e.chunkMs = chunkMs;
    // Every chunk is taken to last equally long, so the segments' lastChunkFactor plays no part.
    // 1200 chunks at 2.5 ms give 3 seconds.
    e.totalSec = static_cast<double>(plan.totalChunks) * chunkMs / 1000.0;
    e.basis = std::move(basis);
    return e;
}

}  // namespace devcmd::tool
