#pragma once

// Waiting in tests for something another thread or process does: polled, with a generous bound,
// so that a slow machine only takes longer and a test never asserts a timing.

#include <chrono>
#include <functional>
#include <thread>

namespace Kestrin::Testing {

// True once `condition` holds; false when it still does not after `timeout`.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
    return true;
}

}  // namespace Kestrin::Testing
