#pragma once

// Time limits that tests may shorten through the environment, so that a test of a timeout does not
// wait for the real one. A value is taken only when it is a whole positive number of milliseconds
// below the limit: the environment can never lengthen a limit or switch it off.

#include <chrono>

namespace tarvikvx {

// Lowers `limit` to the milliseconds in the environment variable `name` under the rule above.
void shortenFromEnv(const char* name, std::chrono::milliseconds& limit);

} // namespace tarvikvx
