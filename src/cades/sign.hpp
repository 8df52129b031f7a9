#pragma once

// Building the signature file of a document: a detached CMS SignedData over the content bytes with
// the CAdES signed attributes, and co-signing an existing file without touching the other signers.
//
// Errors: a cades::Error (found with platform::errors::as<cades::Error>) for an existing file that
// cannot be read or does not cover the content; otherwise a plain error with technical text. A
// failure of the signer comes back as "add signer: <signer's error>" with the signer's own error
// (a card error, say) kept in the chain.

#include <chrono>
#include <functional>
#include <span>
#include <vector>

#include "cades/certificate.hpp"
#include "cades/errors.hpp"
#include "cades/signer.hpp"
#include "platform/error.hpp"

namespace tarvikvx::cades {

using Bytes = std::vector<unsigned char>;

// The signing time's source; replaceable so that tests can sign at any date.
using Clock = std::function<std::chrono::system_clock::time_point()>;
Clock systemClock();

// A fresh single-signer file.
platform::Result<Bytes> SignCMS(std::span<const unsigned char> content, const Certificate& certificate, Signer& signer,
                                const Clock& clock = systemClock());

// `existing` with one more signer: the existing signers are first checked against the content, the
// new signer's earlier signatures and certificates are dropped, the rest is carried over byte for byte.
platform::Result<Bytes> AppendSignerCMS(std::span<const unsigned char> existing, std::span<const unsigned char> content,
                                        const Certificate& certificate, Signer& signer,
                                        const Clock& clock = systemClock());

// SignCMS when `existing` is empty, AppendSignerCMS otherwise.
platform::Result<Bytes> SignOrAppend(std::span<const unsigned char> existing, std::span<const unsigned char> content,
                                     const Certificate& certificate, Signer& signer,
                                     const Clock& clock = systemClock());

} // namespace tarvikvx::cades
