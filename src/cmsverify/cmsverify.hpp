#pragma once

// Reads a CMS signature file and checks each of its signers against the supplied content and the
// trust pools: who signed, when, with which certificate, and whether the signature holds.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cmsverify/asn1_time.hpp"
#include "platform/error.hpp"
#include "trustroots/pool.hpp"

namespace tarvikvx::cmsverify {

struct SignerInfo {
    std::string Subject; // common name of the signer certificate's subject
    std::string Issuer;  // issuer as distinguished-name text
    std::string IssuerCommonName;
    std::string SerialNumber; // serial named by the signer, decimal
    std::optional<ZonedTime> SigningTime;
    std::optional<ZonedTime> ValidFrom;
    std::optional<ZonedTime> ValidTo;
    std::vector<std::string> KeyUsages;
    bool Qualified = false;
    std::string MaskedIdentityNo;
    bool Valid = false;
    std::string InvalidReason; // stays inside the helper
};

using PoolFunc = std::function<platform::Result<trustroots::CertPool>()>;

struct Options {
    // Where the trust anchors and intermediates come from; the built-in pools by default.
    PoolFunc RootPoolFunc;
    PoolFunc IntermediatePoolFunc;
    // The time a chain is checked at when a signer has no usable signingTime.
    std::function<std::chrono::system_clock::time_point()> Now;

    Options();
};

// One entry per signer, in file order. An error means the file as a whole could not be read (or the
// trust pools are unavailable); a bad signer is only marked invalid.
platform::Result<std::vector<SignerInfo>> ParseCmsSigners(std::span<const unsigned char> signatureFile,
                                                          std::span<const unsigned char> content,
                                                          const Options& options = Options());

} // namespace tarvikvx::cmsverify
