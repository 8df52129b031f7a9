#pragma once

// "/api/sign-batch": up to 50 documents signed with one login. The body is read token by token, each
// item checked as it arrives, and a document's content is base64-decoded only when it is signed.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "api/card_errors.hpp"
#include "cades/certificate.hpp"
#include "cades/signer.hpp"
#include "platform/error.hpp"
#include "platform/http/types.hpp"
#include "platform/json/tokenizer.hpp"
#include "card/reader_aggregator.hpp"
#include "telemetry/telemetry_hooks.hpp"

namespace tarvikvx {

inline constexpr std::uint64_t kBatchBodyLimit = 512ull << 20;
inline constexpr std::size_t kBatchMaxItems = 50;
inline constexpr std::uint64_t kBatchMaxItemBase64 = 32ull << 20; // content plus existing file, base64 bytes

struct BatchSignItem {
    std::string ID;
    std::string ContentXmlBase64;
    std::string ExistingSgnBase64;
};

struct BatchSignItemResult {
    std::string ID;
    std::string SgnBase64;
    std::string CertificateSubject;
    std::string CertificateSerial;
    std::string Error;
};

struct DecodedBatch {
    std::vector<BatchSignItemResult> results;
    std::vector<BatchSignItem> signable;
    std::vector<std::size_t> signableIndexes;
    CK_SLOT_ID slotID = 0;
    std::string pin;
};

// Decoding errors are answered with their status, code and message (400 "invalid_request" or
// "too_many_items").
std::expected<DecodedBatch, RequestFailure> decodeBatchSignRequest(platform::json::ByteSource& body);

// `lockUntil`: how long the batch may wait for the card (TimePoint{}: no limit).
using BatchSigner = std::function<std::vector<BatchSignItemResult>(
    const platform::http::Cancellation& cancel, platform::http::TimePoint lockUntil, std::vector<BatchSignItem> items,
    CK_SLOT_ID slotID, std::string_view pin)>;

struct BatchOutcome {
    std::vector<BatchSignItemResult> results;
    std::optional<platform::Error> sessionError;
};

// The whole batch under the aggregator's lock with one session and one login. A batch that cannot
// have the card by `lockUntil`, or whose client went away meanwhile, gives every item that error.
BatchOutcome signBatch(ReaderAggregator& aggregator, const platform::http::Cancellation& cancel,
                       platform::http::TimePoint lockUntil, std::vector<BatchSignItem> items, CK_SLOT_ID slotID,
                       std::string_view pin);

// signBatch, then the report to the usage report.
std::vector<BatchSignItemResult> SignBatch(ReaderAggregator& aggregator, const platform::http::Cancellation& cancel,
                                           platform::http::TimePoint lockUntil, std::vector<BatchSignItem> items,
                                           CK_SLOT_ID slotID, std::string_view pin, const SignRecorder& record = {});

// Signs the items in order, checking for cancellation before each; an item's strings are released
// once it is signed.
void signBatchItems(const platform::http::Cancellation& cancel, const cades::Certificate& certificate,
                    cades::Signer& signer, std::vector<BatchSignItem>& items,
                    std::vector<BatchSignItemResult>& results);

BatchSignItemResult signOneItem(const cades::Certificate& certificate, cades::Signer& signer, std::string id,
                                std::string content, std::string existing);

// Gives the items from `from` on the cancellation text of `cause`.
void cancelRemaining(std::vector<BatchSignItemResult>& results, const std::vector<BatchSignItem>& items,
                     std::size_t from, platform::http::CancelCause cause);

// now + max(60 s, n x 5 s) + 15 s
platform::http::TimePoint batchDeadline(std::size_t signableCount, platform::http::TimePoint now);

std::string batchResultsJSON(const std::vector<BatchSignItemResult>& results);

platform::http::Handler SignBatchHandler(BatchSigner signBatch);
// Each batch, with its attempts and successes, is reported to `record`.
platform::http::Handler SignBatchHandler(std::shared_ptr<ReaderAggregator> aggregator, SignRecorder record = {});

} // namespace tarvikvx
