#include "simhost/script.h"

#include "tools/parse.h"

namespace devcmd::tool {

namespace {

bool Fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

std::optional<int> Number(std::string_view text, int max) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v > max) return std::nullopt;
    return v;
}

}  // namespace

const char* ScriptHelp() {
    return "answer, silent, bad-marker, bad-length, oversize, duplicate, bad-then-good (UDP), bad-checksum, "
           "cut, "
           "noise=BYTES, pieces=N, gap=MS (serial), delay=MS, body=HEX; join parts with '+', repeat with "
           "':N'";
}

std::optional<ScriptStep> ParseScriptStep(std::string_view text, std::string* why) {
    ScriptStep step;
    const size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
        auto n = Number(text.substr(colon + 1), 1000000);
        if (!n || *n < 1) {
            Fail(why, Quoted(text) + ": the count after ':' must be 1..1000000");
            return std::nullopt;
        }
        step.times = *n;
        text = text.substr(0, colon);
    }
    if (text.empty()) {
        Fail(why, "empty script step");
        return std::nullopt;
    }
    sim::Action& a = step.action;
    bool kindSet = false;
    auto setKind = [&](sim::Action::Kind k, std::string_view part) {
        if (kindSet) return Fail(why, Quoted(part) + ": one answer kind per step");
        a.kind = k;
        kindSet = true;
        return true;
    };
    while (!text.empty()) {
        const size_t plus = text.find('+');
        const std::string_view part = text.substr(0, plus);
        text = plus == std::string_view::npos ? std::string_view{} : text.substr(plus + 1);
        const size_t eq = part.find('=');
        const std::string_view word = part.substr(0, eq);
        const std::string_view arg = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
        const bool hasArg = eq != std::string_view::npos;
        auto needArg = [&](int max) -> std::optional<int> {
            auto n = hasArg ? Number(arg, max) : std::nullopt;
            if (!n) Fail(why, Quoted(part) + " needs =N (0.." + std::to_string(max) + ")");
            return n;
        };
        bool ok = true;
        if (!hasArg && word == "answer") {
            ok = setKind(sim::Action::Kind::kAnswer, part);
        } else if (!hasArg && word == "silent") {
            ok = setKind(sim::Action::Kind::kSilent, part);
        } else if (!hasArg && word == "bad-marker") {
            ok = setKind(sim::Action::Kind::kBadMarker, part);
        } else if (!hasArg && word == "bad-length") {
            ok = setKind(sim::Action::Kind::kBadDataBodyLength, part);
        } else if (!hasArg && word == "oversize") {
            ok = setKind(sim::Action::Kind::kOversize, part);
        } else if (!hasArg && word == "duplicate") {
            a.duplicate = true;
        } else if (!hasArg && word == "bad-then-good") {
            a.badThenGood = true;
        } else if (!hasArg && word == "bad-checksum") {
            a.badChecksum = true;
        } else if (!hasArg && word == "cut") {
            a.cutBeforeTerminator = true;
        } else if (word == "noise") {
            auto n = needArg(4096);
            if (!n) return std::nullopt;
            a.noiseBefore = static_cast<size_t>(*n);
        } else if (word == "pieces") {
            auto n = needArg(3000);
            if (!n) return std::nullopt;
            if (*n < 1) {
                Fail(why, "'pieces' needs at least 1");
                return std::nullopt;
            }
            a.pieces = *n;
        } else if (word == "gap") {
            auto n = needArg(60000);
            if (!n) return std::nullopt;
            a.pieceGapMs = *n;
        } else if (word == "delay") {
            auto n = needArg(600000);
            if (!n) return std::nullopt;
            a.delayMs = *n;
        } else if (word == "body" && hasArg) {
            std::string reason;
            auto b = ParseHexBytes(arg, &reason);
            if (!b) {
                Fail(why, Quoted(part) + ": " + reason);
                return std::nullopt;
            }
            a.body = *b;
        } else {
            Fail(why, "unknown script part '" + std::string(part) + "' (known: " + ScriptHelp() + ")");
            return std::nullopt;
        }
        if (!ok) return std::nullopt;
    }
    return step;
}

}  // namespace devcmd::tool
