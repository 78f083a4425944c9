// Port aliases: the files, their lines and the program's own aliases.
#include "serial/aliases.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "serial/port.h"

namespace devcmd::serial {

namespace {

// Carriage return counts as blank, so a file with CRLF line ends parses the same: ForEachAliasLine
// cuts only at the newline.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// Reads a whole file into `f`. Only a plain file within kMaxAliasFile bytes
// is read: a missing or unreadable one is absent; one that is no plain file
// (a FIFO, a terminal, a device, a directory) is absent and marked so, and
// never opened for reading, since its reading could wait for ever or never
// end; a larger one is absent and marked too large.
void ReadAliasFile(AliasFile* f) {
    f->len = 0;
    f->present = false;
    f->tooLarge = false;
    f->notPlain = false;
    if (f->path[0] == '\0') return;
    const PlainFile r = ReadPlainFile(f->path, {f->text, kMaxAliasFile});
    f->tooLarge = r.kind == PlainFile::Kind::kTooLarge;
    f->notPlain = r.kind == PlainFile::Kind::kNotPlain;
    if (r.kind != PlainFile::Kind::kRead) return;
    f->text[r.len] = '\0';
    f->len = r.len;
    f->present = true;
}

void SetPath(AliasFile* f, const char* path) {
    f->path[0] = '\0';
    if (path == nullptr) return;
    const size_t len = std::strlen(path);
    // A path that does not fit leaves the field empty, which ReadAliasFile takes as no file; a
    // cut-off path could name a different one.
    if (len >= sizeof f->path) return;
    std::memcpy(f->path, path, len + 1);
}

// Works on a length because words from a file are not terminated. At least one character must
// follow "/dev/", and ".." is refused only as a whole path component: "/dev/../x" fails,
// "/dev/a..b" passes.
bool TargetShapeOk(const char* t, size_t len) {
    if (len < 6 || std::strncmp(t, "/dev/", 5) != 0) return false;
    // No way back out of /dev by the text itself; symbolic links are judged
    // where the target is used.
    for (size_t i = 0; i + 1 < len; ++i)
        if (t[i] == '.' && t[i + 1] == '.' && (i == 0 || t[i - 1] == '/') &&
            (i + 2 == len || t[i + 2] == '/'))
            return false;
    return true;
}

bool CopyOut(const char* s, size_t len, std::span<char> out) {
    // Equal length is refused too, since the terminator needs a byte; `out` is then left
    // untouched.
    if (len >= out.size()) return false;
    std::memcpy(out.data(), s, len);
    out[len] = '\0';
    return true;
}

// The program's own aliases. Written rarely, read at every open of a COMn
// name; the lock keeps a reader from seeing half an entry.
struct ProcessAlias {
    int com = 0;
    char target[kMaxAliasTarget + 1] = {};
};
std::mutex gProcessMutex;
ProcessAlias gProcess[kMaxProcessAliases];

// Callers check the range of n first, because 0 marks a free entry and would match one. Takes the
// non-recursive gProcessMutex, so it must not be called with that lock held.
bool FindProcessAlias(int n, std::span<char> target) {
    std::lock_guard<std::mutex> lock(gProcessMutex);
    for (const ProcessAlias& a : gProcess)
        if (a.com == n) return CopyOut(a.target, std::strlen(a.target), target);
    return false;
}

bool FindInFile(const AliasFile& f, int n, std::span<char> target) {
    bool found = false;
    bool fits = false;
    ForEachAliasLine(f, [&](const AliasLine& line) {
        // ForEachAliasLine cannot be stopped early, so `found` makes the remaining lines pass
        // without effect.
        if (found || line.issue != AliasIssue::kNone || line.com != n) return;
        found = true;
        fits = CopyOut(line.target, line.targetLen, target);
    });
    return found && fits;
}

}  // namespace

const char* AliasIssueText(AliasIssue issue) {
    switch (issue) {
        case AliasIssue::kNone:
            return "ok";
        case AliasIssue::kBadName:
            return "not a COMn name (COM1..COM255)";
        case AliasIssue::kBadTarget:
            return "the target is not an absolute path under /dev/";
        case AliasIssue::kTooLong:
            return "the target is too long";
        case AliasIssue::kFields:
            return "expected two words: COMn and a /dev path";
        case AliasIssue::kDuplicate:
            return "a second line for this name (the first one counts)";
    }
    return "?";
}

int ParseComName(const char* name, size_t len) {
    // At most three digits get through, so n stays below 1000 and cannot overflow. "COM07" fails
    // on its leading zero, and "COM256" on the final range check.
    if (len < 4 || len > 6) return 0;
    const char c0 = name[0], c1 = name[1], c2 = name[2];
    if ((c0 != 'C' && c0 != 'c') || (c1 != 'O' && c1 != 'o') || (c2 != 'M' && c2 != 'm')) return 0;
    if (name[3] < '1' || name[3] > '9') return 0;
    int n = 0;
    for (size_t i = 3; i < len; ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        n = n * 10 + (name[i] - '0');
    }
    return n <= kComLast ? n : 0;
}

namespace detail {

bool ParseAliasLine(const char* begin, const char* end, AliasLine* out) {
    // A comment runs to the end of the line.
    for (const char* p = begin; p < end; ++p) {
        if (*p == '#') {
            end = p;
            break;
        }
    }
    const char* words[3] = {};
    size_t lens[3] = {};
    int count = 0;
    for (const char* p = begin; p < end;) {
        while (p < end && IsBlank(*p)) ++p;
        if (p == end) break;
        const char* w = p;
        while (p < end && !IsBlank(*p)) ++p;
        // Words past the third are counted but not stored; the count alone is enough to report
        // kFields.
        if (count < 3) {
            words[count] = w;
            lens[count] = static_cast<size_t>(p - w);
        }
        ++count;
    }
    if (count == 0) return false;
    *out = AliasLine{};
    out->com = ParseComName(words[0], lens[0]);
    // The word count is tested first because lens[1] means something only when there is a second
    // word. A lone "COM300" is thus reported as kFields, not kBadName.
    if (count != 2) {
        out->issue = AliasIssue::kFields;
    } else if (out->com == 0) {
        out->issue = AliasIssue::kBadName;
    } else if (lens[1] > kMaxAliasTarget) {
        out->issue = AliasIssue::kTooLong;
    } else if (!TargetShapeOk(words[1], lens[1])) {
        out->issue = AliasIssue::kBadTarget;
    }
    // Set for rejected lines as well, so `issue` must be checked before the target is used.
    if (count >= 2) {
        out->target = words[1];
        out->targetLen = lens[1];
    }
    return true;
}

}  // namespace detail

void LoadAliasSources(AliasSources* s) {
    SetPath(&s->env, std::getenv(kAliasFileEnv));
    SystemAliasFile(s->system.path);
    ReadAliasFile(&s->env);
    ReadAliasFile(&s->system);
}

bool FindAlias(const AliasSources& sources, int n, std::span<char> target) {
    if (n < kComFirst || n > kComLast) return false;
    if (FindProcessAlias(n, target)) return true;
    if (FindInFile(sources.env, n, target)) return true;
    return FindInFile(sources.system, n, target);
}

bool FindAlias(int n, std::span<char> target) {
    if (n < kComFirst || n > kComLast) return false;
    // Looked up before anything is allocated or read, so a hit here costs no file access.
    if (FindProcessAlias(n, target)) return true;
    // Too large for the stack of a host's thread, and for every thread's
    // static storage: one block for the length of the lookup.
    const std::unique_ptr<AliasSources> sources(new (std::nothrow) AliasSources);
    if (!sources) return false;
    LoadAliasSources(sources.get());
    return FindAlias(*sources, n, target);
}

int AddProcessAlias(const char* target) {
    if (target == nullptr) return 0;
    const size_t len = std::strlen(target);
    if (len > kMaxAliasTarget || !TargetShapeOk(target, len)) return 0;
    const std::unique_ptr<AliasSources> files(new (std::nothrow) AliasSources);
    if (!files) return 0;
    const AliasSources& sources = *files;
    // The files are read before the lock is taken, so that slow file access does not hold up
    // FindProcessAlias in other threads.
    LoadAliasSources(files.get());
    // Held from the search for the same target to the writing of the slot, so two threads adding
    // one target get one name.
    std::lock_guard<std::mutex> lock(gProcessMutex);
    for (const ProcessAlias& a : gProcess)
        if (a.com != 0 && std::strcmp(a.target, target) == 0) return a.com;
    ProcessAlias* slot = nullptr;
    for (ProcessAlias& a : gProcess) {
        if (a.com == 0) {
            slot = &a;
            break;
        }
    }
    if (slot == nullptr) return 0;
    // With COM255 named in an alias file and COM254 free everywhere, the result is 254.
    for (int n = kComLast; n >= kComFirst; --n) {
        bool taken = false;
        for (const ProcessAlias& a : gProcess) taken = taken || a.com == n;
        // Holds the longest target a valid line can have, so FindInFile returns false here only
        // when no valid line names n.
        char scratch[kMaxAliasTarget + 1];
        if (taken || ComDevicePath(n, scratch) || FindInFile(sources.env, n, scratch) ||
            FindInFile(sources.system, n, scratch))
            continue;
        slot->com = n;
        std::memcpy(slot->target, target, len + 1);
        return n;
    }
    return 0;
}

}  // namespace devcmd::serial
