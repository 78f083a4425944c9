// The single-device uploads (UDP or serial, direct or relayed) as one
// uploader of the segment plan, and the links a chunk travels on.
#pragma once

#include <cstdint>

#include "devcmd.h"
#include "firmware/chunk_stream.h"
#include "protocol/socket_overlap.h"

namespace devcmd {

// How a chunk request reaches one device. Exchange() blocks for the whole
// exchange and returns 0 when a checked answer body lies at chunk->resp with
// its length in chunk->respLen, otherwise the failure's code as the exchange
// left it in the error state (91001 when cancelled).
class ChunkLink {
  public:
    virtual ~ChunkLink() = default;
    virtual int Exchange(CmdReq* chunk) = 0;
    // Held for a whole segment (the sockets library over UDP): 0 or the
    // recorded failure's code; Stop() follows every successful Start().
    virtual int Start() { return 0; }
    virtual void Stop() {}
    // True when the exchange reads its time-out as an unsigned number.
    virtual bool UnsignedWait() const = 0;
};

// One upload to one device. The chunk request is built once per segment
// around the stream's chunk buffer; its answer goes to the upload request's
// resp, and its capacity is set back after every accepted chunk. The upload
// request's respLen is written only when a segment's last chunk was answered,
// and set back to the capacity before every later segment.
class SingleUploader final : public FirmUploader {
  public:
    SingleUploader(CmdReq& upload, ChunkLink& link) : up_(upload), link_(link) {}

    void SaveCapacities() override { savedCapacity_ = up_.respLen; }
    void RestoreCapacities() override { up_.respLen = savedCapacity_; }
    void BeginSegment(uint8_t* chunk, int32_t chunkLen) override;
    int RefuseSize(int32_t shown) override;
    int Open() override { return link_.Start(); }
    void Close() override { link_.Stop(); }
    bool Exchange(FirmChunkRole role, int32_t timeout, int* result) override;
    int Cancelled() override;
    int Finish() override;
    int32_t Timeout() const override { return up_.timeout; }
    int32_t ScaleTimeout(int32_t timeout, int factor) const override {
        return ScaleFirmTimeout(timeout, factor, link_.UnsignedWait());
    }
    int ActiveTargets() const override { return failed_ ? 0 : 1; }

  private:
    CmdReq& up_;
    ChunkLink& link_;
    CmdReq chunk_{};
    int32_t capacity_ = 0;
    int32_t savedCapacity_ = 0;
    bool failed_ = false;
};

// Links of the four single-device uploads. They keep pointers to the
// caller's records for the length of the upload.
class EtherDirectLink final : public ChunkLink {
  public:
    explicit EtherDirectLink(const EtherParam* ether) : ether_(ether) {}
    int Exchange(CmdReq* chunk) override;
    int Start() override;
    void Stop() override;
    bool UnsignedWait() const override { return true; }

  private:
    const EtherParam* ether_;
    SocketOverlap overlap_;  // the chunk stream's sockets, set up ahead
};

class EtherRelayLink final : public ChunkLink {
  public:
    EtherRelayLink(const EtherParam* ether, RemoteAddr* remote) : ether_(ether), remote_(remote) {}
    int Exchange(CmdReq* chunk) override;
    int Start() override;
    void Stop() override;
    bool UnsignedWait() const override { return true; }

  private:
    const EtherParam* ether_;
    RemoteAddr* remote_;
    SocketOverlap overlap_;  // the chunk stream's sockets, set up ahead
};

class SerialDirectLink final : public ChunkLink {
  public:
    explicit SerialDirectLink(const SerialParam* serial) : serial_(serial) {}
    int Exchange(CmdReq* chunk) override;
    bool UnsignedWait() const override { return false; }

  private:
    const SerialParam* serial_;
};

class SerialRelayLink final : public ChunkLink {
  public:
    SerialRelayLink(const SerialParam* serial, RemoteAddr* remote) : serial_(serial), remote_(remote) {}
    int Exchange(CmdReq* chunk) override;
    bool UnsignedWait() const override { return false; }

  private:
    const SerialParam* serial_;
    RemoteAddr* remote_;
};

// Starts the sockets library for a segment and sets SockStarted; 0, or the
// start-up's code (recorded with "Winsock Init, %d"). ReleaseSockets() clears
// SockStarted and ends that use again. The links pass the hold to their own
// exchanges as an argument (SocketsHold::kByCaller).
int HoldSockets();
void ReleaseSockets();

// The named drivers of the single-device uploads (`relayed` selects the
// relay through the attached device to `remote`).
int FirmUpExec(CmdReq* req, const EtherParam* ether, RemoteAddr* remote, bool relayed);
int SerialFirmUpExec(CmdReq* req, const SerialParam* serial, RemoteAddr* remote, bool relayed);

// One segment of those uploads on its own, as the chunk stream runs it.
// Defined in firmware/segment_entries.cpp, which only test builds link.
int FirmUpSegment(CmdReq* req, const EtherParam* ether, RemoteAddr* remote, bool relayed, int32_t segment,
                  const uint8_t* trailerData, int32_t trailerLen);
int SerialFirmUpSegment(CmdReq* req, const SerialParam* serial, RemoteAddr* remote, bool relayed,
                        int32_t segment, const uint8_t* trailerData, int32_t trailerLen);

}  // namespace devcmd
