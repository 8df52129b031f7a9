#pragma once

// Addresses the helper fetches from or lets through, taken apart by libcurl's URL parser: the parser
// the transfer itself uses, so that what a check looked at is what is fetched. A check by text
// prefix is fooled by "http://127.0.0.1:x@other-host/" (user information followed by another host);
// comparing parsed parts is not.
//
//   Result<Address> a = parseAddress(url);    // http or https, no user information
//   if (a && isLoopbackHTTP(*a, port)) fetch a->url ...

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/bytes.hpp"
#include "platform/error.hpp"

namespace tarvikvx::platform::http {

// The loopback address plain HTTP may go to.
inline constexpr std::string_view kLoopbackHost = "127.0.0.1";
// The largest TCP port number.
inline constexpr int kMaxPort = 65535;
// Longer addresses are refused: the helper's own are a few hundred bytes.
inline constexpr std::size_t kMaxAddressBytes = 64 * KiB;

struct Address {
    std::string scheme; // "http" or "https"
    std::string host;   // as the parser gives it (an IPv4 address in dotted decimal)
    int port = 0;       // the one written, else the scheme's default
    std::string url;    // the whole address as the parser writes it back: what a transfer uses
};

// An absolute http or https address with a host and without user information (no user name,
// password or login options, not even empty ones). Control characters, spaces and addresses longer
// than kMaxAddressBytes are refused.
Result<Address> parseAddress(std::string_view text);

// https to any host, or plain http to 127.0.0.1 on any port.
bool isHTTPSOrLoopback(const Address& address) noexcept;

// Plain http to 127.0.0.1 on exactly this port.
bool isLoopbackHTTP(const Address& address, int port) noexcept;

// The address for an error text or a log line: without user information, query and fragment.
std::string addressForLog(std::string_view text);

} // namespace tarvikvx::platform::http
