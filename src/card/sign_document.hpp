#pragma once

// Signing one document with the token of a slot, and the steps that batch signing shares with it:
// decoding the content and an existing signature file, building the signature file in an open
// session.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "cades/certificate.hpp"
#include "cades/signer.hpp"
#include "card/pkcs11_error.hpp"
#include "card/reader_aggregator.hpp"
#include "platform/error.hpp"

namespace tarvikvx {

struct SignRequest {
    std::string ContentXmlBase64;
    CK_SLOT_ID SlotID = 0;
    std::string Pin;
    std::string ExistingSgnBase64;
};

// A document of the request that cannot be used: its content or its existing signature file is not
// base64. Not a card error (the card is never asked), though answered with the same fields.
struct DocumentError {
    std::string Code;    // "invalid_content", "invalid_existing_sgn"
    std::string Message; // Turkish, for the user; also the error's text
};

inline constexpr std::string_view kInvalidContent = "invalid_content";

struct SignResult {
    std::vector<unsigned char> SgnBytes;
    std::string CertificateSubject; // distinguished-name text
    std::string CertificateSerial;  // decimal
};

// Decodes the content's base64 in its own storage; fails with the DocumentError "invalid_content".
platform::Status decodeContent(std::string& text);

// The existing signature file: empty text means none (empty bytes). Fails with the DocumentError
// "invalid_existing_sgn".
// Takes the text by value and decodes it in place, so a large file is held once.
platform::Result<std::string> decodeExistingSgn(std::string text);

// The signature file over `content` (appended to `existing` when that is not empty), with the
// signer's subject and serial. A signature-building error with a code comes back as a Pkcs11Error
// with that code and message; any other error is returned unchanged.
platform::Result<SignResult> signWithSession(const cades::Certificate& certificate, cades::Signer& signer,
                                             std::span<const unsigned char> existing,
                                             std::span<const unsigned char> content);

// Decodes and signs under the aggregator's lock (the decoding too, so requests keep their order),
// waiting for it as `wait` allows; the session is closed before the lock is released, on every exit.
platform::Result<SignResult> signDocument(ReaderAggregator& aggregator, SignRequest request, const CardLockWait& wait = {});

} // namespace tarvikvx
