#pragma once

// Signing documents with the token of a slot: one document, or a batch of them with one session and
// one login, through the same path. The routes decode their requests and word the outcomes; what
// happens at the card, in which order and when it stops, is decided here.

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
    CardErrorCode Code = CardErrorCode::invalidContent; // or invalidExistingSgn
    std::string Message;                                // Turkish, for the user; also the error's text
};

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

// One document of a signing, base64 as received; decoded in place when its turn comes.
struct Document {
    std::string ContentXmlBase64;
    std::string ExistingSgnBase64; // empty: a new signature file
};

// A document's bytes, decoded: the content and the existing signature file (empty: none).
struct DecodedDocument {
    std::string content;
    std::string existing;
};

// The content, then the existing file, each decoded in place; fails with the DocumentError of the
// first that is not base64. The step each document of signDocuments takes before the card is asked.
platform::Result<DecodedDocument> decodeDocument(Document document);

// Why a document was not tried.
enum class NotTried {
    no,         // tried: its signature, or its own failure
    noCard,     // the card could not be had (busy, requester gone) or its session not opened
    pinRefused, // the card refused the PIN at an earlier document: each further try would cost one
    stopped,    // the requester went away, or ran out of time, before its turn
};

struct DocumentOutcome {
    platform::Result<SignResult> signature; // the error: the document's own, or why it was not tried
    NotTried notTried = NotTried::no;
};

// Signs `documents` in order with one session and one login of the slot's token, under the
// aggregator's lock, waiting for it as `wait` allows (the decoding too, so requests keep their
// order). A document is decoded before the card is asked anything for it, so a request whose
// documents cannot be used never reaches the card; the session opens for the first one that can be
// signed and is closed before the lock is released, on every exit. `wait.gone` is looked at before
// each document. Each document's strings are released once it is signed.
std::vector<DocumentOutcome> signDocuments(ReaderAggregator& aggregator, CK_SLOT_ID slotID, std::string_view pin,
                                           std::vector<Document> documents, const CardLockWait& wait = {});

// One document through signDocuments; the PIN is wiped on return.
platform::Result<SignResult> signDocument(ReaderAggregator& aggregator, SignRequest request,
                                          const CardLockWait& wait = {});

} // namespace tarvikvx
