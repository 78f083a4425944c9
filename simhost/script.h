// The misbehaviours of `devcmd sim`, written as short texts on the command
// line and turned into the simulator's scripted actions.
//
//   STEP  = PART['+'PART...][':'TIMES]
//   PART  = answer | silent | bad-marker | bad-length | oversize | duplicate
//         | bad-then-good | bad-checksum | cut | noise=BYTES | pieces=N
//         | gap=MS | delay=MS | body=HEX
//
// "silent:2" leaves the next two commands unanswered; "delay=50+pieces=3"
// answers the next command 50 ms late in three writes. Steps queue in the
// order given; once they are used up every command gets a sound answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/device.h"

namespace devcmd::tool {

struct ScriptStep {
    sim::Action action;
    int times = 1;
};

std::optional<ScriptStep> ParseScriptStep(std::string_view text, std::string* why = nullptr);

// The list of PART words, for --help.
const char* ScriptHelp();

}  // namespace devcmd::tool
