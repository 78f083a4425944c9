// Short builders for the simulated device's scripted actions (GCC warns on
// designated initialisers that leave members out).
#pragma once

#include <cstdint>
#include <vector>

#include "sim/device.h"

namespace devcmd::sim {

inline Action Kind(Action::Kind kind) {
    Action a;
    a.kind = kind;
    return a;
}
inline Action Silent() {
    return Kind(Action::Kind::kSilent);
}
inline Action Delayed(int ms) {
    Action a;
    a.delayMs = ms;
    return a;
}
inline Action WithBody(std::vector<uint8_t> body) {
    Action a;
    a.body = std::move(body);
    return a;
}
inline Action BadThenGood() {
    Action a;
    a.badThenGood = true;
    return a;
}
inline Action Duplicate() {
    Action a;
    a.duplicate = true;
    return a;
}

}  // namespace devcmd::sim
