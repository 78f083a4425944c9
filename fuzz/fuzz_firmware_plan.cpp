// The firmware split, the upload's plan (PlanFirmUpload, the one the uploads
// walk and the tool's dry run prints) and the chunk stream over arbitrary
// images and VCIDs, with an uploader that hands every chunk to the simulator's
// firmware sink (written apart from the library) instead of a device.
//
// Input: byte 0 picks the VCID (class and low nibble), bytes 1..3 the image
// size (up to 0x1C0000, enough for a third segment; a flag makes it
// negative), byte 4 holds flags (reject a chunk, reject a last chunk, cancel
// after a chunk, fail the segment's start), bytes 5..6 the chunk they act
// on. The rest are image bytes: the first 64 go to the image's start (its
// first byte and the main length at 32..34 steer the split), the others to
// its end (where the trailer region lies). The bytes between come from a
// fixed pseudo-random pattern.
//
// Checked against a reference written here from the layout rules: first the
// plan as data (the split, the refusal with its code and the number its
// message shows, and every segment's offset, number, header type and length,
// trailer block, chunk counts, CRC-32 and last-chunk factor), then its walk:
// the refusals before anything is sent, the header length of each
// segment, the time-outs, the order of trailer, data and last chunks, every
// header field, data byte, fill byte and CRC-32 of every chunk, where a
// rejection or a cancel ends the upload, and what the plan leaves in the
// image buffer and in cmdLen. Images up to 256 KiB also go through the
// simulator's firmware sink, whose verdict on every chunk must be "sound"
// and whose reassembled image must be the original (the sink checks bit by
// bit, which would make every larger image cost tens of milliseconds). The
// image lies in a buffer of exactly its size.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "core/state.h"
#include "devcmd.h"
#include "firmware/chunk_stream.h"
#include "firmware/image.h"
#include "firmware/segment_plan.h"
#include "fuzz_check.h"
#include "sim/firmware_sink.h"

namespace {

constexpr int32_t kSeg = 0xD0000;
constexpr int32_t kMaxImage = 0x1C0000;
constexpr int32_t kTimeout = 100;

const std::vector<uint8_t>& Pattern() {
    static const std::vector<uint8_t> p = [] {
        std::vector<uint8_t> v(kMaxImage);
        uint64_t x = 0x243f6a8885a308d3ULL;
        for (auto& b : v) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = static_cast<uint8_t>(x);
        }
        return v;
    }();
    return p;
}

// The split, from the layout rules.
struct Split {
    int32_t main = 0;
    int32_t t[2] = {0, 0};
};

Split ReferenceSplit(uint32_t vcid, int32_t size, std::span<const uint8_t> img) {
    Split s;
    s.main = size;
    const uint32_t cls = vcid & 0xFFF0;
    if (cls != 0xCD40 && cls != 0x6030) return s;
    if (size <= 67584) {
        int32_t c = 0;
        if (size > 65536) {
            c = size - 65536;
        } else if (size > 4096 && size != 65536) {
            c = size - 4096;
        }
        s.t[0] = c <= 2048 ? c : 0;
        s.main = size - s.t[0];
        return s;
    }
    if (img[0] == 2) return s;
    const int32_t m = (img[32] | (img[33] << 8) | (img[34] << 16)) + 4;
    if (size <= m) return s;
    const int32_t r = size - m;
    s.main = m;
    if (m <= kSeg) {
        s.t[0] = r;
    } else if (r >= 512) {
        s.t[0] = s.t[1] = r / 2;
    } else {
        // The second byte of the region, signed, plus 2; a region of one
        // byte has none (a block of 2 bytes, refused below).
        s.t[0] = (r >= 2 ? static_cast<int8_t>(img[static_cast<size_t>(m) + 1]) : 0) + 2;
        s.t[1] = r - s.t[0];
    }
    return s;
}

int HeaderType(uint32_t vcid, int32_t segment, int32_t trailer) {
    const uint32_t cls = vcid & 0xFFF0;
    if (trailer > 0) return cls == 0xCD40 ? 4 : 2;
    if (segment < 0) return cls == 0xCD10 ? 3 : 0;
    return 1;
}

// The standard CRC-32, table-driven, the reference for the CRC field. It is
// built without instrumentation (its reads stay within the original image,
// whose bounds the plan check has established), which would otherwise cost
// more than everything else on a large image.
__attribute__((no_sanitize("coverage", "address", "undefined"))) uint32_t Crc32(const uint8_t* p, size_t n) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t b = 0; b < 256; ++b) {
            uint32_t c = b;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            t[b] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

uint32_t Le(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

bool AllBytes(const uint8_t* p, size_t n, uint8_t v) {
    static const std::vector<uint8_t> ff(1024, 0xFF), zero(1024, 0x00);
    return std::memcmp(p, (v == 0xFF ? ff : zero).data(), n) == 0;
}

struct PlannedSegment {
    int32_t number, offset, size, trailerOffset, trailer;
    int type;
};

enum Role { kTrailerChunk, kDataChunk, kLastChunk };

struct Flags {
    bool rejectChunk = false;  // the uploader rejects chunk `at` (counted over the upload)
    bool rejectLast = false;   // the uploader rejects the first last chunk at or after `at`
    bool cancel = false;       // a cancel comes right after chunk `at` was answered
    bool openFails = false;    // the segment's start fails with code 12345
    size_t at = 0;
};

constexpr int32_t kSinkLimit = 256 * 1024;

class SinkUploader final : public devcmd::FirmUploader {
  public:
    SinkUploader(uint32_t vcid, Flags flags, const std::vector<PlannedSegment>& plan,
                 std::span<const uint8_t> original, bool useSink)
        : sink_(static_cast<uint16_t>(vcid)),
          flags_(flags),
          plan_(plan),
          original_(original),
          useSink_(useSink) {}

    void SaveCapacities() override {}
    void RestoreCapacities() override {}
    void BeginSegment(uint8_t* chunk, int32_t chunkLen) override {
        chunk_ = chunk;
        chunkLen_ = chunkLen;
        beginLens.push_back(chunkLen);
    }
    int RefuseSize(int32_t shown) override {
        devcmd::SetErr(devcmd::kErrFirmSize, devcmd::MSG_FIRM_SIZE, shown);
        refusedWith = shown;
        return devcmd::kErrFirmSize;
    }
    int Open() override {
        FUZZ_CHECK(!open_);
        if (flags_.openFails) return 12345;
        open_ = true;
        return 0;
    }
    void Close() override {
        FUZZ_CHECK(open_);
        open_ = false;
    }
    bool Exchange(devcmd::FirmChunkRole role, int32_t timeout, int* result) override {
        FUZZ_CHECK(open_);
        FUZZ_CHECK(chunkLen_ == 1032 || chunkLen_ == 1040);
        const size_t index = roles.size();
        roles.push_back(role == devcmd::FirmChunkRole::kTrailer ? kTrailerChunk
                        : role == devcmd::FirmChunkRole::kData  ? kDataChunk
                                                                : kLastChunk);
        timeouts.push_back(timeout);
        Verify(roles.back());
        if (useSink_) {
            const std::vector<uint8_t> answer =
                sink_.Take(std::span<const uint8_t>(chunk_, static_cast<size_t>(chunkLen_)));
            FUZZ_CHECK(!answer.empty());
            FUZZ_CHECK(answer[0] == 0);  // every chunk the plan makes is sound
        }
        if (flags_.cancel && index == flags_.at) OperationCancel();
        if (flags_.rejectChunk && index == flags_.at) {
            *result = devcmd::kErrFirmChunk;
            return false;
        }
        if (flags_.rejectLast && role == devcmd::FirmChunkRole::kLast && index >= flags_.at) {
            rejectedLast_ = true;
        }
        return true;
    }
    int Cancelled() override { return devcmd::kErrCancelled; }
    int Finish() override {
        if (rejectedLast_) {
            rejectedLast_ = false;
            flags_.rejectLast = false;
            return devcmd::kErrFirmChunk;
        }
        return 0;
    }
    int32_t Timeout() const override { return kTimeout; }
    int32_t ScaleTimeout(int32_t timeout, int factor) const override {
        return devcmd::ScaleFirmTimeout(timeout, factor, false);
    }
    int ActiveTargets() const override { return 1; }

    bool Open_() const { return open_; }
    const devcmd::sim::FirmwareSink& sink() const { return sink_; }

    std::vector<Role> roles;
    std::vector<int32_t> timeouts;
    std::vector<int32_t> beginLens;
    int32_t refusedWith = 0;

  private:
    // Checks the chunk in the buffer against the plan: the next chunk of
    // segment segIdx_, whose data so far ends at dataOffset_.
    void Verify(Role role) {
        FUZZ_CHECK(segIdx_ < plan_.size());
        const PlannedSegment& p = plan_[segIdx_];
        const int hl = (p.type == 0 || p.type == 3 || p.type == 4) ? 8 : 16;
        FUZZ_CHECK(chunkLen_ == hl + 1024);
        const uint8_t* c = chunk_;
        const bool split = p.type == 2 || p.type == 4;  // one-byte more flag and a trailer flag
        const uint32_t more = split ? c[2] : Le(c + 2, 2);
        const uint32_t trailerFlag = split ? c[3] : 0;
        const uint32_t length = Le(c + 4, 4);
        if (hl == 16) FUZZ_CHECK(static_cast<int32_t>(Le(c + 8, 4)) == p.number);
        const uint32_t crc = hl == 16 ? Le(c + 12, 4) : 0;
        const uint8_t* d = c + hl;
        if (role == kTrailerChunk) {
            FUZZ_CHECK(split && dataOffset_ == 0 && !trailerSent_);
            FUZZ_CHECK(Le(c, 2) == 0 && more == 0 && trailerFlag == 1 && crc == 0);
            FUZZ_CHECK(length == static_cast<uint32_t>(p.trailer));
            const size_t t = static_cast<size_t>(p.trailer);
            FUZZ_CHECK(std::memcmp(d, original_.data() + p.trailerOffset, t) == 0);
            FUZZ_CHECK(AllBytes(d + t, 1024 - t, 0x00));
            trailerSent_ = true;
            return;
        }
        FUZZ_CHECK(!split || trailerSent_);
        FUZZ_CHECK(Le(c, 2) == static_cast<uint32_t>(dataOffset_ / 1024));
        FUZZ_CHECK(trailerFlag == 0);
        const uint8_t* want = original_.data() + p.offset + dataOffset_;
        if (role == kDataChunk) {
            FUZZ_CHECK(more == 1 && length == 1024 && crc == 0);
            FUZZ_CHECK(p.size - dataOffset_ > 1024);
            FUZZ_CHECK(std::memcmp(d, want, 1024) == 0);
            dataOffset_ += 1024;
            return;
        }
        const int32_t r = p.size - dataOffset_;
        FUZZ_CHECK(r >= 1 && r <= 1024);
        FUZZ_CHECK(more == 0 && length == static_cast<uint32_t>(r));
        const bool hasCrc = p.type == 1 || p.type == 2;
        FUZZ_CHECK(crc == (hasCrc ? Crc32(original_.data() + p.offset, static_cast<size_t>(p.size)) : 0));
        FUZZ_CHECK(std::memcmp(d, want, static_cast<size_t>(r)) == 0);
        FUZZ_CHECK(AllBytes(d + r, static_cast<size_t>(1024 - r), 0xFF));
        ++segIdx_;
        dataOffset_ = 0;
        trailerSent_ = false;
    }

    devcmd::sim::FirmwareSink sink_;
    Flags flags_;
    const std::vector<PlannedSegment>& plan_;
    std::span<const uint8_t> original_;
    const bool useSink_;
    size_t segIdx_ = 0;
    int32_t dataOffset_ = 0;
    bool trailerSent_ = false;
    uint8_t* chunk_ = nullptr;
    int32_t chunkLen_ = 0;
    bool open_ = false;
    bool rejectedLast_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 7) return 0;
    static const uint32_t kClasses[4] = {0xCD40, 0x6030, 0xCD10, 0x1230};
    const uint32_t vcid = kClasses[data[0] & 3] | ((data[0] >> 4) & 0xF);
    int32_t imageSize = static_cast<int32_t>((data[1] | (data[2] << 8) | (data[3] << 16)) % (kMaxImage + 1));
    Flags flags;
    flags.rejectChunk = (data[4] & 3) == 1;
    flags.rejectLast = (data[4] & 3) == 2;
    flags.cancel = (data[4] & 4) != 0;
    flags.openFails = (data[4] & 0x18) == 0x18;
    const bool negative = (data[4] & 0xE0) == 0xE0;
    flags.at = static_cast<size_t>(data[5] | (data[6] << 8));
    data += 7;
    size -= 7;

    // The image ends where its buffer ends, so that a read past it meets
    // AddressSanitizer's red zone; the buffers are allocated once, since
    // fresh megabytes on every run would cost more than the run itself.
    static std::vector<uint8_t> imageBuf(kMaxImage), originalBuf(kMaxImage);
    const size_t n = static_cast<size_t>(imageSize);
    const std::span<uint8_t> image(imageBuf.data() + kMaxImage - n, n);
    const std::span<uint8_t> original(originalBuf.data() + kMaxImage - n, n);
    const size_t head = std::min({size, n, size_t{64}});
    const size_t tail = std::min(size - head, n - head);
    if (n != 0) {
        std::memcpy(image.data(), Pattern().data(), n);
        std::memcpy(image.data(), data, head);
        std::memcpy(image.data() + n - tail, data + head, tail);
        std::memcpy(original.data(), image.data(), n);
    }
    if (negative) imageSize = -imageSize;

    // The plan as it should be.
    const Split split = ReferenceSplit(vcid, imageSize, original);
    // A trailer block that does not fit its chunk or the image refuses the
    // upload with its length; otherwise an empty main part with its size.
    bool refused = false;
    int32_t refusedWith = 0;
    int64_t off = split.main;
    for (int k = 0; k < 2; ++k) {
        const int32_t t = split.t[k];
        if (!refused && t > 0 && (t > 1024 || off < 0 || off + t > imageSize)) {
            refused = true;
            refusedWith = t;
        }
        off += t;
    }
    if (!refused && split.main < 1) {
        refused = true;
        refusedWith = split.main;
    }
    std::vector<PlannedSegment> plan;
    std::vector<Role> wantRoles;
    if (!refused) {
        const bool single = split.main <= kSeg;
        int32_t trailerOffset = split.main;
        for (int32_t k = 1, offset = 0; offset < split.main; ++k, offset += kSeg) {
            const int32_t t = k == 1 ? split.t[0] : k == 2 ? split.t[1] : 0;
            const int32_t number = single ? (split.t[0] != 0 ? 1 : -1) : k;
            const int32_t segSize = std::min(kSeg, split.main - offset);
            plan.push_back({number, offset, segSize, trailerOffset, t, HeaderType(vcid, number, t)});
            trailerOffset += t;
            const PlannedSegment& p = plan.back();
            if (p.type == 2 || p.type == 4) wantRoles.push_back(kTrailerChunk);
            for (int32_t c = 0; c < (p.size - 1) / 1024; ++c) wantRoles.push_back(kDataChunk);
            wantRoles.push_back(kLastChunk);
        }
    }

    // The plan as data, before the upload moves segments in the buffer.
    const devcmd::FirmPlan fp = devcmd::PlanFirmUpload(vcid, image.data(), imageSize);
    FUZZ_CHECK(fp.vcid == vcid && fp.imageSize == imageSize);
    FUZZ_CHECK(fp.mainLength == split.main);
    FUZZ_CHECK(fp.trailerLen[0] == split.t[0] && fp.trailerLen[1] == split.t[1]);
    FUZZ_CHECK(fp.refusal == (refused ? devcmd::kErrFirmSize : 0));
    FUZZ_CHECK(fp.refusalValue == refusedWith);
    FUZZ_CHECK(fp.segmentCount == static_cast<int>(plan.size()));
    int64_t wantBytes = 0;
    for (size_t k = 0; k < plan.size(); ++k) {
        const PlannedSegment& p = plan[k];
        const devcmd::FirmSegmentPlan g = fp.Segment(static_cast<int>(k + 1));
        const bool trailer = p.type == 2 || p.type == 4;
        const int hl = (p.type == 0 || p.type == 3 || p.type == 4) ? 8 : 16;
        FUZZ_CHECK(g.index == static_cast<int>(k + 1));
        FUZZ_CHECK(g.number == p.number && g.imageOffset == p.offset && g.size == p.size);
        FUZZ_CHECK(g.headerType == p.type && g.headerLength == hl);
        FUZZ_CHECK(g.trailerLen == (trailer ? p.trailer : 0) && g.trailerOffset == p.trailerOffset);
        FUZZ_CHECK(g.dataChunks == (p.size + 1023) / 1024 && g.chunks == g.dataChunks + (trailer ? 1 : 0));
        FUZZ_CHECK(g.crc == Crc32(original.data() + p.offset, static_cast<size_t>(p.size)));
        FUZZ_CHECK(g.crcSent == (p.type == 1 || p.type == 2));
        FUZZ_CHECK(g.lastChunkFactor == (p.type == 2 ? 4 : 2));
        FUZZ_CHECK(g.chunkLen == hl + 1024 && g.frameLen == 30 + hl + 1024);
        FUZZ_CHECK(g.refusal == 0);
        wantBytes += p.size + (trailer ? p.trailer : 0);
    }
    FUZZ_CHECK(fp.totalChunks == static_cast<int64_t>(wantRoles.size()));
    FUZZ_CHECK(fp.totalBytes == wantBytes);
    FUZZ_CHECK(fp.unsentBytes == (refused ? 0 : imageSize - wantBytes));

    // Where the upload should stop, and with which result.
    int wantRc = 0;
    size_t wantChunks = wantRoles.size();
    if (refused) {
        wantRc = devcmd::kErrFirmSize;
        wantChunks = 0;
    } else if (flags.openFails) {
        wantRc = 12345;
        wantChunks = 0;
    } else {
        // A cancel is seen at the test before the next data chunk, not
        // before a trailer or a last chunk.
        bool cancelPending = false;
        for (size_t i = 0; i < wantRoles.size(); ++i) {
            if (cancelPending && wantRoles[i] == kDataChunk) {
                wantRc = devcmd::kErrCancelled;
                wantChunks = i;
                break;
            }
            if ((flags.rejectChunk && i == flags.at) ||
                (flags.rejectLast && i >= flags.at && wantRoles[i] == kLastChunk)) {
                wantRc = devcmd::kErrFirmChunk;
                wantChunks = i + 1;
                break;
            }
            if (flags.cancel && i == flags.at) cancelPending = true;
        }
    }

    devcmd::ArmContinue();
    const bool useSink = imageSize <= kSinkLimit;
    SinkUploader uploader(vcid, flags, plan, original, useSink);
    int32_t cmdLen = imageSize;
    const int rc = devcmd::RunFirmPlan(uploader, vcid, image.data(), &cmdLen);
    devcmd::ArmContinue();

    FUZZ_CHECK(!uploader.Open_());
    FUZZ_CHECK(rc == wantRc);
    FUZZ_CHECK(uploader.roles.size() == wantChunks);
    FUZZ_CHECK(std::equal(uploader.roles.begin(), uploader.roles.end(), wantRoles.begin()));
    if (refused) {
        FUZZ_CHECK(devcmd::ErrCode == devcmd::kErrFirmSize);
        FUZZ_CHECK(uploader.refusedWith == refusedWith);
        FUZZ_CHECK(n == 0 || std::memcmp(image.data(), original.data(), n) == 0);
        return 0;
    }
    // Header length per segment, and the time-outs: the last chunk waits 4
    // times as long with header type 2, twice as long otherwise.
    for (size_t s = 0; s < uploader.beginLens.size(); ++s) {
        FUZZ_CHECK(s < plan.size());
        const int type = plan[s].type;
        FUZZ_CHECK(uploader.beginLens[s] == ((type == 0 || type == 3 || type == 4) ? 1032 : 1040));
    }
    for (size_t i = 0, s = 0; i < uploader.roles.size(); ++i) {
        if (uploader.roles[i] != kLastChunk) {
            FUZZ_CHECK(uploader.timeouts[i] == kTimeout);
        } else {
            FUZZ_CHECK(uploader.timeouts[i] == kTimeout * (plan[s].type == 2 ? 4 : 2));
            ++s;
        }
    }
    FUZZ_CHECK(uploader.sink().Violations().empty());
    if (rc == 0 && useSink) {
        FUZZ_CHECK(uploader.sink().Complete());
        std::vector<uint8_t> want(original.begin(), original.begin() + split.main);
        for (const PlannedSegment& p : plan) {
            if (p.trailer > 0) {
                want.insert(want.end(), original.begin() + p.trailerOffset,
                            original.begin() + p.trailerOffset + p.trailer);
            }
        }
        FUZZ_CHECK(uploader.sink().Image() == want);
    }
    // cmdLen and the buffer: the segment attempted last, at the front.
    const size_t attempted = uploader.beginLens.size();
    FUZZ_CHECK(attempted >= 1 && attempted <= plan.size());
    const PlannedSegment& last = plan[attempted - 1];
    FUZZ_CHECK(cmdLen == last.size);
    FUZZ_CHECK(std::memcmp(image.data(), original.data() + last.offset, static_cast<size_t>(last.size)) == 0);
    return 0;
}
