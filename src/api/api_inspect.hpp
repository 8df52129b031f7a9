#pragma once

// "/api/inspect-signature": the web editor posts a document's content and its signature file as
// multipart file parts and gets back the valid signers and the number of invalid ones.

#include <string>
#include <vector>

#include "cmsverify/cmsverify.hpp"
#include "platform/http/types.hpp"

namespace tarvikvx {

// File data kept in memory per request; the rest of an upload waits in temporary files.
inline constexpr std::size_t kInspectMemoryBudget = 32u << 20;

// {"signatures":[...valid signers in file order...],"invalidCount":n} followed by a line feed.
std::string inspectResponseJSON(const std::vector<cmsverify::SignerInfo>& signers);

// The handler over the built-in trust pools; tests pass pools of their own.
platform::http::Handler InspectSignatureHandler(cmsverify::Options options = {});

} // namespace tarvikvx
