// A line that sends back every byte it receives, unchanged: the far side of
// a pseudo-terminal, for host programs that test the raw serial primitives
// (UART_Send/UART_Recv) without a device's framing in between.
//
// The host side is the slave, named by Path() ("/dev/pts/N"). The slave
// stays open for the line's whole life, so that the master never sees the
// hang-up of a host that opens and closes the port.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

namespace devcmd::sim {

class EchoLine {
  public:
    EchoLine() = default;
    ~EchoLine();
    EchoLine(const EchoLine&) = delete;
    EchoLine& operator=(const EchoLine&) = delete;

    // Opens the pseudo-terminal (raw) and starts echoing; false when no
    // pseudo-terminal can be had.
    bool Start();
    void Stop();

    const std::string& Path() const { return path_; }
    // Bytes sent back so far.
    size_t Echoed() const { return echoed_; }

  private:
    void Run();

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> echoed_{0};
};

}  // namespace devcmd::sim
