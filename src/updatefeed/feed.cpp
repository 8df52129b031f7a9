/*
 * Turns signed manifest bytes into a checked Manifest. Verify decodes the hex public key and the
 * base64 signature and checks the Ed25519 signature over the bytes as received. Only then does it
 * parse the JSON with parseManifest and apply Manifest::validate. Parsing reads schema, version,
 * date, each artifact under its kind, and the optional release notes. validate enforces the schema
 * number and the version pattern, requires at least one artifact, and checks each artifact's URL
 * and digest. quoted renders outside text for error messages, keeping valid UTF-8 and escaping
 * everything else.
 */
#include "updatefeed/feed.hpp"

#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/codec/base64.hpp"
#include "platform/codec/hex.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/http/address.hpp"
#include "platform/json/lookup.hpp"

namespace tarvikvx::updatefeed {

namespace json = platform::json;
using platform::Error;
using platform::Result;
using platform::Status;

namespace {

// Only the six ASCII whitespace characters are trimmed, whatever the locale, so surrounding spaces
// or a trailing newline in the key or signature text do not break decoding.
std::string_view trimSpace(std::string_view s) noexcept
{
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && space(s.back()))
        s.remove_suffix(1);
    return s;
}

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

Status decodeArtifact(const nlohmann::json& value, std::string_view kind, Artifact& out)
{
    // Only objects and null get past this check. Any other JSON type stops the whole parse with
    // the artifact's kind named in the error.
    if (!value.is_object() && !value.is_null())
        return platform::fail(fmt::format("json: cannot decode {} into artifact \"{}\"", json::typeName(value), kind));
    return json::decodeObject(value, [&](const nlohmann::json& o) -> Status {
        TRY(json::getString(o, "url", out.URL));
        return json::getString(o, "sha256", out.Sha256);
    });
}

Status decodeReleases(const nlohmann::json& object, std::vector<ReleaseNote>& out)
{
    // A missing or null releases member leaves out empty, because release notes are optional.
    const nlohmann::json* list = json::findMember(object, "releases");
    if (list == nullptr || list->is_null())
        return platform::ok();
    if (!list->is_array())
        return platform::fail(
            fmt::format("json: cannot decode {} into field \"releases\" of type list", json::typeName(*list)));
    for (const nlohmann::json& element : *list) {
        ReleaseNote note;
        TRY(json::decodeObject(element, [&](const nlohmann::json& o) -> Status {
            TRY(json::getString(o, "version", note.Version));
            TRY(json::getString(o, "date", note.Date));
            const nlohmann::json* changes = json::findMember(o, "changes");
            if (changes == nullptr || changes->is_null())
                return platform::ok();
            if (!changes->is_array())
                return platform::fail(fmt::format("json: cannot decode {} into field \"changes\" of type list",
                                                  json::typeName(*changes)));
            // Changes are decoded in order, and TRY makes the first malformed one fail the whole
            // manifest parse.
            for (const nlohmann::json& c : *changes) {
                ReleaseChange change;
                TRY(json::decodeObject(c, [&](const nlohmann::json& co) -> Status {
                    TRY(json::getString(co, "type", change.Type));
                    return json::getString(co, "text", change.Text);
                }));
                note.Changes.push_back(std::move(change));
            }
            return platform::ok();
        }));
        out.push_back(std::move(note));
    }
    return platform::ok();
}

// The length of the valid UTF-8 sequence at the start of s, or 0.
std::size_t utf8SequenceLength(std::string_view s) noexcept
{
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    // Lead bytes 0xC0, 0xC1 and 0xF5 and above fall to the else branch because they can only begin
    // overlong or out-of-range sequences. That range check is why two-byte sequences need no
    // overlong test.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid, so quoted escapes its lead byte
    // alone.
    if (s.size() < n)
        return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    // Example: E0 80 80 decodes to 0, below 0x800, so it is overlong and rejected. ED A0 80
    // decodes to 0xD800, a surrogate. F4 90 80 80 decodes to 0x110000, above 0x10FFFF.
    const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

} // namespace

bool isManifestVersion(std::string_view v) noexcept
{
    int parts = 0;
    std::size_t i = 0;
    for (;;) {
        const std::size_t start = i;
        while (i < v.size() && isDigit(v[i]))
            ++i;
        if (i == start)
            return false;
        if (++parts > 3)
            return false;
        if (i == v.size())
            return true;
        if (v[i] != '.')
            return false;
        ++i;
    }
}

bool isSha256Hex(std::string_view v) noexcept
{
    if (v.size() != 64)
        return false;
    for (const char c : v) {
        // Upper-case hex digits are rejected, so "ABCD…" fails even though it is the same value.
        if (!isDigit(c) && !(c >= 'a' && c <= 'f'))
            return false;
    }
    return true;
}

bool isAllowedDownloadURL(std::string_view url) noexcept
{
    try {
        // Gives false for a parse failure, or for any address that isHTTPSOrLoopback refuses.
        const Result<platform::http::Address> address = platform::http::parseAddress(url);
        return address && platform::http::isHTTPSOrLoopback(*address);
    } catch (const std::exception&) {
        return false; // out of memory while parsing: refused like any address that cannot be read
    }
}

std::string quoted(std::string_view text)
{
    std::string out = "\"";
    while (!text.empty()) {
        const unsigned char c = static_cast<unsigned char>(text.front());
        std::size_t take = 1;
        // Each byte is handled on its own except a valid UTF-8 sequence, which is copied whole;
        // take records how many bytes were consumed.
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\a':
            out += "\\a";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\v':
            out += "\\v";
            break;
        default:
            // Example: 0x01 becomes \x01 and DEL becomes \x7f. A lone 0xFF, which starts no UTF-8
            // sequence, also becomes \xff.
            if (c < 0x20 || c == 0x7F) {
                out += fmt::format("\\x{:02x}", c);
            } else if (c < 0x80) {
                out += static_cast<char>(c);
            } else if (const std::size_t n = utf8SequenceLength(text); n > 0) {
                out.append(text.substr(0, n));
                take = n;
            } else {
                out += fmt::format("\\x{:02x}", c);
            }
        }
        text.remove_prefix(take);
    }
    out += '"';
    return out;
}

Status Manifest::validate() const
{
    // The checks run in this order and only the first failure is reported.
    if (Schema != 1)
        return platform::fail(fmt::format("desteklenmeyen manifest semasi: {}", Schema));
    if (!isManifestVersion(Version))
        return platform::fail("gecersiz surum: " + updatefeed::quoted(Version));
    if (Artifacts.empty())
        return platform::fail("manifest artifact icermiyor");
    // Artifacts is a std::map, so kinds are checked in byte-wise key order and the error names the
    // first bad kind in that order.
    for (const auto& [kind, artifact] : Artifacts) {
        if (!isAllowedDownloadURL(artifact.URL))
            return platform::fail(kind + " icin izin verilmeyen url");
        if (!isSha256Hex(artifact.Sha256))
            return platform::fail(kind + " icin gecersiz sha256");
    }
    return platform::ok();
}

Result<Manifest> parseManifest(std::string_view bytes)
{
    const nlohmann::json doc = TRY(json::parse(bytes));
    if (!doc.is_object())
        return platform::fail(fmt::format("json: cannot decode {} into a manifest", json::typeName(doc)));
    Manifest m;
    TRY(json::getInt(doc, "schema", m.Schema));
    TRY(json::getString(doc, "version", m.Version));
    TRY(json::getString(doc, "date", m.Date));
    const nlohmann::json* artifacts = json::findMember(doc, "artifacts");
    if (artifacts != nullptr && !artifacts->is_null()) {
        if (!artifacts->is_object())
            return platform::fail(fmt::format("json: cannot decode {} into field \"artifacts\" of type object",
                                              json::typeName(*artifacts)));
        for (const auto& [kind, value] : artifacts->items()) {
            Artifact a;
            TRY(decodeArtifact(value, kind, a));
            m.Artifacts[kind] = std::move(a);
        }
    }
    TRY(decodeReleases(doc, m.Releases));
    return m;
}

Result<Manifest> Verify(std::string_view manifestBytes, std::string_view signatureText, std::string_view publicKeyHex)
{
    // The key is checked before the signature is decoded, so a malformed key fails every manifest
    // with the same error.
    const Result<std::vector<unsigned char>> key = platform::codec::hexDecode(trimSpace(publicKeyHex));
    if (!key || key->size() != platform::crypto::kEd25519PublicKeySize)
        return platform::fail("gecersiz dogrulama anahtari");

    const Result<std::string> signature = platform::codec::base64Decode(trimSpace(signatureText));
    if (!signature)
        return platform::fail("imza cozumlenemedi");

    const auto asBytes = [](std::string_view s) {
        return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    };
    // The signature covers manifestBytes exactly as received, before any JSON parsing, so changing
    // even whitespace in the manifest invalidates it.
    if (!platform::crypto::ed25519Verify(*key, asBytes(*signature), asBytes(manifestBytes)))
        return platform::fail("manifest imzasi gecersiz");

    Result<Manifest> m = parseManifest(manifestBytes);
    if (!m)
        return platform::fail(Error::wrap("manifest json hatali", std::move(m.error())));
    TRY(m->validate());
    return m;
}

} // namespace tarvikvx::updatefeed
