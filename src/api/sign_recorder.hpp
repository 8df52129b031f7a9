#pragma once

// What the signing routes report of each signature and batch, handed to them when the routes are
// built (the helper hands the usage report's counter). An empty recorder records nothing.

#include <functional>

#include "platform/error.hpp"

namespace tarvikvx {

// Called after each single signature and each batch, outside the aggregator's lock, with the
// attempts, the successes and the error of the attempt (null when there was none).
using SignRecorder = std::function<void(int attempts, int successes, const platform::Error* error)>;

} // namespace tarvikvx
