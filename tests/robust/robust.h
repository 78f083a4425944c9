// Shared pieces of the robustness tests: descriptor counting, parameters for
// the simulated devices, and a canceller that calls OperationCancel() from
// another thread once a condition holds.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "devcmd.h"
#include "tests/support/descriptors.h"
#include "tests/support/params.h"

namespace robust {

using Clock = std::chrono::steady_clock;

inline int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

using testsupport::OpenDescriptorCount;
using testsupport::OpenDescriptorList;

// Calls OperationCancel() from a thread of its own as soon as `when` holds
// (polled every 200 microseconds), and remembers the moment. Gives up after
// limitMs. Joined by the destructor.
class Canceller {
  public:
    Canceller(std::function<bool()> when, int limitMs = 20000)
        : thread_([this, when = std::move(when), limitMs] {
              const auto until = Clock::now() + std::chrono::milliseconds(limitMs);
              while (!stop_ && Clock::now() < until) {
                  if (when()) {
                      at_ = Clock::now();
                      OperationCancel();
                      fired_ = true;
                      return;
                  }
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
          }) {}
    ~Canceller() { Join(); }
    void Join() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool Fired() const { return fired_; }
    // Milliseconds from the cancel to now.
    int64_t MsSinceCancel() const { return MsSince(at_); }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> fired_{false};
    Clock::time_point at_{};
    std::thread thread_;
};

}  // namespace robust
