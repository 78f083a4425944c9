// The benchmark driver's cases, one file each in this folder, and what they
// share: the child processes (supervise.h), the results table (results.h)
// and the run's settings and helpers (workbench.h). Each case measures
// devcmd and, where there is one, the program its users would pick instead,
// round by round in the same run, and adds its rows to the table.
#pragma once

#include "bench/bench_util.h"
#include "bench/driver/results.h"
#include "bench/driver/supervise.h"
#include "bench/driver/workbench.h"

namespace devcmd::bench {

// a: FirmUp against atftp (udp_upload.cpp)
void UploadVersusTftp(const Config& c);
// b: FirmUpSerial against XMODEM-1K (serial_upload.cpp)
void SerialUploadVersusXmodem(const Config& c);
// c: ParaFirmUp on the namespace rig (parallel_upload.cpp)
void ParallelUploadOnRig(const Config& c);
// d: CmdEther against a plain UDP ping-pong (round_trip.cpp)
void RoundTripVersusPingPong(const Config& c);
// e: memory and allocations of an upload (memory.cpp)
void UploadMemory(const Config& c);
// m: micro-benchmarks of the byte paths (byte_paths.cpp)
void BytePathMicrobenchmarks(const Config& c);
// i: instructions per chunk and per command under callgrind (instructions.cpp)
void InstructionCounts(const Config& c);

}  // namespace devcmd::bench
