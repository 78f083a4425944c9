/*
 * Receives firmware upload chunks one command at a time, checks each against the state left by
 * those before it, and builds segments from the ones that pass. Take() is the way in: under the
 * mutex it recognises a resend, parses the header, lets Judge() decide, lets the script turn a
 * pass into a refusal, and calls Store() only for status 0. Judge() writes its findings into
 * Parsed and changes no member, and Store() relies on them, so both must run in that order under
 * one lock. Scripting and inspection methods take the same mutex.
 */
#include "sim/firmware_sink.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace devcmd::sim {

namespace {

constexpr size_t kChunkData = 1024;
// This is 832 chunks of 1024 bytes: a full segment has 831 chunks with the more flag set and a
// last one of 1024 bytes.
constexpr size_t kSegmentMax = 0xD0000;
constexpr uint8_t kReject = 0x01;
constexpr size_t kMaxRefusals = 1000;

// Does no bounds check: b must reach at least to at + 3. Take() calls it only after it has checked
// the body size.
uint32_t Le32(std::span<const uint8_t> b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

// The simulator keeps its own checksum so that a fault in the library's
// cannot hide behind it. Its tables come from the bit-by-bit definition at
// compile time: table 0 advances the state by one byte, table k by one byte
// followed by k zero bytes, so that sixteen bytes cost sixteen independent
// lookups (a chunk is checked on every command).
constexpr uint32_t CrcBits(uint32_t state) {
    for (int bit = 0; bit < 8; ++bit) state = (state & 1) ? (state >> 1) ^ 0xEDB88320u : state >> 1;
    return state;
}

constexpr int kCrcSlices = 16;

struct CrcTables {
    uint32_t t[kCrcSlices][256] = {};
    constexpr CrcTables() {
        for (uint32_t i = 0; i < 256; ++i) t[0][i] = CrcBits(i);
        for (int k = 1; k < kCrcSlices; ++k) {
            // Sends one more zero byte through the state in table k - 1: its low byte picks the
            // entry of table 0, the rest moves down. Table k - 1 must be finished first.
            for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xffu];
        }
    }
};

constexpr CrcTables kCrc;

// Takes and returns the raw state, without the final inversion, so a segment's CRC can be carried
// from chunk to chunk. Callers start with all ones and invert at the end.
uint32_t CrcUpdate(uint32_t state, std::span<const uint8_t> data) {
    const uint8_t* p = data.data();
    size_t n = data.size();
    // A full chunk of 1024 bytes takes 64 rounds and leaves nothing over; 100 bytes take 6 rounds
    // and leave 4 for the loop below.
    for (; n >= kCrcSlices; n -= kCrcSlices, p += kCrcSlices) {
        const uint32_t lo =
            state ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
        // The byte at position j of the block has 15 - j bytes after it, hence table 15 - j: byte
        // 0 uses table 15 and byte 15 uses table 0. The old state is mixed into the first four
        // bytes only.
        uint32_t next = kCrc.t[15][lo & 0xffu] ^ kCrc.t[14][(lo >> 8) & 0xffu] ^
                        kCrc.t[13][(lo >> 16) & 0xffu] ^ kCrc.t[12][lo >> 24];
        for (int k = 4; k < kCrcSlices; ++k) next ^= kCrc.t[kCrcSlices - 1 - k][p[k]];
        state = next;
    }
    for (; n > 0; --n, ++p) state = (state >> 8) ^ kCrc.t[0][(state ^ *p) & 0xffu];
    return state;
}

// Both values are passed as long, so conversions in fmt need the l modifier or a cast-free %ld.
// Text beyond 159 characters is cut.
std::string Format(const char* fmt, long a = 0, long b = 0) {
    char text[160];
    std::snprintf(text, sizeof text, fmt, a, b);
    return text;
}

}  // namespace

// Take() fills the header fields. A body of the wrong size leaves them at their defaults, and
// headerLen 0 is how Take() tells such a chunk later.
struct FirmwareSink::Parsed {
    size_t headerLen = 0;
    uint16_t seq = 0;
    uint32_t more = 0;
    uint8_t trailer = 0;
    uint32_t length = 0;
    int32_t segment = 0;
    uint32_t crc = 0;
    // Filled by Judge(): where the chunk belongs.
    bool startsSegment = false;
    bool newUpload = false;
    bool abandons = false;  // it begins a new upload while a segment is open
    size_t ordinal = 0;     // 1-based position of its segment in the upload
};

FirmwareSink::FirmwareSink(uint16_t vcid) : vcid_(vcid) {}

void FirmwareSink::Attach(Device& device) {
    // The handler holds a bare pointer to this sink, so the sink must outlive the device's use of
    // it.
    device.SetHandler(vcid_, [this](const Command& c) { return Take(c.body); });
}

uint32_t FirmwareSink::Crc32(std::span<const uint8_t> data) {
    return ~CrcUpdate(0xFFFFFFFFu, data);
}

// First finds the chunk's place (the open segment, the next segment of the same upload, or a new
// upload), then checks the chunk against that place. Returns 0, or kReject with the reason in
// *why. The body must be exactly headerLen + 1024 bytes long.
uint8_t FirmwareSink::Judge(Parsed& p, std::span<const uint8_t> body, std::string* why) {
    // A chunk that can only begin an upload while a segment is still open
    // means the host gave up the upload before: the new one starts afresh.
    // Such a chunk belongs to segment 1 and is a trailer chunk (it always
    // comes first) or the data chunk of SeqNum 0 once the open segment holds
    // data (right after a trailer chunk, SeqNum 0 continues the segment).
    const bool beginsFirstSegment =
        (p.trailer == 1 || (p.seq == 0 && nextSeq_ != 0)) && (p.headerLen == 8 || p.segment == 1);
    // With 16-byte headers, SeqNum 0 and segment number 2 do not qualify while segment 1 is open:
    // that chunk counts as part of segment 1 and is refused for its number.
    p.abandons = open_ && beginsFirstSegment;
    p.startsSegment = !open_ || p.abandons;
    uint16_t expectSeq = nextSeq_;
    if (p.startsSegment) {
        // A full segment may be followed by the next one of the same upload.
        bool continues = false;
        if (!p.abandons && !segments_.empty() && segments_.back().data.size() == kSegmentMax) {
            const Segment& prev = segments_.back();
            // A 16-byte header names its segment: after two full ones, number 3 continues, while 5
            // is taken for a new upload with ordinal 1 and refused below. An 8-byte header has no
            // number, so the type of the previous segment decides; Store() gives 0 and 3 to 8-byte
            // segments without a trailer block.
            continues = p.headerLen == 16 ? p.segment == static_cast<int32_t>(segments_.size()) + 1
                                          : prev.headerType != 0 && prev.headerType != 3;
        }
        p.newUpload = !continues;
        p.ordinal = continues ? segments_.size() + 1 : 1;
        // nextSeq_ still holds the count of the segment before, as only Store() sets it back.
        expectSeq = 0;
    } else {
        p.ordinal = segments_.size();
        if (p.headerLen != headerLen_) {
            *why = Format("header of %ld bytes inside a segment of %ld-byte headers",
                          static_cast<long>(p.headerLen), static_cast<long>(headerLen_));
            return kReject;
        }
    }
    if (p.headerLen == 16 && p.segment != static_cast<int32_t>(p.ordinal)) {
        *why = Format("segment number %ld, expected %ld", p.segment, static_cast<long>(p.ordinal));
        return kReject;
    }
    const std::span<const uint8_t> area = body.subspan(p.headerLen, kChunkData);

    if (p.trailer > 1) {
        *why = Format("trailer flag %ld", p.trailer);
        return kReject;
    }
    if (p.trailer == 1) {
        // Reached only with a 16-byte header whose number is not 1, such as a second trailer chunk
        // for an open segment 2. The others have been taken above as the start of a new upload.
        if (!p.startsSegment) {
            *why = "trailer chunk inside a segment";
            return kReject;
        }
        if (p.seq != 0 || p.more != 0) {
            *why = Format("trailer chunk with SeqNum %ld, more %ld", p.seq, static_cast<long>(p.more));
            return kReject;
        }
        if (p.length < 1 || p.length > kChunkData) {
            *why = Format("trailer length %ld", static_cast<long>(p.length));
            return kReject;
        }
        if (p.headerLen == 16 && p.crc != 0) {
            *why = "CRC in a trailer chunk";
            return kReject;
        }
        // With length 100, bytes 100 to 1023 must be zero; with length 1024 the range is empty and
        // passes.
        if (!std::all_of(area.begin() + p.length, area.end(), [](uint8_t b) { return b == 0x00; })) {
            *why = "trailer chunk not filled with 0x00";
            return kReject;
        }
        return 0;
    }

    if (p.seq != expectSeq) {
        *why = Format("SeqNum %ld, expected %ld", p.seq, expectSeq);
        return kReject;
    }
    // When an open segment is being abandoned, back() is still that old segment, so its bytes must
    // not count.
    const size_t have = p.startsSegment ? 0 : segments_.back().data.size();
    if (p.more == 1) {
        if (p.length != kChunkData) {
            *why = Format("data chunk length %ld", static_cast<long>(p.length));
            return kReject;
        }
        // Equality is refused too, because the more flag promises at least one further byte. With
        // 831 chunks stored, the next one has to be the last.
        if (have + kChunkData >= kSegmentMax) {
            *why = "segment longer than 0xD0000 bytes";
            return kReject;
        }
        if (p.headerLen == 16 && p.crc != 0) {
            *why = "CRC in a data chunk";
            return kReject;
        }
        return 0;
    }
    if (p.more != 0) {
        *why = Format("more flag %ld", static_cast<long>(p.more));
        return kReject;
    }
    // A last chunk is never empty: 2048 bytes of data travel as SeqNum 0 with more 1, then SeqNum
    // 1 with more 0 and length 1024.
    if (p.length < 1 || p.length > kChunkData) {
        *why = Format("last chunk length %ld", static_cast<long>(p.length));
        return kReject;
    }
    if (have + p.length > kSegmentMax) {
        *why = "segment longer than 0xD0000 bytes";
        return kReject;
    }
    if (!std::all_of(area.begin() + p.length, area.end(), [](uint8_t b) { return b == 0xFF; })) {
        *why = "last chunk not filled with 0xFF";
        return kReject;
    }
    if (p.headerLen == 16) {
        // For a new segment crcState_ is left over from the one before, hence the fresh start
        // value. The sum covers the data but not the fill, and is not kept here: Store() computes
        // it again once the chunk is accepted.
        const uint32_t state = p.startsSegment ? 0xFFFFFFFFu : crcState_;
        const uint32_t crc = ~CrcUpdate(state, area.first(p.length));
        if (crc != p.crc) {
            *why =
                Format("segment CRC %08lx, computed %08lx", static_cast<long>(p.crc), static_cast<long>(crc));
            return kReject;
        }
    }
    return 0;
}

void FirmwareSink::Store(const Parsed& p, std::span<const uint8_t> body) {
    const uint32_t cls = vcid_ & 0xFFF0u;
    if (p.startsSegment) {
        if (p.newUpload) {
            // Clearing a vector keeps its room, which then moves to spare_. This also drops the
            // half-received segment of an abandoned upload.
            for (Segment& old : segments_) {
                old.data.clear();
                spare_.push_back(std::move(old.data));
            }
            segments_.clear();
            ++uploads_;
        }
        Segment s;
        if (!spare_.empty()) {
            s.data = std::move(spare_.back());
            spare_.pop_back();
        }
        // A segment's data grows to at most kSegmentMax: room for all of it
        // at once, rather than growing copy by copy.
        s.data.reserve(kSegmentMax);
        s.number = p.headerLen == 16 ? p.segment : -1;
        if (p.headerLen == 16) {
            // The type is provisional: a trailer chunk turns 1 into 2, and 0 or 3 into 4, further
            // down.
            s.headerType = 1;
        } else {
            s.headerType = cls == 0xCD10 ? 3 : 0;
        }
        segments_.push_back(std::move(s));
        headerLen_ = p.headerLen;
        open_ = true;
        nextSeq_ = 0;
        crcState_ = 0xFFFFFFFFu;
    }
    // Looked up after the push_back, so it is the new segment when one has just begun and the open
    // one otherwise.
    Segment& s = segments_.back();
    const std::span<const uint8_t> area = body.subspan(p.headerLen, kChunkData);
    if (p.trailer == 1) {
        s.trailer.assign(area.begin(), area.begin() + p.length);
        s.headerType = p.headerLen == 16 ? 2 : 4;
        // Leaves nextSeq_ and crcState_ alone: the first data chunk after a trailer chunk has
        // SeqNum 0 again, and the CRC covers the data only.
        return;
    }
    const auto data = area.first(p.more == 1 ? kChunkData : p.length);
    s.data.insert(s.data.end(), data.begin(), data.end());
    crcState_ = CrcUpdate(crcState_, data);
    if (p.more == 1) {
        ++nextSeq_;
    } else {
        // Set for 8-byte headers as well, where there was no CRC to compare it with.
        s.crc = ~crcState_;
        s.complete = true;
        open_ = false;
    }
}

std::vector<uint8_t> FirmwareSink::Take(std::span<const uint8_t> body) {
    std::vector<uint8_t> answer;
    int delayMs = 0;
    {
        std::lock_guard lock(mu_);
        // Only the chunk just before is compared, refused ones included: sending a refused chunk
        // again gets the same refusal without a new judgement, and uses up no index.
        if (!lastBody_.empty() && std::equal(body.begin(), body.end(), lastBody_.begin(), lastBody_.end())) {
            ++resends_;
            return lastAnswer_;
        }
        const size_t index = taken_++;
        Parsed p;
        std::string why;
        uint8_t status = 0;
        if (body.size() == kChunkData + 8 || body.size() == kChunkData + 16) {
            p.headerLen = body.size() - kChunkData;
            p.seq = static_cast<uint16_t>(body[0] | body[1] << 8);
            // Byte 3 is the trailer flag in the layouts that have one (8-byte
            // headers of class 0xCD40, 16-byte headers of the other classes),
            // and the high byte of a 16-bit more flag otherwise.
            const uint32_t cls = vcid_ & 0xFFF0u;
            const bool trailerLayout = (p.headerLen == 8) == (cls == 0xCD40);
            // Without a trailer flag, a non-zero byte 3 makes the more value 256 or higher, which
            // Judge() refuses.
            p.more = trailerLayout ? body[2] : uint32_t{body[2]} | uint32_t{body[3]} << 8;
            p.trailer = trailerLayout ? body[3] : 0;
            p.length = Le32(body, 4);
            if (p.headerLen == 16) {
                p.segment = static_cast<int32_t>(Le32(body, 8));
                p.crc = Le32(body, 12);
            }
            status = Judge(p, body, &why);
        } else {
            status = kReject;
            why = Format("chunk body of %ld bytes", static_cast<long>(body.size()));
        }
        // Comes before the script is consulted, so scripted refusals do not show up as violations.
        if (status != 0) violations_.push_back("chunk " + std::to_string(index) + ": " + why);

        // Without the headerLen test, a body of the wrong size would pass for a last chunk, as its
        // trailer and more fields are both 0.
        const bool isLast = p.headerLen != 0 && p.trailer == 0 && p.more == 0;
        if (status == 0) {
            if (auto it = rejectChunk_.find(index); it != rejectChunk_.end()) {
                status = it->second;
            } else if (isLast) {
                auto at = rejectLast_.find(static_cast<int>(p.ordinal));
                // An entry for this very segment wins over entry 0, which stands for every
                // segment.
                if (at == rejectLast_.end()) at = rejectLast_.find(0);
                if (at != rejectLast_.end()) status = at->second;
            }
        }
        if (status == 0) {
            Store(p, body);
        } else {
            ++rejected_;
            // For the simulator's output; a host that never reads them does
            // not make the list grow without bound.
            if (refusals_.size() < kMaxRefusals) {
                char text[64];
                std::snprintf(text, sizeof text, "chunk %zu (SeqNum %u) answered status 0x%02x: ", index,
                              static_cast<unsigned>(p.seq), static_cast<unsigned>(status));
                refusals_.push_back(text + (why.empty() ? std::string("rejected as scripted") : why));
            }
        }
        // Refused chunks are delayed too. An entry for this index wins over delayLast_, even one
        // of 0 ms.
        if (auto it = delayChunk_.find(index); it != delayChunk_.end()) {
            delayMs = it->second;
        } else if (isLast) {
            delayMs = delayLast_;
        }
        // The SeqNum goes back low byte first: an accepted chunk 0x0102 is answered 00 00 02 01.
        answer = {status, 0x00, static_cast<uint8_t>(p.seq), static_cast<uint8_t>(p.seq >> 8)};
        // Raised under the same lock that counts the chunk, so nobody sees it taken but not yet in
        // progress.
        if (delayMs > 0) ++inProgress_;
        lastBody_.assign(body.begin(), body.end());
        lastAnswer_ = answer;
    }
    // Sleeps without the lock, so that inspection goes on and a resend is answered meanwhile.
    if (delayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        std::lock_guard lock(mu_);
        --inProgress_;
    }
    return answer;
}

void FirmwareSink::RejectChunk(size_t index, uint8_t status) {
    std::lock_guard lock(mu_);
    rejectChunk_[index] = status;
}

// The entry is not used up: it applies to later uploads as well, until Reset().
void FirmwareSink::RejectLast(int segmentIndex, uint8_t status) {
    std::lock_guard lock(mu_);
    rejectLast_[segmentIndex] = status;
}

void FirmwareSink::DelayChunk(size_t index, int ms) {
    std::lock_guard lock(mu_);
    delayChunk_[index] = ms;
}

void FirmwareSink::DelayLast(int ms) {
    std::lock_guard lock(mu_);
    delayLast_ = ms;
}

// Leaves inProgress_ alone: a Take() still asleep will lower it afterwards, and from 0 the
// unsigned count would wrap around. Clearing lastBody_ lets the same chunk be taken anew instead
// of passing for a resend.
void FirmwareSink::Reset() {
    std::lock_guard lock(mu_);
    segments_.clear();
    open_ = false;
    nextSeq_ = 0;
    headerLen_ = 0;
    crcState_ = 0xFFFFFFFFu;
    lastBody_.clear();
    lastAnswer_.clear();
    taken_ = resends_ = rejected_ = uploads_ = 0;
    violations_.clear();
    refusals_.clear();
    rejectChunk_.clear();
    rejectLast_.clear();
    delayChunk_.clear();
    delayLast_ = 0;
}

size_t FirmwareSink::ImageSize() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const Segment& s : segments_) n += s.data.size() + s.trailer.size();
    return n;
}

// Includes what an open segment holds so far; Complete() tells whether the image is whole.
std::vector<uint8_t> FirmwareSink::Image() const {
    std::lock_guard lock(mu_);
    std::vector<uint8_t> image;
    for (const Segment& s : segments_) image.insert(image.end(), s.data.begin(), s.data.end());
    for (const Segment& s : segments_) image.insert(image.end(), s.trailer.begin(), s.trailer.end());
    return image;
}

bool FirmwareSink::StoreImage(const std::string& path) const {
    // Image() takes the mutex itself and releases it, so it must not be held here, and writing the
    // file does not hold up Take().
    const std::vector<uint8_t> image = Image();
    // Written beside its place and renamed into it: whoever waits for the
    // file (a script, a test) finds either nothing or the whole image, never
    // a file still being written.
    const std::string part = path + ".part";
    bool ok = false;
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        // Closed before the check, because buffered bytes may fail to be written only at this
        // point.
        out.close();
        ok = static_cast<bool>(out);
    }
    if (ok && std::rename(part.c_str(), path.c_str()) == 0) return true;
    std::remove(part.c_str());
    return false;
}

std::vector<FirmwareSink::Segment> FirmwareSink::Segments() const {
    std::lock_guard lock(mu_);
    return segments_;
}

// Turns false again when a further segment begins.
bool FirmwareSink::Complete() const {
    std::lock_guard lock(mu_);
    return !segments_.empty() && !open_;
}

bool FirmwareSink::MayContinue() const {
    std::lock_guard lock(mu_);
    return !segments_.empty() && !open_ && segments_.back().data.size() == kSegmentMax;
}

// The swap empties the list, which makes room again under kMaxRefusals; violations_ keeps its
// entries.
std::vector<std::string> FirmwareSink::TakeRefusals() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.swap(refusals_);
    return out;
}

std::vector<std::string> FirmwareSink::Violations() const {
    std::lock_guard lock(mu_);
    return violations_;
}

size_t FirmwareSink::ChunksTaken() const {
    std::lock_guard lock(mu_);
    return taken_;
}

size_t FirmwareSink::Resends() const {
    std::lock_guard lock(mu_);
    return resends_;
}

size_t FirmwareSink::Rejected() const {
    std::lock_guard lock(mu_);
    return rejected_;
}

size_t FirmwareSink::InProgress() const {
    std::lock_guard lock(mu_);
    return inProgress_;
}

size_t FirmwareSink::Uploads() const {
    std::lock_guard lock(mu_);
    return uploads_;
}

}  // namespace devcmd::sim
