#include "tools/upload_plan.h"

#include <algorithm>
#include <cstdio>

#include "core/errors.h"
#include "firmware/image.h"

namespace devcmd::tool {

namespace {

SegmentPlan MakeSegment(uint32_t vcid, const std::vector<uint8_t>& image, int index, int32_t number,
                        int64_t offset, int32_t size, int32_t trailerLen, int64_t trailerOffset) {
    SegmentPlan s;
    s.index = index;
    s.number = number;
    s.imageOffset = offset;
    s.size = size;
    const FirmHeaderChoice h = ChooseFirmHeader(vcid, number, trailerLen);
    s.headerType = h.type;
    s.headerLength = h.length;
    s.trailerLen = FirmHeaderHasTrailer(h.type) ? trailerLen : 0;
    s.trailerOffset = trailerOffset;
    s.dataChunks = (size + kFirmChunkData - 1) / kFirmChunkData;
    s.chunks = s.dataChunks + (FirmHeaderHasTrailer(h.type) ? 1 : 0);
    s.crc = CalcCRC32(image.data() + offset, size);
    s.crcSent = FirmHeaderHasCrc(h.type);
    s.lastChunkFactor = h.type == 2 ? 4 : 2;
    return s;
}

}  // namespace

UploadPlan MakeUploadPlan(uint32_t vcid, const std::vector<uint8_t>& image) {
    UploadPlan p;
    p.vcid = vcid;
    p.imageSize = static_cast<int64_t>(image.size());
    const int32_t size = static_cast<int32_t>(image.size());
    const int32_t m = SplitFirmImage(vcid, size, image.data(), p.trailerLen);
    p.mainLength = m;
    if (const int32_t bad = CheckFirmTrailers(size, m, p.trailerLen); bad != 0) {
        p.refusal = kErrFirmSize;
        p.refusalValue = bad;
        return p;
    }
    if (m <= kFirmSegmentMax) {
        if (m < 1) {
            p.refusal = kErrFirmSize;
            p.refusalValue = m;
            return p;
        }
        p.segments.push_back(
            MakeSegment(vcid, image, 1, p.trailerLen[0] != 0 ? 1 : -1, 0, m, p.trailerLen[0], m));
    } else {
        // Segments of 0xD0000 bytes from the start; the trailer blocks are
        // taken one after the other from the end of the main part.
        int64_t trailerOffset = m;
        int k = 1;
        for (int64_t offset = 0; offset < m; offset += kFirmSegmentMax, ++k) {
            const int32_t segSize = static_cast<int32_t>(std::min<int64_t>(kFirmSegmentMax, m - offset));
            const int32_t t = FirmTrailerOfSegment(p.trailerLen, k);
            p.segments.push_back(MakeSegment(vcid, image, k, k, offset, segSize, t, trailerOffset));
            trailerOffset += t;
        }
    }
    for (const SegmentPlan& s : p.segments) {
        p.totalChunks += s.chunks;
        p.totalBytes += s.size + s.trailerLen;
        p.chunkFrameBytes += s.chunks * (30 + s.headerLength + kFirmChunkData);
    }
    p.unsentBytes = p.imageSize - p.totalBytes;
    return p;
}

std::string UploadPlan::Describe() const {
    std::string out;
    char line[256];
    std::snprintf(line, sizeof line, "image: %lld bytes, VCID 0x%04x (class 0x%04x)\n",
                  static_cast<long long>(imageSize), vcid, FirmVcidClass(vcid));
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
    if (refusal != 0) {
        Json r = Json::MakeObject();
        r.Set("code", refusal);
        r.Set("value", refusalValue);
        j.Set("refused", std::move(r));
        return j;
    }
    j.Set("mainLength", mainLength);
    Json t = Json::MakeArray();
    t.Push(trailerLen[0]);
    t.Push(trailerLen[1]);
    j.Set("trailerBlocks", std::move(t));
    Json segs = Json::MakeArray();
    for (const SegmentPlan& s : segments) {
        Json o = Json::MakeObject();
        o.Set("index", s.index);
        o.Set("number", s.number);
        o.Set("imageOffset", s.imageOffset);
        o.Set("size", s.size);
        o.Set("headerType", s.headerType);
        o.Set("headerLength", s.headerLength);
        o.Set("trailerLength", s.trailerLen);
        o.Set("chunks", s.chunks);
        o.Set("dataChunks", s.dataChunks);
        char crc[16];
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
    e.totalSec = static_cast<double>(plan.totalChunks) * chunkMs / 1000.0;
    e.basis = std::move(basis);
    return e;
}

}  // namespace devcmd::tool
