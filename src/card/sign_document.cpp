/*
 * Signs a batch of base64 documents with one card session. signDocuments takes the card lock and
 * decodes each document in turn. It opens the slot's session, certificate and signer only for the
 * first document that decodes, then signs each through cades::SignOrAppend. Each document gets its
 * own outcome. When the lock, the session or the PIN fails, or the requester goes, the remaining
 * documents are marked untried with the reason and the error. signDocument wraps one request in a
 * batch of one and wipes its PIN on return.
 */
#include "card/sign_document.hpp"

#include <mutex>
#include <optional>

#include "cades/sign.hpp"
#include "card/reader_aggregator.hpp"
#include "card/secret_pin.hpp"
#include "dn/dn.hpp"
#include "platform/bytes.hpp"
#include "platform/codec/base64.hpp"

namespace tarvikvx {

namespace {

platform::Error documentError(CardErrorCode code, std::string message)
{
    // Copied first because message moves into the typed record on the next line; the text and the
    // record carry the same words.
    std::string text = message;
    return platform::Error::typed(std::move(text), DocumentError{code, std::move(message)});
}

// The card error that a signature-building error answers with.
CardErrorCode cardErrorCode(cades::ErrorCode code)
{
    switch (code) {
    case cades::ErrorCode::invalidExistingSgn:
        return CardErrorCode::invalidExistingSgn;
    case cades::ErrorCode::contentMismatch:
        return CardErrorCode::contentMismatch;
    }
    // Any other code, including a value outside the listed cases, maps to signFailed.
    return CardErrorCode::signFailed;
}

} // namespace

platform::Status decodeContent(std::string& text)
{
    if (!platform::codec::base64DecodeInPlace(text))
        return platform::fail(documentError(CardErrorCode::invalidContent, "İçerik base64 değil."));
    return platform::ok();
}

platform::Result<std::string> decodeExistingSgn(std::string text)
{
    // An empty text is returned as is, without decoding.
    if (text.empty())
        return text;
    if (!platform::codec::base64DecodeInPlace(text))
        return platform::fail(documentError(CardErrorCode::invalidExistingSgn, "Mevcut imza dosyası çözümlenemedi."));
    return text;
}

platform::Result<SignResult> signWithSession(const cades::Certificate& certificate, cades::Signer& signer,
                                             std::span<const unsigned char> existing,
                                             std::span<const unsigned char> content)
{
    auto sgn = cades::SignOrAppend(existing, content, certificate, signer);
    if (!sgn) {
        // A cades error becomes a card error carrying the cades message and detail; any other
        // error passes through unchanged.
        if (const auto* ce = platform::errors::as<cades::Error>(sgn.error())) {
            Pkcs11Error record{cardErrorCode(ce->Code), ce->Message, {}, ce->Detail};
            std::string text = ce->Message;
            return platform::fail(platform::Error::typed(std::move(text), std::move(record)));
        }
        return platform::fail(std::move(sgn.error()));
    }
    SignResult result;
    result.SgnBytes = std::move(*sgn);
    // Subject and serial come from the certificate read from the card.
    result.CertificateSubject = distinguishedNameText(X509_get_subject_name(certificate.x509()));
    result.CertificateSerial = serialNumberText(certificate.x509());
    return result;
}

namespace {

// The card's refusal of the PIN, anywhere in the chain: for a key that asks for the PIN before each
// use, the answer to the same PIN that opened the session, which the next documents would only
// repeat, each costing a try.
bool isPinRefusal(const platform::Error& error)
{
    const auto* pe = platform::errors::as<Pkcs11Error>(error);
    return pe != nullptr && pe->Code == CardErrorCode::pinIncorrect;
}

// The documents from `from` on, untried for `why`, each with `error`.
void leaveUntried(std::vector<DocumentOutcome>& outcomes, std::size_t from, NotTried why, const platform::Error& error)
{
    // Overwrites any outcomes already set from `from` on. Callers pass the first index not yet
    // tried, or i + 1 after a PIN refusal.
    for (std::size_t i = from; i < outcomes.size(); ++i)
        outcomes[i] = DocumentOutcome{platform::fail(error), why};
}

} // namespace

platform::Result<DecodedDocument> decodeDocument(Document document)
{
    TRY(decodeContent(document.ContentXmlBase64));
    std::string existing = TRY(decodeExistingSgn(std::move(document.ExistingSgnBase64)));
    return DecodedDocument{std::move(document.ContentXmlBase64), std::move(existing)};
}

std::vector<DocumentOutcome> signDocuments(ReaderAggregator& aggregator, CK_SLOT_ID slotID, std::string_view pin,
                                           std::vector<Document> documents, const CardLockWait& wait)
{
    std::vector<DocumentOutcome> outcomes(documents.size());
    auto lock = aggregator.lockFor(wait);
    if (!lock) {
        // Example: with three documents and the lock busy past the deadline, all three get
        // card_busy under NotTried::noCard.
        leaveUntried(outcomes, 0, NotTried::noCard, lock.error());
        return outcomes;
    }
    // Opened for the first document that can be signed; its destructor closes it on every exit, and
    // it goes before the lock does.
    std::optional<SlotSession> session;
    for (std::size_t i = 0; i < documents.size(); ++i) {
        // Checked before each document, so when the requester leaves mid-batch the finished
        // outcomes stay and the rest are marked stopped.
        if (wait.gone.stop_requested()) {
            leaveUntried(outcomes, i, NotTried::stopped, requestCanceledError());
            break;
        }
        // The document's texts move into this step and are released when it ends.
        auto decoded = decodeDocument(std::move(documents[i]));
        // A document that fails to decode fails alone and opens no session, so a batch of only
        // undecodable documents never asks the driver for a session.
        if (!decoded) {
            outcomes[i].signature = platform::fail(std::move(decoded.error()));
            continue;
        }
        if (!session) {
            auto opened = aggregator.openSlotSessionLocked(slotID, pin);
            if (!opened) {
                leaveUntried(outcomes, i, NotTried::noCard, opened.error());
                break;
            }
            session.emplace(std::move(*opened));
        }
        outcomes[i].signature = signWithSession(session->cert, *session->signer, platform::bytesOf(decoded->existing),
                                                platform::bytesOf(decoded->content));
        // Example: with four documents and the PIN refused on the second, the third and fourth get
        // that same error as pinRefused and are never sent to the card.
        if (!outcomes[i].signature && isPinRefusal(outcomes[i].signature.error())) {
            leaveUntried(outcomes, i + 1, NotTried::pinRefused, outcomes[i].signature.error());
            break;
        }
    }
    // Closed here, while the lock declared before it is still held.
    if (session)
        session->session.Close();
    return outcomes;
}

platform::Result<SignResult> signDocument(ReaderAggregator& aggregator, SignRequest request, const CardLockWait& wait)
{
    // Wipes request.Pin on every return, after the batch has used it through the string_view
    // passed on.
    struct PinWipe {
        std::string& pin;
        ~PinWipe() { wipePin(pin); }
    } wipe{request.Pin};
    std::vector<Document> one;
    one.push_back(Document{std::move(request.ContentXmlBase64), std::move(request.ExistingSgnBase64)});
    std::vector<DocumentOutcome> outcomes =
        signDocuments(aggregator, request.SlotID, request.Pin, std::move(one), wait);
    // The batch had exactly one document, so front() exists and holds either its signature or the
    // reason it was not tried.
    return std::move(outcomes.front().signature);
}

} // namespace tarvikvx
