#include "tools/parse.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "tools/platform.h"

namespace devcmd::tool {

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Stores the message only when the caller asked for one. The callers here ignore the returned
// false and return nullopt themselves; on success *why is left as it was.
bool Fail(std::string* why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

// Returns a view into the same characters, so the result lives only as long as the caller's text.
// Text of blanks only comes back empty.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Parses an unsigned number of at most `max`, hex with 0x or decimal.
std::optional<uint64_t> ParseUnsigned(std::string_view text, uint64_t max, std::string* why) {
    text = Trim(text);
    if (text.empty()) {
        Fail(why, "empty number");
        return std::nullopt;
    }
    uint64_t v = 0;
    // Needs at least one digit after the prefix: a bare "0x" takes the decimal branch and is
    // refused at the 'x'.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (hex) {
        for (char c : text.substr(2)) {
            const int d = HexDigit(c);
            if (d < 0) {
                Fail(why, Quoted(text) + " is not a hex number");
                return std::nullopt;
            }
            v = v * 16 + static_cast<uint64_t>(d);
            // Testing after each digit keeps v within max before the next multiplication. With max
            // at most 0xffffffff, as the callers here pass, the 64-bit v cannot wrap however long
            // the text is. For max 0xffff, "0x10000" reaches 65536 at its fifth digit and is
            // refused.
            if (v > max) {
                Fail(why, Quoted(text) + " is above " + std::to_string(max));
                return std::nullopt;
            }
        }
    } else {
        for (char c : text) {
            if (c < '0' || c > '9') {
                Fail(why, Quoted(text) + " is not a number (hex needs 0x)");
                return std::nullopt;
            }
            v = v * 10 + static_cast<uint64_t>(c - '0');
            if (v > max) {
                Fail(why, Quoted(text) + " is above " + std::to_string(max));
                return std::nullopt;
            }
        }
    }
    return v;
}

bool IsSeparator(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ':' || c == '-' || c == ',' || c == '_';
}

}  // namespace

std::optional<uint32_t> ParseVcid(std::string_view text, std::string* why) {
    auto v = ParseUnsigned(text, 0xffff, why);
    if (!v) return std::nullopt;
    // The cast loses nothing, since ParseUnsigned has already held the value to 0xffff.
    return static_cast<uint32_t>(*v);
}

std::optional<uint32_t> ParseU32(std::string_view text, std::string* why) {
    auto v = ParseUnsigned(text, 0xffffffffu, why);
    if (!v) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

// Walks the text group by group, where a group is an unbroken run of hex digits: "0x0a1b 2c" gives
// 0a, 1b, 2c. Empty text or separators alone give an empty vector, not a failure, so callers that
// need bytes must check the size.
std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text, std::string* why) {
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (IsSeparator(c)) {
            ++i;
            continue;
        }
        // Must come before the digit scan, which would otherwise take the '0' as a group of its
        // own. The prefix counts only where a group starts: in "120x34" the run "120" stops at the
        // 'x', which is then reported as unexpected.
        if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            i += 2;
            continue;
        }
        // A group of hex digits: must have an even count.
        size_t j = i;
        while (j < text.size() && HexDigit(text[j]) >= 0) ++j;
        // A character that belongs to no hex text is the fault, not the
        // group of digits it cuts short.
        if (j == i || (j < text.size() && !IsSeparator(text[j]))) {
            // j is within the text here: if j equals i, the loop condition covers it, and the
            // other case tests it. The unsigned type keeps bytes from 0x80 up out of the printable
            // range and prints them as two digits.
            const unsigned char bad = static_cast<unsigned char>(text[j]);
            char what[48];
            if (bad >= 0x21 && bad < 0x7f)
                std::snprintf(what, sizeof what, "unexpected character '%c'", bad);
            else
                std::snprintf(what, sizeof what, "unexpected byte 0x%02x", bad);
            Fail(why, std::string(what) + " at offset " + std::to_string(j));
            return std::nullopt;
        }
        if ((j - i) % 2 != 0) {
            Fail(why, "odd number of hex digits in '" + std::string(text.substr(i, j - i)) + "'");
            return std::nullopt;
        }
        for (size_t k = i; k < j; k += 2)
            out.push_back(static_cast<uint8_t>(HexDigit(text[k]) * 16 + HexDigit(text[k + 1])));
        i = j;
    }
    return out;
}

// Reduces both accepted forms to twelve characters in digits, then converts them in pairs. The
// length alone picks the form, so the characters are checked as hex only in the last loop.
std::optional<std::array<uint8_t, 6>> ParseMac(std::string_view text, std::string* why) {
    text = Trim(text);
    std::array<uint8_t, 6> mac{};
    std::string digits;
    if (text.size() == 12) {
        digits = std::string(text);
    } else if (text.size() == 17) {
        // The first separator sets the one required at positions 5, 8, 11 and 14 too, so
        // "aa:bb-cc:dd:ee:ff" is refused.
        const char sep = text[2];
        if (sep != ':' && sep != '-') {
            Fail(why, Quoted(text) + " is not a hardware address (aa:bb:cc:dd:ee:ff)");
            return std::nullopt;
        }
        for (size_t k = 0; k < 17; ++k) {
            if (k % 3 == 2) {
                if (text[k] != sep) {
                    Fail(why, Quoted(text) + " is not a hardware address (aa:bb:cc:dd:ee:ff)");
                    return std::nullopt;
                }
            } else {
                digits += text[k];
            }
        }
    } else {
        Fail(why, Quoted(text) + " is not a hardware address (aa:bb:cc:dd:ee:ff)");
        return std::nullopt;
    }
    for (size_t k = 0; k < 6; ++k) {
        const int hi = HexDigit(digits[2 * k]);
        const int lo = HexDigit(digits[2 * k + 1]);
        if (hi < 0 || lo < 0) {
            Fail(why, Quoted(text) + " is not a hardware address (aa:bb:cc:dd:ee:ff)");
            return std::nullopt;
        }
        mac[k] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return mac;
}

std::string FormatMac(const std::array<uint8_t, 6>& mac) {
    // Six pairs and five colons make 17 characters, plus the terminating zero.
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return buf;
}

// Stops at the first bad line and returns none of the earlier addresses. Text without entries
// gives an empty list, and duplicates are kept in file order.
std::optional<std::vector<std::array<uint8_t, 6>>> ParseMacList(std::string_view text, std::string* why) {
    std::vector<std::array<uint8_t, 6>> out;
    size_t lineNo = 0;
    while (!text.empty()) {
        // Counted before blank and comment lines are skipped, so the number in a message matches
        // the line in the file.
        ++lineNo;
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a line end leaves nothing to scan, which ends the loop.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        const size_t hash = line.find('#');
        if (hash != std::string_view::npos) line = line.substr(0, hash);
        line = Trim(line);
        if (line.empty()) continue;
        std::string reason;
        auto mac = ParseMac(line, &reason);
        if (!mac) {
            Fail(why, "line " + std::to_string(lineNo) + ": " + reason);
            return std::nullopt;
        }
        out.push_back(*mac);
    }
    return out;
}

std::optional<std::array<uint8_t, 8>> ParseRemoteAddr(std::string_view text, std::string* why) {
    std::string reason;
    auto bytes = ParseHexBytes(text, &reason);
    // Hex text that parses but has the wrong length fails without a further reason, because reason
    // is filled only when ParseHexBytes itself fails.
    if (!bytes || bytes->size() != 8) {
        Fail(why, Quoted(text) + " is not a remote address (16 hex digits)" + (bytes ? "" : ": " + reason));
        return std::nullopt;
    }
    std::array<uint8_t, 8> out{};
    std::memcpy(out.data(), bytes->data(), 8);
    return out;
}

// Each pass reads one part and the character that ends it. Only the end of the text after exactly
// four parts succeeds, so "1.2.3" and "1.2.3.4." both fail.
bool IsDottedIpv4(std::string_view text) {
    int parts = 0;
    size_t i = 0;
    while (true) {
        size_t j = i;
        int v = 0;
        // Stopping at three digits keeps v at 999 or less; a fourth digit is then found where a
        // dot or the end must be, and the text is refused.
        while (j < text.size() && text[j] >= '0' && text[j] <= '9' && j - i < 3) {
            v = v * 10 + (text[j] - '0');
            ++j;
        }
        if (j == i || v > 255 || (j - i > 1 && text[i] == '0')) return false;
        ++parts;
        if (j == text.size()) return parts == 4;
        if (text[j] != '.' || parts == 4) return false;
        i = j + 1;
    }
}

std::optional<Endpoint> ParseEndpoint(std::string_view text, bool portRequired, std::string* why) {
    text = Trim(text);
    Endpoint ep;
    const size_t colon = text.rfind(':');
    std::string_view ip = colon == std::string_view::npos ? text : text.substr(0, colon);
    if (!IsDottedIpv4(ip)) {
        Fail(why, Quoted(text) + " does not start with a dotted IPv4 address");
        return std::nullopt;
    }
    ep.ip = std::string(ip);
    if (colon == std::string_view::npos) {
        if (portRequired) {
            Fail(why, Quoted(text) + " has no port (IP:PORT)");
            return std::nullopt;
        }
        return ep;
    }
    const std::string_view portText = text.substr(colon + 1);
    bool decimal = !portText.empty();
    for (char c : portText) decimal = decimal && c >= '0' && c <= '9';
    std::string reason;
    auto port = decimal ? ParseUnsigned(portText, 65535, &reason) : std::nullopt;
    if (!port) {
        Fail(why, Quoted(text) + " has no valid port (0..65535)");
        return std::nullopt;
    }
    ep.port = static_cast<uint16_t>(*port);
    return ep;
}

std::optional<std::vector<uint8_t>> ReadFileBytes(const std::string& path, std::string* why,
                                                  bool* namedWrong) {
    if (namedWrong) *namedWrong = false;
    auto fail = [&](const std::string& what, int err, bool usage) -> std::optional<std::vector<uint8_t>> {
        Fail(why, what + " " + path + ": " + std::strerror(err));
        if (namedWrong) *namedWrong = usage;
        return std::nullopt;
    };
    const int fd = platform::OpenForRead(path, false);
    if (fd < 0 && fd != -EISDIR) {
        const int err = -fd;
        return fail("cannot open", err, err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG);
    }
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) platform::CloseFile(fd);
        }
    } closer{fd};
    platform::FileLook st;
    if (fd == -EISDIR || (platform::LookAt(fd, &st) == 0 && st.directory)) {
        Fail(why, path + " is a directory, not a file");
        if (namedWrong) *namedWrong = true;
        return std::nullopt;
    }
    std::vector<uint8_t> data;
    if (st.regular && st.size > 0) data.reserve(static_cast<size_t>(st.size));
    uint8_t buf[65536];
    for (;;) {
        const long n = platform::ReadSome(fd, buf, sizeof buf);
        if (n < 0) return fail("cannot read", static_cast<int>(-n), n == -EISDIR);
        if (n == 0) break;
        data.insert(data.end(), buf, buf + n);
    }
    return data;
}

std::optional<std::vector<uint8_t>> ReadImageFile(const std::string& path, size_t limit, std::string* why,
                                                  bool* namedWrong, bool* tooLarge) {
    *namedWrong = false;
    *tooLarge = false;
    auto fail = [&](const std::string& what, int err, bool usage) -> std::optional<std::vector<uint8_t>> {
        Fail(why, what + " " + path + ": " + std::strerror(err));
        *namedWrong = usage;
        return std::nullopt;
    };
    // Not waiting: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = platform::OpenForRead(path, true);
    if (fd == -EISDIR) {
        Fail(why, path + " is a directory, not a file");
        *namedWrong = true;
        return std::nullopt;
    }
    if (fd < 0) {
        const int err = -fd;
        return fail("cannot open", err, err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG);
    }
    struct Closer {
        int fd;
        ~Closer() { platform::CloseFile(fd); }
    } closer{fd};
    platform::FileLook st;
    if (const int err = platform::LookAt(fd, &st); err != 0) return fail("cannot read", err, false);
    if (st.directory) {
        Fail(why, path + " is a directory, not a file");
        *namedWrong = true;
        return std::nullopt;
    }
    if (!st.regular) {
        Fail(why, path + " is not a regular file (a device, a FIFO or a socket cannot be an image)");
        return std::nullopt;
    }
    if (st.size < 0 || static_cast<uint64_t>(st.size) > limit) {
        *tooLarge = true;
        return std::nullopt;
    }
    std::vector<uint8_t> data;
    try {
        data.reserve(static_cast<size_t>(st.size));
        uint8_t buf[65536];
        for (;;) {
            // At most one byte past the limit: enough to tell a file that grew.
            const size_t room = limit + 1 - data.size();
            const long n = platform::ReadSome(fd, buf, room < sizeof buf ? room : sizeof buf);
            if (n < 0) return fail("cannot read", static_cast<int>(-n), false);
            if (n == 0) break;
            data.insert(data.end(), buf, buf + n);
            if (data.size() > limit) {
                *tooLarge = true;
                return std::nullopt;
            }
        }
    } catch (const std::bad_alloc&) {
        return fail("cannot read", ENOMEM, false);
    }
    return data;
}

std::string Quoted(std::string_view text) {
    // Built piece by piece: GCC 12 warns falsely (-Wrestrict) about a
    // literal added to a temporary string once it is inlined at -O2.
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    out.append(text);
    out += '\'';
    return out;
}

// Writes the high half of each byte first and keeps leading zeros, so the result has exactly 2 *
// len characters: byte 10 becomes "0a".
std::string HexString(const uint8_t* data, size_t len) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

}  // namespace devcmd::tool
