#pragma once

// A small HTTP/1.1 client over libcurl for the helper's outgoing requests: one request, an overall
// time limit, at most so many bytes of the answer read, server certificates checked against the
// system's trust store, no redirects followed, http and https only, never an address with user
// information. Every transfer ends (within about a second) once stopAllTransfers has been called.
//
//   http::ClientRequest req;
//   req.method = "POST";
//   req.url = "https://host/api";
//   req.headers = {{"Content-Type", "application/json"}};
//   req.body = payload;                       // referenced, not copied
//   req.timeout = std::chrono::seconds(10);
//   auto r = http::fetch(req);                // r->status, r->body (at most req.maxBodyBytes)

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

struct ClientRequest {
    std::string method = "GET"; // "GET" or "POST"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // The POST body. Only referenced: it must stay alive until fetch returns.
    std::string_view body;
    // The whole exchange: connecting, sending, the answer.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    // Bytes of the answer's body read at most; what lies beyond is not read (ClientResponse::truncated).
    std::size_t maxBodyBytes = 1 << 20;
    // Connect straight to the host, never through a proxy from the environment (loopback peers).
    bool direct = false;
    // When set, the body goes here piece by piece instead of into ClientResponse::body; an error
    // stops the transfer and is returned.
    std::function<Status(std::string_view piece)> sink;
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

// One request. An address refused, a transport failure (no connection, time limit, TLS) or a stop is
// the error "<Method> \"<url without user information and query>\": <reason>"; any HTTP status is a
// response.
Result<ClientResponse> fetch(const ClientRequest& request);

// fetch as a replaceable operation.
using FetchFn = std::function<Result<ClientResponse>(const ClientRequest&)>;

} // namespace tarvikvx::platform::http
