/*
 * Validates an address text in cheap passes before libcurl's URL parser sees it: length, control
 * characters, emptiness and an "@" in the authority. The parser then runs, and its scheme, user
 * parts, host and port are checked. An accepted Address keeps the parser's rewritten form in url,
 * so later checks and the transfer see the same text. addressForLog does no parsing; it only trims
 * text so that query, fragment and user information stay out of log lines.
 */
#include "platform/http/address.hpp"

#include <charconv>
#include <memory>

#include <curl/curl.h>

namespace tarvikvx::platform::http {

namespace {

// These let unique_ptr release libcurl URL handles and strings with the library's own free
// functions.
struct UrlDeleter {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct TextDeleter {
    void operator()(char* p) const noexcept { curl_free(p); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using TextPtr = std::unique_ptr<char, TextDeleter>;

// A part of the parsed address; not present when the address has none (CURLUE_NO_*).
struct Part {
    bool present = false;
    std::string text;
};

// Any failure of curl_url_get, an absent part included, gives present = false with empty text. The
// library string is freed by TextPtr once it has been copied.
Part part(CURLU* url, CURLUPart which, unsigned flags = 0)
{
    char* raw = nullptr;
    if (curl_url_get(url, which, &raw, flags) != CURLUE_OK || raw == nullptr)
        return {};
    const TextPtr owned(raw);
    return {true, std::string(raw)};
}

// An "@" in the authority (the text after "//" up to the path): refused before the parser looks, so
// that an address passes only when neither this scan nor the parser finds user information.
bool authorityHasAt(std::string_view text)
{
    const std::size_t slashes = text.find("//");
    if (slashes == std::string_view::npos)
        return text.find('@') != std::string_view::npos;
    const std::string_view rest = text.substr(slashes + 2);
    // A backslash does not end it here, though some parsers read it as a slash: stricter either way.
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    return authority.find('@') != std::string_view::npos;
}

} // namespace

Result<Address> parseAddress(std::string_view text)
{
    if (text.size() > kMaxAddressBytes)
        return fail("address: longer than " + std::to_string(kMaxAddressBytes) + " bytes");
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes 0x00 to 0x20 (space included) and 0x7F are refused. Bytes above 0x7F pass on to
        // the parser.
        if (u <= 0x20 || u == 0x7F)
            return fail("address: control character or space");
    }
    if (text.empty())
        return fail("address: empty");
    if (authorityHasAt(text))
        return fail("address: user information is not allowed");

    const UrlPtr url(curl_url());
    if (!url)
        return fail("address: out of memory");
    // curl_url_set needs a NUL-terminated string, which a string_view does not promise.
    const std::string owned(text);
    if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0); rc != CURLUE_OK)
        return fail(std::string("address: ") + curl_url_strerror(rc));

    Address a;
    a.scheme = part(url.get(), CURLUPART_SCHEME).text;
    if (a.scheme != "http" && a.scheme != "https")
        return fail("address: only http and https are allowed");
    if (part(url.get(), CURLUPART_USER).present || part(url.get(), CURLUPART_PASSWORD).present ||
        part(url.get(), CURLUPART_OPTIONS).present)
        return fail("address: user information is not allowed");
    a.host = part(url.get(), CURLUPART_HOST).text;
    if (a.host.empty())
        return fail("address: no host");
    // CURLU_DEFAULT_PORT makes the parser supply 80 or 443 when no port is written, so an accepted
    // address always has a number here.
    const std::string port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).text;
    // from_chars must consume the whole text and give a value from 1 to 65535; a written port of 0
    // is refused.
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), a.port);
    if (ec != std::errc() || end != port.data() + port.size() || a.port <= 0 || a.port > kMaxPort)
        return fail("address: bad port");
    // Read back only after every check has passed, so the stored url is the rendering that was
    // validated.
    const Part whole = part(url.get(), CURLUPART_URL);
    if (!whole.present)
        return fail("address: cannot be written back");
    a.url = whole.text;
    return a;
}

bool isHTTPSOrLoopback(const Address& address) noexcept
{
    return address.scheme == "https" || (address.scheme == "http" && address.host == kLoopbackHost);
}

bool isLoopbackHTTP(const Address& address, int port) noexcept
{
    return address.scheme == "http" && address.host == kLoopbackHost && address.port == port;
}

std::string addressForLog(std::string_view text)
{
    text = text.substr(0, text.find_first_of("?#"));
    const std::size_t slashes = text.find("//");
    const std::size_t from = slashes == std::string_view::npos ? 0 : slashes + 2;
    const std::size_t authorityEnd = text.find_first_of('/', from);
    const std::size_t at = text.substr(0, authorityEnd).rfind('@');
    // An "@" found before "//" lies ahead of the authority and is left alone.
    if (at == std::string_view::npos || at < from)
        return std::string(text);
    return std::string(text.substr(0, from)) + std::string(text.substr(at + 1));
}

} // namespace tarvikvx::platform::http
