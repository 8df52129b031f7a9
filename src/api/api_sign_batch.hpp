#pragma once

// "/api/sign-batch": up to 50 documents signed with one login. The body is read token by token, each
// item checked as it arrives, and a document's content is base64-decoded only when it is signed.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "api/card_errors.hpp"
#include "api/sign_recorder.hpp"
#include "card/reader_aggregator.hpp"
#include "card/sign_document.hpp"
#include "platform/error.hpp"
#include "platform/http/types.hpp"
#include "platform/json/tokenizer.hpp"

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

// The items' answers, and the failure to reach the card that the usage report counts (none when the
// card was reached or never needed).
struct BatchOutcome {
    std::vector<BatchSignItemResult> results;
    std::optional<platform::Error> sessionError;
};

// The text of an item left unsigned because its client went away or ran out of time.
std::string_view cancelText(platform::http::CancelCause cause);

// The items' answers from the card's outcomes, item `i` named `ids[i]`; `cause` words the items left
// when the requester went away. Failures in the 5xx class leave their cause in the log.
BatchOutcome batchOutcome(std::vector<DocumentOutcome> outcomes, const std::vector<std::string>& ids,
                          platform::http::CancelCause cause);

// The whole batch through signDocuments (one session, one login), then the report to the usage
// report. A batch that cannot have the card by `lockUntil`, or whose client went away meanwhile,
// gives every item that error.
std::vector<BatchSignItemResult> SignBatch(ReaderAggregator& aggregator, const platform::http::Cancellation& cancel,
                                           platform::http::TimePoint lockUntil, std::vector<BatchSignItem> items,
                                           CK_SLOT_ID slotID, std::string_view pin, const SignRecorder& record = {});

// A PIN entry and up to kBatchMaxItems signatures outlast the server's general limits: a batch's
// connection may take the longer of the floor and the per-document time, plus the answer's reserve.
inline constexpr std::chrono::seconds kBatchDeadlineFloor{60};
inline constexpr std::chrono::seconds kBatchDeadlinePerDocument{5};
inline constexpr std::chrono::seconds kBatchAnswerReserve{15};

// now + max(kBatchDeadlineFloor, n x kBatchDeadlinePerDocument) + kBatchAnswerReserve
platform::http::TimePoint batchDeadline(std::size_t signableCount, platform::http::TimePoint now);

std::string batchResultsJSON(const std::vector<BatchSignItemResult>& results);

platform::http::Handler SignBatchHandler(BatchSigner signBatch);
// Each batch, with its attempts and successes, is reported to `record`.
platform::http::Handler SignBatchHandler(std::shared_ptr<ReaderAggregator> aggregator, SignRecorder record = {});

} // namespace tarvikvx
