#pragma once

// HTTP GET over libcurl for the updater: an overall time limit, a byte limit at which the body is
// cut without an error, TLS verification against the system's trust store, and redirects followed
// only to addresses the caller admits. Every hop's address is taken apart by libcurl's URL parser
// (http and https only, never with user information) and fetched as that parser wrote it back. The
// body goes to a sink piece by piece, so an installer is never held whole in memory. The helper's
// shutdown (platform::http::stopAllTransfers) ends a transfer like the stop token does.
//
//   HttpGetOptions o{.timeout = std::chrono::seconds(60), .maxBytes = 1 << 20};
//   std::string body;
//   Result<int> status = httpGet(url, o, [&](std::string_view p) { body += p; return platform::ok(); }, stop);

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tarvikvx::update {

// Receives the body of a 200 answer in order; an error stops the transfer and is returned.
using BodySink = std::function<platform::Status(std::string_view piece)>;

struct HttpGetOptions {
    std::chrono::milliseconds timeout{std::chrono::seconds(60)}; // the whole exchange, redirects included
    std::size_t maxBytes = 1 << 20;                              // the body is cut here, without an error
    int maxRedirects = 10;
    // Whether a redirect may go to this address; the default admits none.
    std::function<bool(std::string_view url)> redirectAllowed;
};

// The final status code. The sink sees the body only when that status is 200; a transport error,
// a refused or excessive redirect, the stop request and a sink error are errors.
platform::Result<int> httpGet(std::string_view url, const HttpGetOptions& options, const BodySink& sink,
                              std::stop_token stop = {});

} // namespace tarvikvx::update
