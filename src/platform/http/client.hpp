#pragma once

// The helper's one HTTP/1.1 client over libcurl (usage report, file hand-off, updater): one request,
// an overall time limit (redirects included), at most so many bytes of the answer read, server
// certificates checked against the system's trust store, http and https only, never an address with
// user information. Redirects are followed only when asked for, each hop taken apart and checked
// like the first address and admitted by the caller. Every transfer ends (within about a second)
// on its stop token or once stopAllTransfers has been called. libcurl is initialised once per
// process, on the first fetch.
//
//   http::ClientRequest req;
//   req.method = "POST";
//   req.url = "https://host/api";
//   req.headers = {{"Content-Type", "application/json"}};
//   req.body = payload;                       // referenced, not copied
//   req.timeout = std::chrono::seconds(10);
//   auto r = http::fetch(req);                // r->status, r->body (at most req.maxBodyBytes)
//
//   req.maxRedirects = 10;                    // follow, where admitted:
//   req.redirectAllowed = [](const http::Address& a) { return a.scheme == "https"; };

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/http/address.hpp"
#include "platform/http/types.hpp"

namespace tarvikvx::platform::http {

// What a request gets unless it says otherwise.
inline constexpr std::chrono::seconds kDefaultClientTimeout{30};
inline constexpr std::size_t kDefaultClientBodyLimit = std::size_t{1} << 20;

struct ClientRequest {
    std::string method = "GET"; // "GET" or "POST"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // The POST body. Only referenced: it must stay alive until fetch returns.
    std::string_view body;
    // The whole exchange: connecting, sending, the answer.
    std::chrono::milliseconds timeout{kDefaultClientTimeout};
    // Bytes of the answer's body read at most; what lies beyond is not read (ClientResponse::truncated).
    std::size_t maxBodyBytes = kDefaultClientBodyLimit;
    // Connect straight to the host, never through a proxy from the environment (loopback peers);
    // otherwise libcurl's proxy variables (https_proxy, no_proxy, ...) apply.
    bool direct = false;
    // When set, the body goes here piece by piece instead of into ClientResponse::body; an error
    // stops the transfer and is returned.
    std::function<Status(std::string_view piece)> sink;
    // Only a 200 answer's body reaches the body (or the sink); another status's body is read and
    // dropped, so that an error page never lands where a download goes.
    bool bodyOnlyOnOK = false;
    // Redirects (301, 302, 303, 307, 308 with a Location) followed at most; 0: a redirect is the
    // answer. A redirected POST continues as a GET after 301, 302 and 303. Going past the count, or to
    // an address that fails `allowed` or `redirectAllowed`, is an error. A followed hop's body is
    // dropped.
    int maxRedirects = 0;
    std::function<bool(const Address&)> redirectAllowed; // empty: no redirect is admitted
    // Sent as User-Agent when not empty.
    std::string userAgent;
    // Stops the transfer (within about a second) when stop is requested.
    std::stop_token stop;
    // Whether the parsed address may be fetched; empty: any http or https address.
    std::function<bool(const Address&)> allowed;
};

struct ClientResponse {
    int status = 0;
    Headers headers; // of the final answer
    std::string body;
    bool truncated = false; // the answer had more than maxBodyBytes; reading stopped there
};

// Marker of a transfer stopped through ClientRequest::stop or stopAllTransfers:
// errors::is(err, errClientStopped()).
const Error& errClientStopped();

// The process is shutting down: every transfer in progress ends within about a second and no new
// one starts. There is no way back; the helper's shutdown calls it once.
void stopAllTransfers() noexcept;
bool transfersStopped() noexcept;

// One request. An address refused, a redirect refused, a transport failure (no connection, time
// limit, TLS) or a stop is the error "<Method> \"<url without user information and query>\": <reason>";
// any other HTTP status is a response.
Result<ClientResponse> fetch(const ClientRequest& request);

// fetch as a replaceable operation.
using FetchFn = std::function<Result<ClientResponse>(const ClientRequest&)>;

} // namespace tarvikvx::platform::http
