// What every case uses: the run's settings, the programs' paths, the
// images, free ports.

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "bench/driver/workbench.h"

namespace devcmd::bench {

bool WriteRandomFile(const std::string& path, size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<uint8_t> data(size);
    for (auto& b : data) b = static_cast<uint8_t>(gen());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(data.data(), 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

int64_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool Exists(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

// A UDP port of 127.0.0.1 that is free right now.
uint16_t FreeUdpPort() {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// `devcmd sim` as the benchmarks run it: one device (UDP on 127.0.0.1, any
// free port, or serial on a new pseudo-terminal) taking firmware uploads
// with the benchmarks' VCID, no relay, the JSON ready line, ended by closing
// its standard input.
std::vector<std::string> SimArgs(const Config& c, bool serial) {
    char vcid[16];
    std::snprintf(vcid, sizeof vcid, "0x%04x", static_cast<unsigned>(devcmd::bench::kFirmVcid));
    std::vector<std::string> a = {c.sim, "sim", "--json", "--watch-stdin", "--no-relay", "--firmware-vcid",
                                  vcid};
    if (serial) {
        a.insert(a.end(), {"--no-udp", "--serial"});
    } else {
        a.insert(a.end(), {"--udp", "127.0.0.1:0"});
    }
    return a;
}

std::string Prog(const Config& c, const char* name) {
    return c.bin + "/" + name;
}
std::string BaseProg(const Config& c, const char* name) {
    return c.baseline + "/" + name;
}

}  // namespace devcmd::bench
