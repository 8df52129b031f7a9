#pragma once

// "/api/certificate": the certificate of a slot's token, read with or without the PIN.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <p11-kit/pkcs11.h>

#include "card/reader_aggregator.hpp"
#include "platform/error.hpp"
#include "platform/http/types.hpp"

namespace tarvikvx {

using CertificateSource =
    std::function<platform::Result<CertificateInfo>(CK_SLOT_ID slotID, std::string_view pin, const CardLockWait& wait)>;

inline constexpr std::uint64_t kCardRequestBodyLimit = 32ull << 20;

std::string certificateInfoJSON(const CertificateInfo& info);

platform::http::Handler CertificateHandler(CertificateSource readCertificate);
platform::http::Handler CertificateHandler(std::shared_ptr<ReaderAggregator> aggregator);

} // namespace tarvikvx
