#pragma once

// The typed error of signature building. It travels as the payload of a platform::Error whose text
// is the Turkish message, so callers find it with platform::errors::as<cades::Error> anywhere in a
// chain and show Code and Message as they are.

#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tarvikvx::cades {

enum class ErrorCode {
    invalidExistingSgn, // "invalid_existing_sgn": the existing file cannot be read
    contentMismatch,    // "content_mismatch": an existing signer signed other content
};

struct Error {
    ErrorCode Code = ErrorCode::invalidExistingSgn;
    std::string Message; // Turkish, for the user
    std::string Detail;  // technical reason, for logs; may be empty
};

// The existing signature file cannot be read; `detail` says why.
platform::Error invalidExistingSgn(std::string_view detail);
platform::Error invalidExistingSgn(const platform::Error& cause);

// An existing signer's message digest is not the SHA-256 of the content.
platform::Error contentMismatch(std::string_view detail = {});

} // namespace tarvikvx::cades
