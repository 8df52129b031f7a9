#pragma once

// "/api/sign": one document signed with a slot's token, new or appended to its signature file.

#include <functional>
#include <memory>
#include <string>

#include "api/sign_recorder.hpp"
#include "card/reader_aggregator.hpp"
#include "card/sign_document.hpp"
#include "platform/error.hpp"
#include "platform/http/types.hpp"

namespace tarvikvx {

using Signer = std::function<platform::Result<SignResult>(SignRequest request, const CardLockWait& wait)>;

// {"certificateSerial", "certificateSubject", "sgnBase64"} in this order.
std::string signResultJSON(const SignResult& result);

platform::http::Handler SignHandler(Signer sign);
// Each signature, done or failed, is reported to `record`.
platform::http::Handler SignHandler(std::shared_ptr<ReaderAggregator> aggregator, SignRecorder record = {});

} // namespace tarvikvx
