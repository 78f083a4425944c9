#include "tools/upload_progress.h"

#include "tools/library_surface.h"

namespace devcmd::tool {

UploadProgress::UploadProgress(std::vector<std::string> labels, bool draw, int64_t totalChunks,
                               int64_t totalBytes, int segments, int maxLines)
    : labels_(std::move(labels)),
      display_(stderr, draw),
      totalChunks_(totalChunks),
      maxLines_(maxLines),
      startNs_(MonoNowNs()),
      totalBytes_(totalBytes),
      segments_(segments),
      segment_(segments > 0 ? 1 : 0),
      active_(static_cast<int>(labels_.size())),
      droppedBytes_(labels_.size(), -1),
      droppedChunks_(labels_.size(), 0),
      droppedCode_(labels_.size(), 0) {}

UploadProgress::~UploadProgress() {
    // The library was given a raw pointer to this object, so it must be unregistered before the
    // members go. After Finish the attached_ flag is already clear and this does nothing.
    Detach();
}

void UploadProgress::Attach(const int32_t* results) {
    startNs_ = MonoNowNs();
    results_ = results;
    FirmUpProgressSetup(&UploadProgress::Callback, this);
    attached_ = true;
    display_.Draw(Lines(), true);
}

void UploadProgress::Detach() {
    if (!attached_) return;
    FirmUpProgressSetup(nullptr, nullptr);
    attached_ = false;
}

void DEVCMD_CALL UploadProgress::Callback(const FirmUpProgress* progress, void* context) {
    static_cast<UploadProgress*>(context)->OnChunk(*progress);
}

void UploadProgress::OnChunk(const FirmUpProgress& p) {
    totalBytes_ = p.bytesTotal;
    segments_ = p.segments;
    // Must come before chunks_ and bytes_ are overwritten: with 2048 bytes counted so far, a
    // device that failed on the chunk reported now is recorded at 2048, not at the new figure.
    NoteDropped();
    chunks_ = p.chunk;
    bytes_ = p.bytesDone;
    segment_ = p.segment;
    active_ = p.devices;
    display_.Draw(Lines());
}

void UploadProgress::NoteDropped() {
    if (results_ == nullptr) return;
    bool any = false;
    for (size_t i = 0; i < labels_.size(); ++i) {
        // A count of 0 or more marks a device already recorded, so its first failure code and
        // counts stay.
        if (droppedBytes_[i] >= 0 || results_[i] == 0) continue;
        // The device failed on the chunk now reported: what it accepted is
        // what was counted before it.
        droppedBytes_[i] = bytes_;
        droppedChunks_[i] = chunks_;
        droppedCode_[i] = results_[i];
        any = true;
    }
    if (any) display_.Draw(Lines(), true);
}

int64_t UploadProgress::BytesAckedBy(size_t target) const {
    return target < droppedBytes_.size() ? droppedBytes_[target] : -1;
}

std::vector<ProgressLine> UploadProgress::Lines() const {
    const double elapsed = static_cast<double>(MonoNowNs() - startNs_) / 1e9;
    auto line = [&](const std::string& label) {
        ProgressLine l;
        l.label = label;
        l.bytesDone = bytes_;
        l.bytesTotal = totalBytes_;
        l.chunksDone = chunks_;
        l.chunksTotal = totalChunks_;
        l.segment = segment_;
        l.segments = segments_;
        l.elapsedSec = elapsed;
        return l;
    };
    std::vector<ProgressLine> out;
    const size_t n = labels_.size();
    if (static_cast<int>(n) <= maxLines_) {
        for (size_t i = 0; i < n; ++i) {
            ProgressLine l = line(labels_[i]);
            if (droppedBytes_[i] >= 0) {
                l.bytesDone = droppedBytes_[i];
                l.chunksDone = droppedChunks_[i];
                l.state = "failed " + std::to_string(droppedCode_[i]);
            }
            // A failure recorded during the run keeps its text. One that no callback saw gets its
            // state here, and its counts stay those of the whole upload.
            if (finished_ && i < final_.size()) {
                if (final_[i] == 0) {
                    l.state = "done";
                } else if (l.state.empty()) {
                    l.state = final_[i] == 91001 ? "cancelled" : "failed " + std::to_string(final_[i]);
                }
            }
            out.push_back(std::move(l));
        }
    } else {
        size_t failed = 0;
        // Each test adds 0 or 1: with 12 devices and 2 failed, the label reads "12 devices, 10
        // ok".
        for (size_t i = 0; i < n; ++i)
            failed += droppedBytes_[i] >= 0 || (finished_ && i < final_.size() && final_[i] != 0);
        ProgressLine l = line(std::to_string(n) + " devices, " + std::to_string(n - failed) + " ok");
        if (finished_) l.state = failed ? std::to_string(failed) + " failed" : "done";
        out.push_back(std::move(l));
    }
    return out;
}

void UploadProgress::Finish(const std::vector<int32_t>& results) {
    Detach();
    final_ = results;
    finished_ = true;
    display_.Draw(Lines(), true);
    display_.Finish();
}

}  // namespace devcmd::tool
