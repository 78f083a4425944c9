// The tool's view of firmware uploads: keeps the figures for the report and
// draws the progress bars, fed by the library's progress callback
// (FirmUpProgressSetup) as any host would be.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devcmd.h"
#include "tools/progress_bar.h"

namespace devcmd::tool {

class UploadProgress final {
  public:
    // `labels`: one per device (one entry for a single-device upload). More
    // than `maxLines` devices are drawn as one aggregate line.
    UploadProgress(std::vector<std::string> labels, bool draw, int64_t totalChunks, int64_t totalBytes,
                   int segments, int maxLines = 8);
    ~UploadProgress();
    UploadProgress(const UploadProgress&) = delete;
    UploadProgress& operator=(const UploadProgress&) = delete;

    // Registers with the library for the life of this object. `results`: the
    // parallel upload's result list, one entry per label, which the library
    // fills while it runs; a device whose entry turns non-zero dropped out.
    void Attach(const int32_t* results = nullptr);
    void Detach();

    void OnChunk(const FirmUpProgress& progress);

    // Draws the final state (done / failed / cancelled) and leaves it.
    void Finish(const std::vector<int32_t>& results);

    int64_t ChunksAcked() const { return chunks_; }
    int64_t BytesAcked() const { return bytes_; }
    // Image bytes a device had accepted when it dropped out (-1: it did not).
    int64_t BytesAckedBy(size_t target) const;

  private:
    static void DEVCMD_CALL Callback(const FirmUpProgress* progress, void* context);
    void NoteDropped();
    std::vector<ProgressLine> Lines() const;

    std::vector<std::string> labels_;
    ProgressDisplay display_;
    int64_t totalChunks_;
    int maxLines_;
    int64_t startNs_;
    int64_t totalBytes_;
    int segments_;
    bool attached_ = false;
    const int32_t* results_ = nullptr;
    int64_t chunks_ = 0;
    int64_t bytes_ = 0;
    int segment_ = 0;
    int active_ = 0;
    std::vector<int64_t> droppedBytes_;
    std::vector<int64_t> droppedChunks_;
    std::vector<int32_t> droppedCode_;
    std::vector<int32_t> final_;
    bool finished_ = false;
};

}  // namespace devcmd::tool
