/*
 * Turns option text into a set of fault settings, then decides for one command or answer at a time
 * what goes wrong with it. Each decision hashes the seed, the kind of decision and a running
 * number, so no random state passes from one to the next; the counters behind the mutex supply the
 * running numbers. OnCommand() and OnAnswer() only report their decisions: waiting, holding back,
 * sending and calling Restart() are left to the caller.
 */
#include "sim/faults.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace devcmd::sim {

namespace {

// Decision kinds: each draws from its own sequence, so that turning one
// fault on or off does not move the decisions of another.
enum Kind : uint64_t {
    // These values go into the hash, so renumbering them changes the faults that an existing seed
    // gives. Add new kinds at the end.
    kLoseCommand = 1,
    kDuplicateCommand,
    kRestart,
    kLoseAnswer,
    kDuplicateAnswer,
    kDelay,
    kDelayLength,
    kReorder,
    kCorrupt,
    kCorruptCount,
    kCorruptPlace,
    kCorruptValue,
    kNoise,
    kNoiseLength,
    kNoiseByte,
};

// The SplitMix64 step used as a pure hash: nearby inputs, such as consecutive command numbers,
// give unrelated results.
uint64_t SplitMix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

bool ParseShare(std::string_view v, double* out) {
    // std::from_chars for double is not in every standard library yet.
    std::string s(v);
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    // The range test is written as a negation so that NaN, for which every comparison is false, is
    // refused too. The end pointer catches trailing text, as in "0.1x".
    if (s.empty() || end != s.c_str() + s.size() || !(d >= 0.0 && d <= 1.0)) return false;
    *out = d;
    return true;
}

template <typename T>
bool ParseNumber(std::string_view v, T* out) {
    T n{};
    // from_chars takes no leading space or plus sign and reports overflow; the second test refuses
    // leftovers such as "12ms".
    const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size()) return false;
    *out = n;
    return true;
}

// "5-40" gives 5 and 40, and "7" gives 7 for both ends. "-5" fails because the text before its
// dash is empty, and "40-5" because the ends are reversed.
bool ParseRange(std::string_view v, int* lo, int* hi) {
    const size_t dash = v.find('-');
    if (dash == std::string_view::npos) {
        if (!ParseNumber(v, lo) || *lo < 0) return false;
        *hi = *lo;
        return true;
    }
    return ParseNumber(v.substr(0, dash), lo) && ParseNumber(v.substr(dash + 1), hi) && *lo >= 0 &&
           *hi >= *lo;
}

// "7+9+12": numbers from 1.
bool ParseList(std::string_view v, std::vector<uint64_t>* out) {
    if (v.empty()) return false;
    while (!v.empty()) {
        const size_t plus = v.find('+');
        uint64_t n = 0;
        // Without a further plus, substr(0, npos) takes the whole rest. An empty number, as in
        // "7++9", is refused here.
        if (!ParseNumber(v.substr(0, plus), &n) || n < 1) return false;
        out->push_back(n);
        v = plus == std::string_view::npos ? std::string_view() : v.substr(plus + 1);
    }
    return true;
}

bool Listed(const std::vector<uint64_t>& list, uint64_t n) {
    return std::find(list.begin(), list.end(), n) != list.end();
}

void DescribeList(std::string* s, const char* name, const std::vector<uint64_t>& list) {
    for (size_t i = 0; i < list.size(); ++i) {
        *s += (i == 0 ? std::string(",") + name + "=" : std::string("+")) + std::to_string(list[i]);
    }
}

}  // namespace

bool ParseFaultOptions(std::string_view text, FaultOptions* out, std::string* error) {
    // Parsing fills a local copy, so *out stays untouched when a later item fails. Empty text
    // gives the defaults. A repeated single-valued option keeps its last value, while a repeated
    // list option adds to its list.
    FaultOptions o;
    auto fail = [&](std::string why) {
        if (error != nullptr) *error = std::move(why);
        return false;
    };
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        if (eq == std::string_view::npos) return fail("missing '=' in \"" + std::string(item) + "\"");
        const std::string_view name = item.substr(0, eq);
        const std::string_view value = item.substr(eq + 1);
        bool ok = true;
        if (name == "seed") {
            ok = ParseNumber(value, &o.seed);
        } else if (name == "lose-command") {
            ok = ParseShare(value, &o.loseCommand);
        } else if (name == "lose-answer") {
            ok = ParseShare(value, &o.loseAnswer);
        } else if (name == "duplicate-command") {
            ok = ParseShare(value, &o.duplicateCommand);
        } else if (name == "duplicate-answer") {
            ok = ParseShare(value, &o.duplicateAnswer);
        } else if (name == "delay") {
            ok = ParseShare(value, &o.delay);
        } else if (name == "delay-ms") {
            ok = ParseRange(value, &o.delayMinMs, &o.delayMaxMs);
        } else if (name == "reorder") {
            ok = ParseShare(value, &o.reorder);
        } else if (name == "corrupt") {
            ok = ParseShare(value, &o.corrupt);
        } else if (name == "corrupt-bytes") {
            ok = ParseNumber(value, &o.corruptMaxBytes) && o.corruptMaxBytes >= 1;
        } else if (name == "noise") {
            ok = ParseShare(value, &o.noise);
        } else if (name == "noise-bytes") {
            ok = ParseNumber(value, &o.noiseMaxBytes) && o.noiseMaxBytes >= 1;
        } else if (name == "restart") {
            ok = ParseShare(value, &o.restart);
        } else if (name == "restart-at") {
            ok = ParseList(value, &o.restartAt);
        } else if (name == "lose-command-at") {
            ok = ParseList(value, &o.loseCommandAt);
        } else if (name == "lose-answer-at") {
            ok = ParseList(value, &o.loseAnswerAt);
        } else {
            return fail("unknown fault \"" + std::string(name) + "\"");
        }
        if (!ok) return fail("bad value for " + std::string(name) + ": \"" + std::string(value) + "\"");
    }
    *out = std::move(o);
    return true;
}

FaultPlan::FaultPlan(FaultOptions options) : options_(std::move(options)) {}

std::string FaultPlan::Describe() const {
    const FaultOptions& o = options_;
    std::string s = "seed=" + std::to_string(o.seed);
    auto share = [&](const char* name, double v) {
        if (v <= 0) return;
        char buf[64];
        std::snprintf(buf, sizeof buf, ",%s=%g", name, v);
        s += buf;
    };
    share("lose-command", o.loseCommand);
    share("lose-answer", o.loseAnswer);
    share("duplicate-command", o.duplicateCommand);
    share("duplicate-answer", o.duplicateAnswer);
    share("delay", o.delay);
    if (o.delay > 0 || o.reorder > 0) {
        s += ",delay-ms=" + std::to_string(o.delayMinMs) + "-" + std::to_string(o.delayMaxMs);
    }
    share("reorder", o.reorder);
    share("corrupt", o.corrupt);
    if (o.corrupt > 0) s += ",corrupt-bytes=" + std::to_string(o.corruptMaxBytes);
    share("noise", o.noise);
    if (o.noise > 0) s += ",noise-bytes=" + std::to_string(o.noiseMaxBytes);
    share("restart", o.restart);
    DescribeList(&s, "restart-at", o.restartAt);
    DescribeList(&s, "lose-command-at", o.loseCommandAt);
    DescribeList(&s, "lose-answer-at", o.loseAnswerAt);
    return s;
}

uint64_t FaultPlan::Bits(uint64_t kind, uint64_t index, uint64_t sub) const {
    // Hashing between the inputs keeps the index and sub from simply cancelling each other, as
    // they would in one plain XOR. The kind sits in the top byte.
    return SplitMix(SplitMix(SplitMix(options_.seed ^ (kind << 56)) ^ index) ^ sub);
}

double FaultPlan::Draw(uint64_t kind, uint64_t index, uint64_t sub) const {
    // Dropping 11 of the 64 bits leaves 53, which a double holds exactly, so the result stays
    // below 1. With the callers' "<" test a share of 0 therefore never strikes and a share of 1
    // always does.
    return static_cast<double>(Bits(kind, index, sub) >> 11) * 0x1.0p-53;
}

FaultPlan::CommandFate FaultPlan::OnCommand() {
    std::lock_guard lock(mu_);
    // The number is taken before anything is decided, so a lost command uses one up as well.
    // Numbers start at 1, as in the option lists.
    const uint64_t n = ++counts_.commands;
    CommandFate fate;
    fate.restartBefore =
        Draw(kRestart, n) < options_.restart ||
        std::find(options_.restartAt.begin(), options_.restartAt.end(), n) != options_.restartAt.end();
    if (Draw(kLoseCommand, n) < options_.loseCommand) {
        fate.copies = 0;
        ++counts_.commandsLost;
    } else if (Draw(kDuplicateCommand, n) < options_.duplicateCommand) {
        fate.copies = 2;
        ++counts_.commandsDuplicated;
    }
    return fate;
}

std::vector<FaultPlan::Delivery> FaultPlan::OnAnswer(std::span<const uint8_t> answer) {
    std::lock_guard lock(mu_);
    const uint64_t n = ++counts_.answers;
    std::vector<Delivery> out;
    // Noise is decided ahead of the loss, so an answer that is lost can still leave its burst in
    // the result.
    if (Draw(kNoise, n) < options_.noise) {
        Delivery d;
        d.noise = true;
        // The length runs from 1 to noiseMaxBytes. That limit must be at least 1, or the remainder
        // divides by zero; the parser enforces this, but options filled in by hand must keep to
        // it.
        const uint64_t len = 1 + Bits(kNoiseLength, n) % static_cast<uint64_t>(options_.noiseMaxBytes);
        for (uint64_t i = 0; i < len; ++i) d.bytes.push_back(static_cast<uint8_t>(Bits(kNoiseByte, n, i)));
        out.push_back(std::move(d));
        ++counts_.noiseBursts;
    }
    if (Draw(kLoseAnswer, n) < options_.loseAnswer || Listed(options_.loseAnswerAt, n)) {
        ++counts_.answersLost;
        return out;
    }
    Delivery d;
    d.bytes.assign(answer.begin(), answer.end());
    if (!d.bytes.empty() && Draw(kCorrupt, n) < options_.corrupt) {
        // The places are drawn independently and may coincide, so fewer than k bytes can end up
        // different.
        const uint64_t k = 1 + Bits(kCorruptCount, n) % static_cast<uint64_t>(options_.corruptMaxBytes);
        for (uint64_t i = 0; i < k; ++i) {
            const size_t at = static_cast<size_t>(Bits(kCorruptPlace, n, i) % d.bytes.size());
            // A non-zero XOR: the byte always changes.
            d.bytes[at] ^= static_cast<uint8_t>(1 + Bits(kCorruptValue, n, i) % 255);
        }
        ++counts_.answersCorrupted;
    }
    // Holding back wins over delaying, and a held answer keeps delayMs 0. With reorder=0.02 and
    // delay=0.05, about 0.98 * 0.05 = 0.049 of the answers that are not lost get a delay.
    if (Draw(kReorder, n) < options_.reorder) {
        d.held = true;
        ++counts_.answersReordered;
    } else if (Draw(kDelay, n) < options_.delay) {
        // Both ends are included: 5-40 gives a span of 36, and adding 0..35 to 5 yields 5..40. The
        // maximum must not be below the minimum.
        const int span = options_.delayMaxMs - options_.delayMinMs + 1;
        d.delayMs =
            options_.delayMinMs + static_cast<int>(Bits(kDelayLength, n) % static_cast<uint64_t>(span));
        ++counts_.answersDelayed;
    }
    // Duplication comes last, so both copies carry the same corrupted bytes and the same delay or
    // hold, and each of those faults is counted once.
    const bool twice = Draw(kDuplicateAnswer, n) < options_.duplicateAnswer;
    if (twice) {
        ++counts_.answersDuplicated;
        // The copy must be taken before d is moved from.
        Delivery copy = d;
        out.push_back(std::move(d));
        out.push_back(std::move(copy));
    } else {
        out.push_back(std::move(d));
    }
    return out;
}

void FaultPlan::SetRestartAction(std::function<void()> action) {
    std::lock_guard lock(mu_);
    restartAction_ = std::move(action);
}

void FaultPlan::Restart() {
    // The action is copied under the lock and run after its release: the mutex is not recursive,
    // so an action that calls counts() would otherwise deadlock.
    std::function<void()> action;
    {
        std::lock_guard lock(mu_);
        ++counts_.restarts;
        action = restartAction_;
    }
    if (action) action();
}

FaultPlan::Counts FaultPlan::counts() const {
    std::lock_guard lock(mu_);
    return counts_;
}

std::string CountsText(const FaultPlan::Counts& c) {
    char buf[320];
    std::snprintf(
        buf, sizeof buf,
        "commands %llu (lost %llu, twice %llu), answers %llu (lost %llu, twice %llu, delayed %llu, "
        "reordered %llu, corrupted %llu), noise bursts %llu, restarts %llu",
        static_cast<unsigned long long>(c.commands), static_cast<unsigned long long>(c.commandsLost),
        static_cast<unsigned long long>(c.commandsDuplicated), static_cast<unsigned long long>(c.answers),
        static_cast<unsigned long long>(c.answersLost), static_cast<unsigned long long>(c.answersDuplicated),
        static_cast<unsigned long long>(c.answersDelayed),
        static_cast<unsigned long long>(c.answersReordered),
        static_cast<unsigned long long>(c.answersCorrupted), static_cast<unsigned long long>(c.noiseBursts),
        static_cast<unsigned long long>(c.restarts));
    return buf;
}

}  // namespace devcmd::sim
