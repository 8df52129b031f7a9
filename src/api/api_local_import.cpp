/*
 * Carries a file from a local program to the web editor in two requests. LocalImportHandler checks
 * the deposit's headers and intent, then reads the whole body under the deposit limit. It stores
 * the body with its intent and processed name, and answers with the token the store returns.
 * LocalImportFileHandler takes the token from the path after the prefix and takes the entry from
 * the store. It then sends the bytes, with the intent and name in headers, in fixed-size slices.
 */
#include "api/api_local_import.hpp"

#include <algorithm>
#include <charconv>
#include <new>
#include <optional>

#include "platform/bytes.hpp"
#include "platform/codec/url.hpp"
#include "platform/http/response.hpp"
#include "platform/json/writer.hpp"
#include "smartlog/logger.hpp"

namespace tarvikvx {

namespace http = platform::http;
using handoff::kLocalImportMaxBytes;

namespace {

// Fetch paths start with this prefix, and the rest of the path is the percent-encoded token.
constexpr std::string_view kFilePrefix = "/api/local-import/";
// Pieces in which a deposit is sent back, so the answer never holds a second whole copy.
constexpr std::size_t kSendPiece = 64 * platform::KiB;

void writeError(http::ResponseWriter& w, const LocalImportCheck& c)
{
    http::writeErrorBody(w, c.status, {{"code", c.code}, {"message", c.message}});
}

// The declared body length, when there is a usable one.
std::optional<std::uint64_t> declaredLength(const http::Request& r)
{
    // Gives nothing for an absent, non-numeric or partly numeric value. For example, "123abc"
    // stops at 'a' and is refused, and a value beyond 64 bits fails as out of range.
    const std::string_view v = r.headers.get("Content-Length");
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc{} || end != v.data() + v.size())
        return std::nullopt;
    return n;
}

enum class BodyFault { none, tooLarge, unreadable };

// The whole body with the deposit limit in force. Storage for a declared length is taken once, so a
// 32 MiB deposit is never copied while it grows.
BodyFault readDeposit(http::Request& r, std::string& out)
{
    // Past this limit, read fails with errBodyTooLarge, which becomes tooLarge below.
    r.setBodyLimit(kLocalImportMaxBytes);
    if (const auto declared = declaredLength(r))
        out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*declared, kLocalImportMaxBytes)));
    char piece[64 * 1024];
    for (;;) {
        const platform::Result<std::size_t> n = r.read(piece);
        if (!n)
            return platform::errors::is(n.error(), http::errBodyTooLarge()) ? BodyFault::tooLarge
                                                                            : BodyFault::unreadable;
        // At end of body, a deposit of zero bytes counts as unreadable, not as an empty file.
        if (*n == 0)
            return out.empty() ? BodyFault::unreadable : BodyFault::none;
        out.append(piece, *n);
    }
}

} // namespace

LocalImportCheck checkLocalImportRequest(const http::Request& r)
{
    // A request carrying any Origin header is refused, so deposits come only from clients that
    // send none.
    if (!r.headers.get("Origin").empty())
        return {403, "forbidden", "Dosya yalnız bu bilgisayardan gönderilebilir."};
    // Exact comparison, so a parameter such as a charset after the type is refused.
    if (r.headers.get("Content-Type") != "application/octet-stream")
        return {415, "invalid_request", "Dosya application/octet-stream olarak gönderilmeli."};
    const std::optional<std::string> intent = platform::codec::queryFirst(r.query, "intent");
    if (!intent || !handoff::isLocalImportIntent(*intent))
        return {400, "invalid_request", "Geçersiz işlem."};
    return {};
}

http::Handler LocalImportHandler(std::shared_ptr<handoff::LocalImportStore> store)
{
    return [store = std::move(store)](http::ResponseWriter& w, http::Request& r) {
        if (const LocalImportCheck c = checkLocalImportRequest(r); c.status != 0)
            return writeError(w, c);

        handoff::LocalImport entry;
        BodyFault fault = BodyFault::none;
        // Reserving or growing the buffer may throw bad_alloc, which is answered as an unreadable
        // file instead of leaving the handler.
        try {
            fault = readDeposit(r, entry.data);
        } catch (const std::bad_alloc&) {
            fault = BodyFault::unreadable;
        }
        if (fault == BodyFault::tooLarge)
            return writeError(w, {413, "file_too_large", "Dosya 32 MB'tan büyük."});
        if (fault == BodyFault::unreadable)
            return writeError(w, {400, "invalid_request", "Dosya okunamadı."});

        // The intent was already checked present and known, so value_or only unwraps the optional.
        entry.intent = platform::codec::queryFirst(r.query, "intent").value_or("");
        entry.name = handoff::localImportName(platform::codec::queryFirst(r.query, "name").value_or(""));
        // If the store fails, its error is logged and the client gets a 500 with a general
        // message.
        const platform::Result<std::string> token = store->put(std::move(entry));
        if (!token) {
            smartlog::logger().Warning("http", "Dosya hazırlanamadı", token.error().text());
            return writeError(w, {500, "unknown", "Dosya hazırlanamadı."});
        }
        platform::json::JsonWriter j;
        j.beginObject().member("token", *token).endObject();
        http::writeJSON(w, 200, j.finish());
    };
}

http::Handler LocalImportFileHandler(std::shared_ptr<handoff::LocalImportStore> store)
{
    return [store = std::move(store)](http::ResponseWriter& w, http::Request& r) {
        // min keeps substr in range: a path no longer than the prefix yields an empty token. For
        // example, "/api/local-import/ab%20c" gives raw "ab%20c", and the decode gives "ab c".
        const std::string_view raw = std::string_view(r.path).substr(std::min(r.path.size(), kFilePrefix.size()));
        const std::optional<std::string> token = platform::codec::percentDecode(raw, false);
        std::optional<handoff::LocalImport> entry;
        // Undecodable and empty tokens skip the store and get the same 404 as unknown ones.
        if (token && !token->empty())
            entry = store->take(*token);
        if (!entry)
            return http::writePlainError(w, 404, "not found");

        http::Headers& h = w.header();
        h.set("Content-Type", "application/octet-stream");
        h.set("Cache-Control", "no-store");
        h.set("X-Tarvikvx-Intent", entry->intent);
        // The name is escaped as a path segment so that any character can travel in a header
        // value.
        h.set("X-Tarvikvx-File-Name", platform::codec::pathSegmentEscape(entry->name));
        // Without this CORS header, a cross-origin page script could not read the two custom
        // headers.
        h.set("Access-Control-Expose-Headers", "X-Tarvikvx-Intent, X-Tarvikvx-File-Name");
        // The full length is announced before the slices, so the client knows the size up front.
        h.set("Content-Length", std::to_string(entry->data.size()));
        w.writeHeader(200);
        const std::string_view data = entry->data;
        // A cancellation check comes before each slice. For example, a 150 KiB file goes out as
        // 64, 64 and 22 KiB.
        for (std::size_t at = 0; at < data.size(); at += kSendPiece) {
            if (r.cancellation().cancelled() || !w.write(data.substr(at, kSendPiece)))
                return; // the client went away; the token is spent either way
        }
    };
}

} // namespace tarvikvx
