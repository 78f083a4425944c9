// In-process links for the firmware uploaders: chunks go straight into
// simulated firmware sinks, with the exchange's conventions (answer body at
// resp, its length in respLen, failures recorded in the error state), and
// every call is recorded so that a test can check what was sent and how.
#pragma once

#include <map>
#include <vector>

#include "core/state.h"
#include "firmware/parallel_uploader.h"
#include "firmware/single_uploader.h"
#include "sim/firmware_sink.h"

namespace devcmd::test {

struct SentChunk {
    std::vector<uint8_t> body;
    int32_t timeout = 0;
    int32_t capacity = 0;  // respLen handed to the exchange
    int32_t retry = 0;
    uint32_t reserved = 0;
    uint32_t vcid = 0;
    int32_t sockStarted = 0;
};

// One device behind a single-device link.
class FakeLink final : public ChunkLink {
  public:
    explicit FakeLink(sim::FirmwareSink& sink, bool holdsSockets = true, bool unsignedWait = true)
        : sink_(sink), holdsSockets_(holdsSockets), unsignedWait_(unsignedWait) {}

    int Exchange(CmdReq* chunk) override {
        const size_t index = sent.size();
        SentChunk s;
        s.body.assign(chunk->cmd, chunk->cmd + chunk->cmdLen);
        s.timeout = chunk->timeout;
        s.capacity = chunk->respLen;
        s.retry = chunk->retry;
        s.reserved = chunk->reserved;
        s.vcid = chunk->vcid;
        s.sockStarted = SockStarted;
        sent.push_back(s);
        if (auto it = cancelDuring.find(index); it != cancelDuring.end()) ContinueFlag = 0;
        if (auto it = failAt.find(index); it != failAt.end()) {
            SetErr(it->second, "fake failure %d", it->second);
            return it->second;
        }
        std::vector<uint8_t> answer = sink_.Take(s.body);
        answer.resize(answer.size() + extraAnswerBytes, 0);
        // An answer frame is 30 bytes longer than its body; it must fit.
        if (static_cast<int32_t>(answer.size()) + 30 > chunk->respLen) {
            SetErr(kErrSockReadShort, MSG_SOCK_READ_SHORT, chunk->respLen);
            return kErrSockReadShort;
        }
        std::copy(answer.begin(), answer.end(), chunk->resp);
        chunk->resp[answer.size()] = 0;
        chunk->respLen = static_cast<int32_t>(answer.size());
        return 0;
    }
    int Start() override {
        ++starts;
        if (startFails != 0) {
            SetErr(startFails, MSG_WINSOCK_INIT, startFails);
            return startFails;
        }
        if (holdsSockets_) SockStarted = 1;
        return 0;
    }
    void Stop() override {
        ++stops;
        if (holdsSockets_) SockStarted = 0;
    }
    bool UnsignedWait() const override { return unsignedWait_; }

    std::vector<SentChunk> sent;
    std::map<size_t, int> failAt;  // exchange index -> code
    std::map<size_t, bool> cancelDuring;
    int starts = 0;
    int stops = 0;
    int startFails = 0;
    size_t extraAnswerBytes = 0;

  private:
    sim::FirmwareSink& sink_;
    bool holdsSockets_;
    bool unsignedWait_;
};

// Many devices behind one parallel link, modelled on the UDP engine in
// parallel mode: targets with a non-zero entry are left out, a failed send
// puts its code into the entry, a silent target fails the whole exchange
// with 90017, a cancel turns every entry into 91001, and a successful
// exchange leaves the error code at 0.
class FakeParaLink final : public ParaChunkLink {
  public:
    explicit FakeParaLink(std::vector<sim::FirmwareSink*> sinks) : sinks_(std::move(sinks)) {}

    int Exchange(ParaCmdReq* chunk) override {
        const size_t index = exchanges.size();
        std::vector<int> addressed;
        for (int i = 0; i < chunk->count; ++i) {
            if (chunk->resultList[i] != 0) continue;
            addressed.push_back(i);
            capacities[i].push_back(chunk->respLenList[i]);
        }
        exchanges.push_back(addressed);
        timeouts.push_back(chunk->timeout);
        sockStarted.push_back(SockStarted);
        const std::vector<uint8_t> body(chunk->cmd, chunk->cmd + chunk->cmdLen);
        if (cancelDuring.count(index) != 0) ContinueFlag = 0;
        bool silent = false;
        for (int i : addressed) {
            if (auto it = sendFails.find({i, index}); it != sendFails.end()) {
                SetErr(it->second, MSG_SOCK_SEND, it->second);
                chunk->resultList[i] = it->second;
                continue;
            }
            if (silentAt.count({i, index}) != 0) {
                silent = true;
                continue;
            }
            // A device without a sink accepts every chunk.
            sim::FirmwareSink* sink =
                static_cast<size_t>(i) < sinks_.size() ? sinks_[static_cast<size_t>(i)] : nullptr;
            const std::vector<uint8_t> answer =
                sink != nullptr ? sink->Take(body) : std::vector<uint8_t>{0, 0, body[0], body[1]};
            if (static_cast<int32_t>(answer.size()) + 30 > chunk->respLenList[i]) {
                SetErr(kErrSockReadShort, MSG_SOCK_READ_SHORT, chunk->respLenList[i]);
                chunk->resultList[i] = kErrSockReadShort;
                continue;
            }
            std::copy(answer.begin(), answer.end(), chunk->respList[i]);
            chunk->respList[i][answer.size()] = 0;
            chunk->respLenList[i] = static_cast<int32_t>(answer.size());
        }
        // The engine's final ARP clearing leaves the code at 0.
        SetErrCode(0);
        if (silent) {
            for (int i : addressed) {
                if (silentAt.count({i, index}) != 0) chunk->resultList[i] = kErrNoResponse;
            }
            SetErr(kErrNoResponse, MSG_NO_RESPONSE);
        }
        if (ContinueFlag != 1) {
            for (int i = 0; i < chunk->count; ++i) chunk->resultList[i] = kErrCancelled;
            SetErrCode(kErrCancelled);
            return kErrCancelled;
        }
        // Per-target failures leave the result at 0.
        return silent ? kErrNoResponse : 0;
    }
    int Start() override {
        ++starts;
        if (startFails != 0) {
            SetErr(startFails, MSG_WINSOCK_INIT, startFails);
            return startFails;
        }
        SockStarted = 1;
        return 0;
    }
    void Stop() override {
        ++stops;
        SockStarted = 0;
    }

    std::vector<std::vector<int>> exchanges;  // per exchange: the targets addressed
    std::vector<int32_t> timeouts;
    std::vector<int32_t> sockStarted;
    std::map<int, std::vector<int32_t>> capacities;   // per target: respLen at every exchange
    std::map<std::pair<int, size_t>, int> sendFails;  // (target, exchange) -> code
    std::map<std::pair<int, size_t>, bool> silentAt;
    std::map<size_t, bool> cancelDuring;
    int starts = 0;
    int stops = 0;
    int startFails = 0;

  private:
    std::vector<sim::FirmwareSink*> sinks_;
};

}  // namespace devcmd::test
