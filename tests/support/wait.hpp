#pragma once

// Waiting on an observable condition in tests: the condition is looked at again every few
// milliseconds until it holds or the (generous) timeout passes. Events are never ordered by sleeping.

#include <chrono>
#include <thread>

namespace tarvikvx::testsupport {

// True once condition() holds; false when the timeout passed first.
template <typename Condition>
bool pollUntil(Condition condition, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval = std::chrono::milliseconds(5))
{
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

} // namespace tarvikvx::testsupport
