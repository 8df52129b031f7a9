#include "telemetry/telemetry_hooks.hpp"

#include <memory>
#include <mutex>

namespace tarvikvx {

namespace {

std::mutex recorderMutex;
std::shared_ptr<const SignRecorder> recorderSlot;

} // namespace

void setSignRecorder(SignRecorder recorder)
{
    auto next = recorder ? std::make_shared<const SignRecorder>(std::move(recorder)) : nullptr;
    const std::lock_guard guard(recorderMutex);
    recorderSlot = std::move(next);
}

void recordSigns(int attempts, int successes, const platform::Error* error)
{
    std::shared_ptr<const SignRecorder> recorder;
    {
        const std::lock_guard guard(recorderMutex);
        recorder = recorderSlot;
    }
    // Called without the mutex, so a recorder may take its own locks and log.
    if (recorder)
        (*recorder)(attempts, successes, error);
}

} // namespace tarvikvx
