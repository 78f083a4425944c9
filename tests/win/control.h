// The control socket of the native simulator (`devcmd sim --control`), seen
// from a Windows test: one text request per datagram on 127.0.0.1, one text
// answer. Uses Winsock on its own (its own start-up and clean-up), so that it
// never shares state with the library under test.
#pragma once

#include <winsock2.h>

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace devcmd::wintest {

// The value of an environment variable that the harness (with-sim.sh) sets,
// or "" when it is missing.
inline std::string HarnessValue(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

class Control {
  public:
    Control() {
        WSADATA data{};
        started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
        const std::string port = HarnessValue("DEVCMD_WIN_CONTROL_PORT");
        if (!started_ || port.empty()) return;
        sock_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (sock_ != INVALID_SOCKET && connect(sock_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            closesocket(sock_);
            sock_ = INVALID_SOCKET;
        }
    }
    ~Control() {
        if (sock_ != INVALID_SOCKET) closesocket(sock_);
        if (started_) WSACleanup();
    }
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    bool Ready() const { return sock_ != INVALID_SOCKET; }

    // Sends one request and returns the answer; "" when none came within two
    // seconds.
    std::string Ask(const std::string& request) {
        if (sock_ == INVALID_SOCKET) return "";
        if (send(sock_, request.data(), static_cast<int>(request.size()), 0) == SOCKET_ERROR) return "";
        WSAPOLLFD p{};
        p.fd = sock_;
        p.events = POLLRDNORM;
        if (WSAPoll(&p, 1, 2000) != 1) return "";
        char buf[512];
        const int n = recv(sock_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

  private:
    bool started_ = false;
    SOCKET sock_ = INVALID_SOCKET;
};

}  // namespace devcmd::wintest
