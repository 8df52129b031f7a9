#pragma once

// ASN.1 UTCTime and GeneralizedTime values with the offset they were written in, so that a signing
// time can be shown in its own zone.

#include <chrono>
#include <optional>

#include <openssl/asn1.h>

namespace tarvikvx::cmsverify {

struct ZonedTime {
    std::chrono::sys_seconds utc;
    int offsetMinutes = 0; // east of UTC

    friend bool operator==(const ZonedTime&, const ZonedTime&) = default;
};

// UTCTime (YYMMDDhhmm[ss] then Z or +-hhmm, years 50-99 in the 1900s) or GeneralizedTime
// (YYYYMMDDhhmmss[.fraction] then Z or +-hhmm); none for anything else.
std::optional<ZonedTime> parseAsn1Time(const ASN1_STRING* time);

} // namespace tarvikvx::cmsverify
