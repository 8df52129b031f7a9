#pragma once

// The process-wide trust pools built from the trust data embedded at build time. The first caller
// of either operation loads them; the outcome, pools or error, is kept for the life of the process.

#include <functional>
#include <mutex>
#include <optional>

#include "platform/error.hpp"
#include "trustroots/loader.hpp"
#include "trustroots/pool.hpp"

namespace tarvikvx::trustroots {

platform::Result<CertPool> RootPool();
platform::Result<CertPool> IntermediatePool();

// Runs `load` once, on the first call of pools(); concurrent first callers wait for that one run and
// then all see its result.
class LazyPools {
public:
    explicit LazyPools(std::function<platform::Result<Pools>()> load) : load_(std::move(load)) {}
    const platform::Result<Pools>& pools();

private:
    std::function<platform::Result<Pools>()> load_;
    std::once_flag once_;
    std::optional<platform::Result<Pools>> result_;
};

// The embedded trust data as loader input.
TrustData EmbeddedTrustData();

} // namespace tarvikvx::trustroots
