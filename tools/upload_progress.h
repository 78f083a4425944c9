// The tool's observer of firmware uploads: keeps the figures for the report
// and draws the progress bars.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "firmware/progress.h"
#include "tools/progress_bar.h"

namespace devcmd::tool {

class UploadProgress final : public FirmProgressObserver {
  public:
    // `labels`: one per device (one entry for a single-device upload). More
    // than `maxLines` devices are drawn as one aggregate line.
    UploadProgress(std::vector<std::string> labels, bool draw, int64_t totalChunks, int64_t totalBytes,
                   int segments, int maxLines = 8);
    ~UploadProgress() override;

    // Registers with the library for the life of this object.
    void Attach();
    void Detach();

    void OnChunk(const FirmProgress& progress) override;
    void OnTargetFailed(int target, int32_t code, const FirmProgress& progress) override;

    // Draws the final state (done / failed / cancelled) and leaves it.
    void Finish(const std::vector<int32_t>& results);

    int64_t ChunksAcked() const { return chunks_; }
    int64_t BytesAcked() const { return bytes_; }
    // Image bytes a device had accepted when it dropped out (-1: it did not).
    int64_t BytesAckedBy(size_t target) const;

  private:
    std::vector<ProgressLine> Lines() const;

    std::vector<std::string> labels_;
    ProgressDisplay display_;
    int64_t totalChunks_;
    int maxLines_;
    int64_t startNs_;
    int64_t totalBytes_;
    int segments_;
    bool attached_ = false;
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
