// What every case of the benchmark driver works with: the run's settings
// (Config), where its programs are, how `devcmd sim` is started, and small
// file and port helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace devcmd::bench {

struct Config {
    std::string bin;
    std::string work;
    int rounds = 5;
    std::string cases;
    bool root = false;
    // Optional: a folder with the same programs built from an earlier state
    // of the library; each devcmd measurement is then repeated with them in
    // the same round, for before/after figures from one run.
    std::string baseline;
    // The devcmd command-line tool, whose `devcmd sim` is the simulated device.
    std::string sim;
};

// `devcmd sim` as the benchmarks run it: one device (UDP on 127.0.0.1, any
// free port, or serial on a new pseudo-terminal) taking firmware uploads
// with the benchmarks' VCID, no relay, the JSON ready line, ended by closing
// its standard input.
std::vector<std::string> SimArgs(const Config& c, bool serial);
// A benchmark program of this build, and of the baseline's.
std::string Prog(const Config& c, const char* name);
std::string BaseProg(const Config& c, const char* name);

bool WriteRandomFile(const std::string& path, size_t size, uint32_t seed);
int64_t FileSize(const std::string& path);  // -1 when it cannot be read
bool Exists(const std::string& path);       // an executable file
// A UDP port of 127.0.0.1 that is free right now.
uint16_t FreeUdpPort();

}  // namespace devcmd::bench
