/*
 * Signs a batch of documents with one slot and one PIN. decodeBatchSignRequest streams the JSON
 * body, keeping slotId and pin and giving every element of items a result slot. Only items whose
 * content is present and within the size limit become signable, and signableIndexes remembers
 * their places. The handler widens the connection deadlines, hands the signable items to a
 * BatchSigner and wipes the PIN. It then puts each outcome back at its place and answers with all
 * results in request order. SignBatch turns items into documents, calls signDocuments, maps
 * outcomes through batchOutcome and reports counts to the recorder.
 */
#include "api/api_sign_batch.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "api/api_body.hpp"
#include "api/card_errors.hpp"
#include "api/card_wait.hpp"
#include "card/pkcs11_error.hpp"
#include "card/reader_aggregator.hpp"
#include "card/secret_pin.hpp"
#include "card/sign_document.hpp"
#include "platform/codec/base64.hpp"
#include "platform/http/response.hpp"
#include "platform/json/writer.hpp"
#include "smartlog/logger.hpp"

namespace tarvikvx {

using platform::http::CancelCause;
using platform::http::Cancellation;
using platform::http::Request;
using platform::http::ResponseWriter;
namespace json = platform::json;
using json::TokenKind;

namespace {

constexpr std::string_view kUnreadable = "İstek JSON çözümlenemedi.";

// Every malformed-body case gets this same 400 and message, whatever went wrong.
RequestFailure unreadable() { return {400, "invalid_request", std::string(kUnreadable), {}}; }

// Filled by readStringInto next to the capped texts. Their sum decides whether an item is too
// large.
struct ItemLengths {
    std::uint64_t content = 0;
    std::uint64_t existing = 0;
};

// One element of "items" whose first token is `first`. Null is an item without members. The two
// base64 texts keep at most the per-item limit: a longer one is refused anyway, and its bytes need
// not be held while the rest of the body is read.
platform::Status decodeItem(json::Tokenizer& tok, const json::Token& first, BatchSignItem& item, ItemLengths& lengths)
{
    if (first.kind == TokenKind::null)
        return platform::ok();
    if (first.kind != TokenKind::beginObject)
        return platform::fail(fmt::format("json: batch item is a {}", json::tokenKindName(first.kind)));
    for (;;) {
        const auto key = TRY(tok.next(kMaxMemberNameBytes));
        if (key.kind == TokenKind::endObject)
            return platform::ok();
        // Unknown members are skipped along with their whole value.
        if (json::keyMatches(key.text, "id"))
            TRY(json::readStringInto(tok, item.ID));
        else if (json::keyMatches(key.text, "contentXmlBase64"))
            TRY(json::readStringInto(tok, item.ContentXmlBase64, kBatchMaxItemBase64, &lengths.content));
        else if (json::keyMatches(key.text, "existingSgnBase64"))
            TRY(json::readStringInto(tok, item.ExistingSgnBase64, kBatchMaxItemBase64, &lengths.existing));
        else
            TRY(tok.skipValue());
    }
}

// The elements of one "items" list, appended to the batch.
std::expected<void, RequestFailure> decodeItems(json::Tokenizer& tok, DecodedBatch& batch)
{
    for (;;) {
        // Refused before anything of the next element is read, even a broken separator before it.
        if (batch.results.size() >= kBatchMaxItems) {
            const auto more = tok.more();
            if (!more)
                return std::unexpected(unreadable());
            if (*more)
                return std::unexpected(
                    RequestFailure{400,
                                   "too_many_items",
                                   fmt::format("Tek seferde en fazla {} belge imzalanabilir.", kBatchMaxItems),
                                   {}});
        }
        const auto first = tok.next(0);
        if (!first)
            return std::unexpected(unreadable());
        if (first->kind == TokenKind::endArray)
            return {};

        BatchSignItem item;
        ItemLengths lengths;
        if (!decodeItem(tok, *first, item, lengths))
            return std::unexpected(unreadable());

        BatchSignItemResult result;
        result.ID = item.ID;
        // Blank content fails only this item, which keeps its place in results with an error.
        if (isBlankText(item.ContentXmlBase64)) {
            result.Error = "contentXmlBase64 zorunludur.";
        } else if (lengths.content + lengths.existing <= kBatchMaxItemBase64) {
            // The limit covers both texts together: with limit L, content of L-10 characters plus
            // a 20-character existing file is refused, though each alone fits. The index stored is
            // the slot the result is about to take.
            batch.signableIndexes.push_back(batch.results.size());
            batch.signable.push_back(std::move(item));
        } else {
            result.Error = "Bu belge izin verilen en büyük boyutu aşıyor.";
        }
        // Every element, signable or not, gets a result, so results follow request order.
        batch.results.push_back(std::move(result));
    }
}

} // namespace

std::expected<DecodedBatch, RequestFailure> decodeBatchSignRequest(json::ByteSource& body)
{
    json::Tokenizer tok(body);
    DecodedBatch batch;
    // The body must open with an object; any other first token is unreadable.
    const auto open = tok.next(0);
    if (!open || open->kind != TokenKind::beginObject)
        return std::unexpected(unreadable());

    // Seeing items is not enough for the final check. An empty or null list leaves results empty
    // and ends in the same 400. A list of null elements passes, since each becomes an item with
    // the blank-content error.
    bool sawItems = false;
    for (;;) {
        const auto key = tok.next(kMaxMemberNameBytes);
        if (!key)
            return std::unexpected(unreadable());
        if (key->kind == TokenKind::endObject)
            break;
        // Several items keys append to the same batch.
        if (json::keyMatches(key->text, "items")) {
            sawItems = true;
            const auto list = tok.next(0);
            if (!list)
                return std::unexpected(unreadable());
            if (list->kind == TokenKind::null)
                continue;
            if (list->kind != TokenKind::beginArray)
                return std::unexpected(unreadable());
            if (auto s = decodeItems(tok, batch); !s)
                return std::unexpected(std::move(s.error()));
            continue;
        }
        platform::Status s;
        if (json::keyMatches(key->text, "slotId")) {
            // Read as 64 bits and narrowed to CK_SLOT_ID.
            std::uint64_t slot = batch.slotID;
            s = json::readUnsignedInto(tok, slot);
            batch.slotID = static_cast<CK_SLOT_ID>(slot);
        } else if (json::keyMatches(key->text, "pin")) {
            s = json::readStringInto(tok, batch.pin);
        } else {
            s = tok.skipValue();
        }
        if (!s)
            return std::unexpected(unreadable());
    }
    // What follows the object is not read.
    if (!sawItems || batch.results.empty())
        return std::unexpected(RequestFailure{400, "invalid_request", "En az bir belge gereklidir.", {}});
    return batch;
}

std::string_view cancelText(CancelCause cause)
{
    // Only a passed deadline gets the timeout text; any other cause reads as cancelled.
    return cause == CancelCause::deadlineExceeded ? "İstek zaman aşımına uğradı." : "İstek iptal edildi.";
}

namespace {

// The card's refusal of the PIN anywhere in the chain, whose own words tell how many tries are left.
const Pkcs11Error* pinRefusal(const platform::Error& error)
{
    const auto* pe = platform::errors::as<Pkcs11Error>(error);
    return pe && pe->Code == CardErrorCode::pinIncorrect ? pe : nullptr;
}

// A document tried and failed: its own error, read as a batch item's.
std::string itemFailureText(const platform::Error& error)
{
    // Each failed item is logged on its own under the item label, unlike the no-card failure,
    // which is logged once.
    const RequestFailure failure = cardFailure(error, CardRequest::batchItem);
    logCardFailure("/api/sign-batch item", failure, error);
    if (const auto* refusal = pinRefusal(error))
        return refusal->Message;
    return failure.message;
}

// A document left untried after the card refused the PIN: the refusal's words.
std::string refusalText(const platform::Error& error)
{
    const auto* refusal = pinRefusal(error);
    return refusal ? refusal->Message : error.text();
}

} // namespace

BatchOutcome batchOutcome(std::vector<DocumentOutcome> outcomes, const std::vector<std::string>& ids, CancelCause cause)
{
    BatchOutcome batch;
    batch.results.resize(outcomes.size());
    // The failure to reach the card is one for the whole batch: read as a request's (the PIN status is
    // not part of a batch answer) and logged once.
    std::optional<std::string> noCardText;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        BatchSignItemResult& result = batch.results[i];
        // Missing ids become empty; the outcomes alone decide how many results there are.
        result.ID = i < ids.size() ? ids[i] : std::string();
        auto& signature = outcomes[i].signature;
        switch (outcomes[i].notTried) {
        case NotTried::stopped:
            result.Error = cancelText(cause);
            break;
        case NotTried::noCard:
            // Only the first noCard outcome builds, logs and keeps the error, and later ones reuse
            // its text. Three untried documents give one log line and three identical errors.
            if (!noCardText) {
                const RequestFailure failure = cardFailure(signature.error(), CardRequest::sign);
                logCardFailure("/api/sign-batch", failure, signature.error());
                noCardText = failure.message;
                // This error is the one SignBatch hands to the recorder.
                batch.sessionError = signature.error();
            }
            result.Error = *noCardText;
            break;
        case NotTried::pinRefused:
            result.Error = refusalText(signature.error());
            break;
        case NotTried::no:
            if (!signature) {
                result.Error = itemFailureText(signature.error());
                break;
            }
            // Only a success fills the signature fields, which are moved out of an outcome that is
            // not read again.
            result.SgnBase64 = platform::codec::base64Encode(signature->SgnBytes);
            result.CertificateSubject = std::move(signature->CertificateSubject);
            result.CertificateSerial = std::move(signature->CertificateSerial);
            break;
        }
    }
    return batch;
}

std::vector<BatchSignItemResult> SignBatch(ReaderAggregator& aggregator, const Cancellation& cancel,
                                           platform::http::TimePoint lockUntil, std::vector<BatchSignItem> items,
                                           CK_SLOT_ID slotID, std::string_view pin, const SignRecorder& record)
{
    // Attempts count every item handed in, whether tried or not.
    const auto attempts = static_cast<int>(items.size());
    std::vector<std::string> ids;
    std::vector<Document> documents;
    ids.reserve(items.size());
    documents.reserve(items.size());
    for (BatchSignItem& item : items) {
        ids.push_back(std::move(item.ID));
        documents.push_back(Document{std::move(item.ContentXmlBase64), std::move(item.ExistingSgnBase64)});
    }
    items.clear();
    auto outcomes =
        signDocuments(aggregator, slotID, pin, std::move(documents), CardLockWait{lockUntil, cancel.token()});
    BatchOutcome batch = batchOutcome(std::move(outcomes), ids, cancel.cause());
    // Successes are the results with no error text.
    const auto successes = static_cast<int>(
        std::count_if(batch.results.begin(), batch.results.end(), [](const auto& r) { return r.Error.empty(); }));
    if (record)
        record(attempts, successes, batch.sessionError ? &*batch.sessionError : nullptr);
    return std::move(batch.results);
}

platform::http::TimePoint batchDeadline(std::size_t signableCount, platform::http::TimePoint now)
{
    // When the floor exceeds the per-document total, a small batch still gets the whole floor. The
    // answer reserve is added in both cases.
    const std::chrono::seconds perDocuments = kBatchDeadlinePerDocument * static_cast<long>(signableCount);
    return now + std::max(kBatchDeadlineFloor, perDocuments) + kBatchAnswerReserve;
}

std::string batchResultsJSON(const std::vector<BatchSignItemResult>& results)
{
    json::JsonWriter j;
    j.beginObject().key("results").beginArray();
    for (const auto& r : results) {
        // id is always written, even when empty. The rest appear only when not empty, so a failed
        // item shows id and error, and a success shows the three signature fields.
        j.beginObject().member("id", r.ID);
        if (!r.SgnBase64.empty())
            j.member("sgnBase64", r.SgnBase64);
        if (!r.CertificateSubject.empty())
            j.member("certificateSubject", r.CertificateSubject);
        if (!r.CertificateSerial.empty())
            j.member("certificateSerial", r.CertificateSerial);
        if (!r.Error.empty())
            j.member("error", r.Error);
        j.endObject();
    }
    j.endArray().endObject();
    return j.finish();
}

platform::http::Handler SignBatchHandler(BatchSigner signer)
{
    return [signer = std::move(signer)](ResponseWriter& w, Request& r) {
        // The limit is set before the source wraps the request, so the streaming decoder stops at
        // it.
        r.setBodyLimit(kBatchBodyLimit);
        RequestBodySource source(r);
        auto decoded = decodeBatchSignRequest(source);
        // A body read that timed out gets its own answer, though the decoder saw only a broken
        // body.
        if (!decoded && source.timedOut())
            return writeBodyTimeout(w);
        if (!decoded)
            return writeRequestFailure(w, decoded.error());
        DecodedBatch& batch = *decoded;

        // When no item is signable, the answer goes out without touching the card or the
        // deadlines.
        if (!batch.signable.empty()) {
            // The wait for the card is bounded by the general write limit, before it is widened for
            // the signatures: a batch that gets the card late still has the time meant for them.
            const platform::http::TimePoint lockUntil = cardLockWait(w, r).until;
            // A PIN entry and up to 50 signatures outlast the server's general limits.
            const auto deadline = batchDeadline(batch.signable.size(), platform::http::Clock::now());
            if (auto s = w.setReadDeadline(deadline); !s)
                smartlog::logger().Warning("http", "toplu imza okuma zaman aşımı ayarlanamadı", s.error().text());
            if (auto s = w.setWriteDeadline(deadline); !s)
                smartlog::logger().Warning("http", "toplu imza yazma zaman aşımı ayarlanamadı", s.error().text());

            auto outcomes = signer(r.cancellation(), lockUntil, std::move(batch.signable), batch.slotID, batch.pin);
            // Wiped as soon as the signer returns, before the answer is built.
            wipePin(batch.pin);
            // Each outcome goes back to its item's slot. Items 0 to 3 with item 1 blank give
            // indexes 0, 2 and 3, so outcome 1 fills result 2.
            for (std::size_t i = 0; i < outcomes.size() && i < batch.signableIndexes.size(); ++i)
                batch.results[batch.signableIndexes[i]] = std::move(outcomes[i]);
        }
        platform::http::writeJSON(w, 200, batchResultsJSON(batch.results));
    };
}

platform::http::Handler SignBatchHandler(std::shared_ptr<ReaderAggregator> aggregator, SignRecorder record)
{
    // Binds the aggregator and recorder, so that tests can pass a BatchSigner of their own.
    return SignBatchHandler([aggregator = std::move(aggregator), record = std::move(record)](
                                const Cancellation& cancel, platform::http::TimePoint lockUntil,
                                std::vector<BatchSignItem> items, CK_SLOT_ID slotID, std::string_view pin) {
        return SignBatch(*aggregator, cancel, lockUntil, std::move(items), slotID, pin, record);
    });
}

} // namespace tarvikvx
