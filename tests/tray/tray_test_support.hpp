#pragma once

// Test doubles for the menu: status and updater providers whose answers the test sets, and a
// refresh clock that advances only when the test says so.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <vector>

#include "tray/tray_driver.hpp"
#include "ui/status.hpp"

namespace tarvikvx::tray::testing {

using ui::Status;
using ui::StatusProvider;
using ui::UpdateStatus;
using ui::UpdateStatusProvider;

class FakeStatus final : public StatusProvider {
public:
    explicit FakeStatus(Status s) : status_(std::move(s)) {}
    Status Snapshot() override
    {
        const std::lock_guard lock(mu_);
        return status_;
    }
    void set(Status s)
    {
        const std::lock_guard lock(mu_);
        status_ = std::move(s);
    }

private:
    std::mutex mu_;
    Status status_;
};

class FakeUpdates final : public UpdateStatusProvider {
public:
    UpdateStatus UpdateSnapshot() override
    {
        const std::lock_guard lock(mu_);
        return status_;
    }
    void set(UpdateStatus s)
    {
        const std::lock_guard lock(mu_);
        status_ = std::move(s);
    }

private:
    std::mutex mu_;
    UpdateStatus status_;
};

// The refresh task's clock: each wait blocks until tick(), which returns once the task is waiting
// again, that is, once one whole refresh has run.
class ManualTicker {
public:
    tray::PeriodicWait wait()
    {
        return [this](std::chrono::milliseconds period, std::stop_token stop) {
            std::unique_lock lock(mu_);
            periods_.push_back(period);
            const int mine = ++entered_;
            cv_.notify_all();
            cv_.wait(lock, stop, [&] { return released_ >= mine; });
            return !stop.stop_requested();
        };
    }

    bool tick(std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, timeout, [&] { return entered_ > released_; }))
            return false;
        const int target = ++released_;
        cv_.notify_all();
        return cv_.wait_for(lock, timeout, [&] { return entered_ > target; });
    }

    std::vector<std::chrono::milliseconds> periods()
    {
        const std::lock_guard lock(mu_);
        return periods_;
    }

private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    int entered_ = 0;
    int released_ = 0;
    std::vector<std::chrono::milliseconds> periods_;
};

inline Status readyStatus(int readers, std::optional<int> certDays = std::nullopt)
{
    Status s;
    s.ServiceRunning = true;
    s.VendorsLoaded = 1;
    s.ReaderCount = readers;
    s.Version = "1.0.6";
    s.Port = 31443;
    s.CertDaysLeft = certDays;
    return s;
}

} // namespace tarvikvx::tray::testing
