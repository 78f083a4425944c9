// Small helpers shared by the benchmark programs: the clock (the
// simulator's), a raw pseudo-terminal, statistics, argument parsing and
// process memory readings. Header-only; nothing here
// belongs to the library.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <termios.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sim/clock.h"

namespace devcmd::bench {

using sim::NowNs;

// A pseudo-terminal pair in raw mode, neither end inherited by the programs
// started later (link with util). False when none could be made.
inline bool OpenRawPty(int* master, int* slave) {
    if (openpty(master, slave, nullptr, nullptr, nullptr) != 0) return false;
    termios t{};
    tcgetattr(*slave, &t);
    cfmakeraw(&t);
    tcsetattr(*slave, TCSANOW, &t);
    fcntl(*master, F_SETFD, FD_CLOEXEC);
    fcntl(*slave, F_SETFD, FD_CLOEXEC);
    return true;
}

inline double Median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// "--name value" pairs after the first positional argument.
class Args {
  public:
    Args(int argc, char** argv, int first) {
        for (int i = first; i < argc; ++i) {
            const char* arg = argv[i];
            if (std::strncmp(arg, "--", 2) != 0) continue;
            const char* value = "1";
            if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) value = argv[++i];
            values_.insert_or_assign(std::string(arg + 2), std::string(value));
        }
    }
    bool Has(const std::string& k) const { return values_.count(k) != 0; }
    std::string Str(const std::string& k, const std::string& def = "") const {
        auto it = values_.find(k);
        return it == values_.end() ? def : it->second;
    }
    // Integers with an optional K, M (binary) suffix: "4M" is 4 MiB.
    int64_t Int(const std::string& k, int64_t def = 0) const {
        auto it = values_.find(k);
        if (it == values_.end()) return def;
        return ParseSize(it->second);
    }
    static int64_t ParseSize(const std::string& s) {
        char* end = nullptr;
        int64_t v = std::strtoll(s.c_str(), &end, 0);
        if (end != nullptr && (*end == 'K' || *end == 'k')) v *= 1024;
        if (end != nullptr && (*end == 'M' || *end == 'm')) v *= 1024 * 1024;
        return v;
    }

  private:
    std::map<std::string, std::string> values_;
};

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when missing.
inline long StatusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::strtol(line.c_str() + n + 1, nullptr, 10);
    }
    return -1;
}

// Resets the peak resident size (VmHWM) to the current one. False when the
// kernel does not offer it.
inline bool ResetPeakRss() {
    FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f == nullptr) return false;
    const bool ok = std::fputs("5", f) >= 0;
    return std::fclose(f) == 0 && ok;
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
    std::vector<uint8_t> data;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return data;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    std::fclose(f);
    return data;
}

// The VCIDs the benchmarks use: an upload command whose class has no
// trailer blocks (so the image is sent as it is), and a plain command.
inline constexpr uint32_t kFirmVcid = 0x7001;
inline constexpr uint32_t kCmdVcid = 0x1234;
// The minimal responders' answer body: status 0 and nine more bytes, a
// 40-byte frame.
inline constexpr size_t kAnswerBody = 10;
// The plain command's body: a 1040-byte frame, like a firmware chunk.
inline constexpr int32_t kCmdBody = 1010;

// A whole frame (lead-in included) of `body` bytes of `fill` for `vcid`,
// built here on its own terms (a device checks the marker and the lengths),
// so that the floors send what the library would without using it, and the
// minimal responders answer without it.
inline std::vector<uint8_t> PlainFrame(size_t body, uint32_t vcid = kCmdVcid, uint8_t fill = 0x5a) {
    std::vector<uint8_t> f(30 + body, fill);
    const uint8_t marker[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xab};
    std::memset(f.data(), 0, 30);
    std::memcpy(f.data() + 2, marker, sizeof marker);
    f[10] = 0x03;
    f[12] = static_cast<uint8_t>((body + 16) & 0xff);
    f[13] = static_cast<uint8_t>((body + 16) >> 8);
    f[14] = 0x01;
    f[15] = 0xf0;
    f[18] = static_cast<uint8_t>((body + 8) & 0xff);
    f[19] = static_cast<uint8_t>((body + 8) >> 8);
    f[26] = static_cast<uint8_t>(vcid & 0xff);
    f[27] = static_cast<uint8_t>(vcid >> 8);
    return f;
}

// The start-up handshake of `devcmd sim --json`, which the minimal
// responders write too: a JSON line with "event":"ready" and the endpoints,
// {"udp":{"ip":"127.0.0.1","port":N}} or
// {"serial":{"port":"pts/N","path":"/dev/pts/N"}}, other members beside.
inline std::string ReadyUdpLine(const char* ip, unsigned port) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "{\"udp\":{\"ip\":\"%s\",\"port\":%u},\"event\":\"ready\"}", ip, port);
    return buf;
}
inline std::string ReadySerialLine(const std::string& portName) {
    return "{\"serial\":{\"port\":\"" + portName + "\",\"path\":\"/dev/" + portName +
           "\"},\"event\":\"ready\"}";
}
// The address a ready line names, as the clients take it: the UDP port's
// number, else the serial port's name; "" when the line is no ready event.
inline std::string ReadyAddress(const std::string& line) {
    if (line.find("\"event\":\"ready\"") == std::string::npos) return "";
    if (const size_t udp = line.find("\"udp\":{"); udp != std::string::npos) {
        const size_t at = line.find("\"port\":", udp);
        if (at == std::string::npos) return "";
        return std::to_string(std::strtoul(line.c_str() + at + 7, nullptr, 10));
    }
    if (const size_t serial = line.find("\"serial\":{\"port\":\""); serial != std::string::npos) {
        const size_t begin = serial + 18;
        const size_t end = line.find('"', begin);
        if (end != std::string::npos) return line.substr(begin, end - begin);
    }
    return "";
}

}  // namespace devcmd::bench
