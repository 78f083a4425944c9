// The parallel upload (one image to many devices sharing one address) as a
// uploader of the segment plan: every chunk is one parallel exchange, and the
// per-device result entries decide who takes part in the next one.
#pragma once

#include <cstdint>
#include <memory>

#include "devcmd.h"
#include "firmware/chunk_stream.h"
#include "protocol/exchange.h"
#include "protocol/socket_overlap.h"

namespace devcmd {

// Devices whose capacities a parallel upload keeps in tables of its own on
// the stack, as the UDP engine keeps its per-target tables; a larger request
// gets the same tables from one heap block for the length of the upload. The
// stack part stays small: host threads may run the upload on a small stack.
inline constexpr int kFirmStackTargets = 32;

// How a chunk reaches all devices at once. Exchange() is the UDP engine in
// parallel mode: it sends to every target whose result entry is 0, writes
// answers, lengths and per-target results into the request's own arrays, and
// returns non-zero only when the exchange failed as a whole.
class ParaChunkLink {
  public:
    virtual ~ParaChunkLink() = default;
    virtual int Exchange(ParaCmdReq* chunk) = 0;
    virtual int Start() { return 0; }
    virtual void Stop() {}
};

// The per-target bookkeeping of the parallel upload. The chunk request uses
// the upload request's arrays in place; per target only its capacity is kept
// (per segment, and once per upload for images of several segments).
class ParallelUploader final : public FirmUploader {
  public:
    ParallelUploader(ParaCmdReq& upload, ParaChunkLink& link);
    ParallelUploader(const ParallelUploader&) = delete;
    ParallelUploader& operator=(const ParallelUploader&) = delete;

    // False when a request of more than kFirmStackTargets devices could not get
    // its tables; the upload must then be refused before anything is sent.
    bool Ready() const { return capacity_ != nullptr; }

    void SaveCapacities() override;
    void RestoreCapacities() override;
    void BeginSegment(uint8_t* chunk, int32_t chunkLen) override;
    int RefuseSize(int32_t shown) override;
    int Open() override;
    void Close() override { link_.Stop(); }
    bool Exchange(FirmChunkRole role, int32_t timeout, int* result) override;
    int Cancelled() override;
    int Finish() override;
    int32_t Timeout() const override { return up_.timeout; }
    int32_t ScaleTimeout(int32_t timeout, int factor) const override {
        return ScaleFirmTimeout(timeout, factor, true);
    }
    int Targets() const override { return count_; }
    int ActiveTargets() const override;

  private:
    void SetAllResults(int32_t code);
    void StatusPass();
    void ResetLengths();
    bool AllFailed() const;
    bool AnyFailed() const;
    // The code a segment ends with while entries are non-zero: the error
    // code, or, when the exchange left it at 0 (targets whose send or receive
    // failed answer with no status), the first non-zero entry.
    int EndCode() const;

    ParaCmdReq& up_;
    ParaChunkLink& link_;
    int count_;
    ParaCmdReq chunk_{};
    int32_t* capacity_ = nullptr;  // per segment
    int32_t* saved_ = nullptr;     // per upload
    int32_t stackCapacity_[kFirmStackTargets];
    int32_t stackSaved_[kFirmStackTargets];
    std::unique_ptr<int32_t[]> heap_;
};

// The UDP engine in parallel mode, with the sockets library held per segment.
class EtherParaLink final : public ParaChunkLink {
  public:
    explicit EtherParaLink(const EtherParam* ether) : ether_(ether) {}
    int Exchange(ParaCmdReq* chunk) override;
    int Start() override;
    void Stop() override;

  private:
    const EtherParam* ether_;
    SocketOverlap overlap_;  // every target's next socket, set up ahead
    // The shared address's steering lock and the host session, kept for the
    // whole chunk stream rather than taken again for every chunk.
    SteeringSession steering_;
};

// The upload's tables for a request larger than its stack tables come from
// the heap; without them nothing is sent, and every entry says why: 90061,
// recorded and written into every result entry.
int RefuseTargets(ParaCmdReq* req);

// One segment of a parallel upload on its own (segment -1: the trailer
// block), as the chunk stream runs it. Defined in
// firmware/segment_entries.cpp, which only test builds link.
int ParaFirmUpSegment(ParaCmdReq* req, const EtherParam* ether, int32_t segment, const uint8_t* trailerData,
                      int32_t trailerLen);

}  // namespace devcmd
