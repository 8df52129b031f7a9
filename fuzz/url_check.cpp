// The address checks of everything the helper fetches or lets through: the parse itself, the rule
// for update downloads and redirects (https anywhere, plain http only to 127.0.0.1), the rule for
// the shell hand-off (http to 127.0.0.1 on one port), the manifest's address rule, and the form an
// address takes in a log line. The harness checks what the rules promise: an address that passes
// has no user information, its parts are what the rule names, and the text a transfer would use
// parses back to the same parts.
//
// Input: one byte choosing the address's size (as given, or grown to exactly the address limit of
// 64 KiB, one byte over it, or 1 MiB, the manifest's limit), the address up to the first line feed,
// then the filler the address is grown with.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/address.hpp"
#include "updatefeed/feed.hpp"

namespace {

namespace http = tarvikvx::platform::http;
namespace updatefeed = tarvikvx::updatefeed;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

std::string grown(std::string_view start, std::string_view filler, std::size_t size)
{
    if (filler.empty())
        filler = "a";
    std::string out(start.substr(0, size));
    out.reserve(size);
    while (out.size() + filler.size() <= size)
        out.append(filler);
    out.append(filler.substr(0, size - out.size()));
    return out;
}

// The authority (between "//" and the path) of an address as written back by the parser.
std::string_view authorityOf(std::string_view url)
{
    const std::size_t slashes = url.find("//");
    if (slashes == std::string_view::npos)
        return {};
    const std::string_view rest = url.substr(slashes + 2);
    return rest.substr(0, rest.find_first_of("/?#"));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::size_t mode = data[0] % 4;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t eol = rest.find('\n');
    const std::string_view start = rest.substr(0, eol);
    const std::string_view filler = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    constexpr std::size_t kLimit = http::kMaxAddressBytes;
    const std::size_t sizes[] = {start.size(), kLimit, kLimit + 1, 1024 * 1024};
    const std::string text = mode == 0 ? std::string(start) : grown(start, filler, sizes[mode]);

    const tarvikvx::platform::Result<http::Address> address = http::parseAddress(text);
    const bool allowed = updatefeed::isAllowedDownloadURL(text);

    // The manifest's artifact rule is the same check.
    updatefeed::Manifest manifest;
    manifest.Schema = 1;
    manifest.Version = "1.0.7";
    manifest.Artifacts["linux-amd64-deb"] = {text, std::string(64, '0')};
    check(manifest.validate().has_value() == allowed);

    // Never leaks user information into a log line.
    check(authorityOf(http::addressForLog(text)).find('@') == std::string_view::npos);

    if (!address) {
        check(!allowed);
        return 0;
    }
    check(text.size() <= kLimit);
    check(address->scheme == "http" || address->scheme == "https");
    check(!address->host.empty());
    check(address->port > 0 && address->port <= 65535);
    check(authorityOf(text).find('@') == std::string_view::npos);
    check(authorityOf(address->url).find('@') == std::string_view::npos);
    check(allowed == (address->scheme == "https" || address->host == http::kLoopbackHost));
    if (allowed && address->scheme == "http")
        check(address->host == "127.0.0.1");
    check(http::isLoopbackHTTP(*address, address->port) == (address->scheme == "http" && address->host == "127.0.0.1"));
    const int otherPort = address->port == 1 ? 2 : 1;
    check(!http::isLoopbackHTTP(*address, otherPort));

    // What a transfer uses parses to the same address: the check and the fetch cannot disagree.
    if (address->url.size() <= kLimit) {
        const tarvikvx::platform::Result<http::Address> again = http::parseAddress(address->url);
        check(again.has_value());
        check(again->scheme == address->scheme && again->host == address->host && again->port == address->port);
        check(again->url == address->url);
        check(updatefeed::isAllowedDownloadURL(address->url) == allowed);
    }
    return 0;
}
