/*
 * Holds the process-wide trust pools, built lazily from the embedded trust data. processPools
 * loads them once through LazyPools. RootPool and IntermediatePool return either copies of the
 * kept pools, which share storage until the caller adds, or a copy of the kept error.
 */
#include "trustroots/trustroots.hpp"

#include "embedded/trustdata.hpp"
#include "embedded/trustdata_digest.hpp"

namespace tarvikvx::trustroots {

using platform::Result;

const Result<Pools>& LazyPools::pools()
{
    // If load_ throws, call_once leaves the flag unset and result_ empty, so the next caller runs
    // load_ again.
    std::call_once(once_, [this] { result_.emplace(load_()); });
    return *result_;
}

TrustData EmbeddedTrustData()
{
    TrustData data;
    for (const embedded::File& f : embedded::trustdata::files()) {
        std::vector<unsigned char> bytes(f.data.begin(), f.data.end());
        // Files are sorted by name only later, in LoadPools; names matching none of the three
        // forms are ignored.
        if (f.name == embedded::trustdata::kDepositName)
            data.deposit = std::move(bytes);
        else if (f.name.starts_with("extra_roots/"))
            data.extraRoots.push_back({std::string(f.name), std::move(bytes)});
        else if (f.name.starts_with("extra_intermediates/"))
            data.extraIntermediates.push_back({std::string(f.name), std::move(bytes)});
    }
    return data;
}

namespace {

LazyPools& processPools()
{
    // A function-local static, so it is built on first use and its construction is thread-safe.
    static LazyPools pools([] { return LoadPools(EmbeddedTrustData(), embedded::trustdata::kDepositSha256); });
    return pools;
}

} // namespace

Result<CertPool> RootPool()
{
    const Result<Pools>& p = processPools().pools();
    if (!p)
        return std::unexpected(p.error());
    return p->roots;
}

Result<CertPool> IntermediatePool()
{
    const Result<Pools>& p = processPools().pools();
    if (!p)
        return std::unexpected(p.error());
    return p->intermediates;
}

} // namespace tarvikvx::trustroots
