/*
 * Runs a thread that reads from the master end of a pseudo-terminal and writes the same bytes
 * back. Start() sets up both ends before the thread begins, and Stop() ends the thread before
 * closing them. An atomic flag carries the request to stop.
 */
#include "sim/echo_line.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>

namespace devcmd::sim {

EchoLine::~EchoLine() {
    Stop();
}

bool EchoLine::Start() {
    Stop();
    stopping_ = false;
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
        master_ = slave_ = -1;
        return false;
    }
    // Without raw mode the terminal would translate bytes and echo the master's own output back to
    // it.
    termios t{};
    if (tcgetattr(slave_, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
    }
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    char name[64] = {};
    if (ttyname_r(slave_, name, sizeof name) != 0) {
        Stop();
        return false;
    }
    path_ = name;
    thread_ = std::thread([this] { Run(); });
    return true;
}

void EchoLine::Stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
    slave_ = master_ = -1;
}

void EchoLine::Run() {
    uint8_t buf[4096];
    while (!stopping_) {
        pollfd p{master_, POLLIN, 0};
        // The 50 ms limit lets an idle loop notice stopping_.
        if (poll(&p, 1, 50) <= 0 || !(p.revents & POLLIN)) continue;
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n <= 0) continue;
        ssize_t done = 0;
        while (done < n) {
            const ssize_t w = write(master_, buf + done, static_cast<size_t>(n - done));
            if (w <= 0) break;
            done += w;
        }
        echoed_ += static_cast<size_t>(done);
    }
}

}  // namespace devcmd::sim
