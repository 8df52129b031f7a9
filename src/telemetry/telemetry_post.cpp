#include <fmt/format.h>

#include "core/version.hpp"
#include "platform/http/client.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvikvx {

namespace {

constexpr std::chrono::milliseconds kTimeout{15'000};
constexpr std::size_t kMaxAnswerBytes = 4096;

} // namespace

platform::Status postTelemetry(const std::string& address, const std::string& body)
{
    // The helper's one client: the address (possibly from the environment) is parsed and refused
    // with user information or another scheme than http or https, no redirect is followed, and the
    // helper's shutdown ends a report still on its way.
    platform::http::ClientRequest request;
    request.method = "POST";
    request.url = address;
    request.headers = {{"Content-Type", "application/json"},
                       {"User-Agent", fmt::format("TarviKvxHelper/{}", kVersion)}};
    request.body = body;
    request.timeout = kTimeout;
    // The answer is read no further; a longer one is cut there, which is not a failure of the report.
    request.maxBodyBytes = kMaxAnswerBytes;

    const platform::Result<platform::http::ClientResponse> answer = platform::http::fetch(request);
    if (!answer)
        return platform::fail(answer.error());
    if (answer->status < 200 || answer->status > 299)
        return platform::fail(fmt::format("telemetry status {}", answer->status));
    return platform::ok();
}

} // namespace tarvikvx
