#pragma once

// Signature files for the inspection tests: built in process with OpenSSL's CMS builder (so the
// signing time, digest and attributes can be chosen), with the `openssl cms` command line as an
// independent signer, and byte-level changes that break one signer.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmsverify/cmsverify.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tarvikvx::cmsverify::testing {

using testsupport::Issued;
using testsupport::TestCA;

struct SignerSetup {
    const Issued* signer = nullptr;
    std::optional<std::chrono::system_clock::time_point> signingTime; // none: OpenSSL's "now"
    const EVP_MD* md = EVP_sha256();
    bool noAttributes = false;
};

// A detached (or attached) SignedData over content, one SignerInfo per signer setup in order, the signers'
// certificates and `extraCerts` embedded. DER.
std::string buildCms(std::string_view content, const std::vector<SignerSetup>& signers,
                     const std::vector<X509*>& extraCerts = {}, bool detached = true);

// `openssl cms -sign` run as a separate program; `extraArgs` go before the output options.
std::string opensslSign(std::string_view content, const Issued& signer, const std::vector<std::string>& extraArgs,
                        const std::vector<X509*>& chain = {});

// The file with one byte of the n-th (0-based) occurrence of the content's SHA-256 flipped: that
// signer's messageDigest no longer matches.
std::string breakMessageDigest(std::string der, std::string_view content, int occurrence);

// Options whose pools hold exactly the given certificates, checking chains at `now`.
Options poolsOf(const std::vector<X509*>& roots, const std::vector<X509*>& intermediates = {});

std::span<const unsigned char> bytes(std::string_view s);

// One signer's common name, validity and the like, for readable assertions.
std::vector<SignerInfo> inspect(const std::string& der, std::string_view content, const Options& options);

} // namespace tarvikvx::cmsverify::testing
