#pragma once

// A shared_ptr that one thread replaces while others read it: the process-wide references that
// start-up publishes. std::atomic<std::shared_ptr<T>> would do, but libc++ does not have it yet, so
// a short lock guards the pointer (libstdc++ implements the atomic one with a lock as well).

#include <memory>
#include <mutex>
#include <utility>

namespace tarvikvx::platform {

template <typename T> class SharedRef {
public:
    std::shared_ptr<T> load() const
    {
        const std::lock_guard guard(mu_);
        return ptr_;
    }

    void store(std::shared_ptr<T> next)
    {
        std::shared_ptr<T> previous;
        {
            const std::lock_guard guard(mu_);
            previous = std::exchange(ptr_, std::move(next));
        }
        // The previous object, if this was its last owner, is destroyed outside the lock.
    }

private:
    mutable std::mutex mu_;
    std::shared_ptr<T> ptr_;
};

} // namespace tarvikvx::platform
