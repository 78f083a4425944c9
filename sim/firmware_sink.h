// A simulated device's firmware store: it takes chunk commands, checks
// everything the wire format fixes about them, and reassembles the image.
//
// Each chunk body is parsed on its own terms: the header length comes from
// the body length (1032: 8 bytes, 1040: 16 bytes) and the layout of byte 3
// (more flag high byte, or trailer flag) from the VCID class. The sink
// checks the SeqNum order, the more and trailer flags, the lengths, the 0x00
// fill after a trailer block and the 0xFF fill after the last data, the
// segment numbers and each segment's CRC-32, and answers status 0 when all
// holds. A chunk that breaks a rule is answered with status 0x01 and noted
// in Violations(); it changes nothing.
//
// A chunk identical to the one just taken is a resend after a lost answer:
// it gets the same answer again and is stored once.
//
// Segments follow each other within one upload while every segment before
// is exactly 0xD0000 bytes long; a chunk that starts segment number 1 (or a
// new single-segment image) starts a new upload, also while a segment of an
// interrupted upload is still open. Reset() forgets everything.
//
// Thread-safe: the device's carrier thread calls the handler while a test
// scripts and inspects the sink.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sim/device.h"

namespace devcmd::sim {

class FirmwareSink {
  public:
    // `vcid`: the upload command's VCID; its class selects the header layout.
    explicit FirmwareSink(uint16_t vcid);

    // Answers the device's commands with this sink's VCID through Take().
    void Attach(Device& device);
    // The answer body (status byte first) to one chunk command body. Blocks
    // for a scripted delay before it returns.
    std::vector<uint8_t> Take(std::span<const uint8_t> body);

    // Scripting. `index` counts the distinct chunks taken since Reset(), from
    // 0, trailer chunks and rejected chunks included, resends not.
    void RejectChunk(size_t index, uint8_t status = 0x01);
    // Rejects the last chunk of segment `segmentIndex` (1-based position in
    // the upload; 0: of every segment).
    void RejectLast(int segmentIndex = 0, uint8_t status = 0x01);
    // Answers chunk `index` (or the last chunk of every segment) `ms` late,
    // the first time it arrives; a resend is answered at once.
    void DelayChunk(size_t index, int ms);
    void DelayLast(int ms);
    // Forgets the upload received and the script.
    void Reset();

    struct Segment {
        int32_t number = 0;   // as the 16-byte headers carry it; -1 when the header has none
        int headerType = -1;  // inferred: 0..4
        std::vector<uint8_t> data;
        std::vector<uint8_t> trailer;
        uint32_t crc = 0;       // CRC-32 of data, computed by the sink
        bool complete = false;  // its last chunk arrived and passed
    };

    // The image as received: every segment's data in order, then the
    // trailer blocks in the order of their segments.
    std::vector<uint8_t> Image() const;
    // Image().size(), without the copy.
    size_t ImageSize() const;
    // Writes Image() to `path`; false when the file cannot be written.
    bool StoreImage(const std::string& path) const;
    std::vector<Segment> Segments() const;
    // True when a segment has been completed and none is open.
    bool Complete() const;
    // True when the last segment is complete and exactly 0xD0000 bytes long:
    // the same upload may go on with another segment.
    bool MayContinue() const;
    std::vector<std::string> Violations() const;
    // The chunks answered with a non-zero status since the last call, each
    // with its reason ("rejected as scripted" for a scripted one).
    std::vector<std::string> TakeRefusals();
    size_t ChunksTaken() const;  // distinct chunks, rejected ones included
    size_t Resends() const;
    size_t Rejected() const;  // chunks answered with a non-zero status (resends not counted)
    size_t Uploads() const;   // uploads started since construction or Reset()
    // Chunks taken whose answer is not handed back yet (a scripted delay).
    size_t InProgress() const;

    // The CRC-32 the sink checks segments with (its own implementation).
    static uint32_t Crc32(std::span<const uint8_t> data);

  private:
    struct Parsed;
    uint8_t Judge(Parsed& p, std::span<const uint8_t> body, std::string* why);
    void Store(const Parsed& p, std::span<const uint8_t> body);

    const uint16_t vcid_;
    mutable std::mutex mu_;
    std::vector<Segment> segments_;
    // The room of the segments of earlier uploads, handed to the segments
    // of the next: an upload after the first allocates nothing.
    std::vector<std::vector<uint8_t>> spare_;
    bool open_ = false;  // a segment has begun and its last chunk is still to come
    uint16_t nextSeq_ = 0;
    size_t headerLen_ = 0;             // of the open segment's chunks
    uint32_t crcState_ = 0xFFFFFFFFu;  // running CRC of the open segment's data
    std::vector<uint8_t> lastBody_;
    std::vector<uint8_t> lastAnswer_;
    size_t taken_ = 0;
    size_t resends_ = 0;
    size_t rejected_ = 0;
    size_t uploads_ = 0;
    size_t inProgress_ = 0;
    std::vector<std::string> violations_;
    std::vector<std::string> refusals_;
    std::map<size_t, uint8_t> rejectChunk_;
    std::map<int, uint8_t> rejectLast_;
    std::map<size_t, int> delayChunk_;
    int delayLast_ = 0;
};

}  // namespace devcmd::sim
