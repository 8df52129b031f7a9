#pragma once

// The signing code's report to usage telemetry. Until a usage report is running nobody listens and
// a report is dropped; the usage report installs its recorder when it starts.

#include <functional>

#include "platform/error.hpp"

namespace tarvikvx {

// attempts, successes, the error of the attempt (null when there was none).
using SignRecorder = std::function<void(int attempts, int successes, const platform::Error* error)>;

// Replaces the recorder; an empty function stops the recording.
void setSignRecorder(SignRecorder recorder);

// Called after each single signature and each batch, outside the aggregator's lock.
void recordSigns(int attempts, int successes, const platform::Error* error);

} // namespace tarvikvx
