// The per-device tables of a parallel request (ParaCmdReq): each target's
// hardware address, answer buffer, capacity and result, and the pointer
// lists the request takes. Portable: the Windows build's tests use it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "devcmd.h"

namespace testsupport {

struct ParaTargets {
    ParaTargets() = default;
    // The pointer lists point into the tables.
    ParaTargets(const ParaTargets&) = delete;
    ParaTargets& operator=(const ParaTargets&) = delete;

    // One entry per address of `targets`: an answer buffer of `bufSize`
    // bytes of `fill`, `capacity` as its announced length, result 0.
    void Reset(const std::vector<MacAddr>& targets, size_t bufSize, uint8_t fill, int32_t capacity) {
        macs = targets;
        const size_t n = macs.size();
        macPtrs.clear();
        for (MacAddr& m : macs) macPtrs.push_back(&m);
        bufs.assign(n, std::vector<uint8_t>(bufSize, fill));
        respPtrs.clear();
        for (auto& b : bufs) respPtrs.push_back(b.data());
        lens.assign(n, capacity);
        results.assign(n, 0);
    }

    // Points the request's per-device lists, and its count, at the tables.
    void SetLists(ParaCmdReq& req) {
        req.respList = respPtrs.data();
        req.respLenList = lens.data();
        req.count = static_cast<int32_t>(macs.size());
        req.macList = macPtrs.data();
        req.resultList = results.data();
    }

    std::vector<MacAddr> macs;
    std::vector<MacAddr*> macPtrs;
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<unsigned char*> respPtrs;
    std::vector<int32_t> lens;
    std::vector<int32_t> results;
};

}  // namespace testsupport
