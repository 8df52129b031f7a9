#pragma once

// The checks that decide whether one signer of a signature file is valid.

#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include <openssl/cms.h>

#include "cmsverify/asn1_time.hpp"
#include "platform/error.hpp"
#include "trustroots/pool.hpp"

namespace tarvikvx::cmsverify {

// Digests of the supplied content, computed once per hash for all signers of a file.
class ContentDigests {
public:
    explicit ContentDigests(std::span<const unsigned char> content) : content_(content) {}
    const std::vector<unsigned char>& of(const EVP_MD* md);
    std::span<const unsigned char> content() const noexcept { return content_; }

private:
    std::span<const unsigned char> content_;
    std::map<int, std::vector<unsigned char>> byType_;
};

struct SignerCheck {
    CMS_SignerInfo* signer;
    STACK_OF(X509) * fileCerts;
    const trustroots::CertPool& roots;
    const trustroots::CertPool& intermediates;
    std::chrono::system_clock::time_point now;
};

// The value of the signer's first signingTime attribute, when it is a UTCTime or GeneralizedTime.
std::optional<ZonedTime> signingTimeOf(CMS_SignerInfo* signer);

// Runs the checks in order; the error of the first that fails is the reason the signer is invalid.
platform::Status checkSigner(const SignerCheck& check, ContentDigests& digests);

} // namespace tarvikvx::cmsverify
