#pragma once

// Turns trust data (the certificate deposit and the extra certificate files) into the root and
// intermediate pools. Pure: the inputs are bytes, so tests can feed their own deposits.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/ossl.hpp"
#include "platform/error.hpp"
#include "trustroots/pool.hpp"

namespace tarvikvx::trustroots {

struct TrustFile {
    std::string name; // as named in error texts, e.g. "extra_roots/kamusm.crt"
    std::vector<unsigned char> bytes;
};

struct TrustData {
    std::vector<unsigned char> deposit; // SertifikaDeposu.xml
    std::vector<TrustFile> extraRoots;
    std::vector<TrustFile> extraIntermediates;
};

struct Pools {
    CertPool roots;
    CertPool intermediates;
};

// Checks the deposit against expectedSha256 (64 lower-case hex digits), decodes its certificates and
// appends the extra files, each list in ascending order of name.
platform::Result<Pools> LoadPools(const TrustData& data, std::string_view expectedSha256);

// Standard base64 with padding; CR and LF are skipped, any other character outside the alphabet fails.
platform::Result<std::vector<unsigned char>> DecodeDepositBase64(std::string_view text);

// The first PEM block's contents when the bytes hold one (whatever its label), else the bytes as DER;
// parsed as exactly one X.509 certificate.
platform::Result<platform::crypto::X509Ptr> ParseCertificateFile(std::span<const unsigned char> bytes);

// Exactly one DER certificate, nothing after it.
platform::Result<platform::crypto::X509Ptr> ParseCertificateDer(std::span<const unsigned char> der);

} // namespace tarvikvx::trustroots
