/*
 * Runs an HTTP GET as a loop of single libcurl exchanges, one per redirect hop. libcurl's own
 * redirect following is off, so each new address is parsed and admitted here before it is fetched.
 * Each hop gets a fresh easy handle and a Transfer record, which the body and progress callbacks
 * share through their user pointer. On its first piece, the body callback decides once per hop
 * whether the status is 200, and only then feeds the caller's sink up to the byte limit. One
 * deadline, fixed at entry, bounds every hop; the stop token or the global transfer stop aborts
 * from the progress callback.
 */
#include "update/http_fetch.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/http/address.hpp"
#include "platform/http/client.hpp"

namespace tarvikvx::update {

using platform::Result;
using platform::Status;

namespace {

// libcurl's global setup runs once per process, even when several threads enter httpGet at the
// same time, and it is never undone here.
void globalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Frees a hop's easy handle when that hop's loop iteration ends, on every return path.
struct CurlDeleter {
    void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// What one exchange (one hop of a redirect chain) collects.
struct Transfer {
    CURL* curl = nullptr;
    const BodySink* sink = nullptr;
    std::size_t remaining = 0;    // body bytes the sink may still receive
    bool passing = false;         // status 200: the body goes to the sink
    bool decided = false;         // the status was looked at
    bool cut = false;             // stopped on purpose at the byte limit
    // A sink failure, kept so that httpGet returns it instead of libcurl's generic write error.
    std::optional<platform::Error> sinkError;
    std::stop_token stop;
};

// libcurl's write callback. Returning fewer bytes than offered (here 0) makes libcurl end the
// transfer with CURLE_WRITE_ERROR, which httpGet tells apart through sinkError and cut. Example
// with maxBytes 10 and two pieces of 6 bytes: the first passes whole and leaves remaining at 4;
// the second passes 4 bytes, so take < n, cut is set and the transfer stops.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // The status code is known once body bytes arrive, so it is read on the first piece only and
    // kept for the rest of the hop.
    if (!t.decided) {
        long code = 0;
        curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
        t.passing = code == 200;
        t.decided = true;
    }
    if (!t.passing)
        return n; // a redirect's or an error page's body is read and dropped
    const std::size_t take = n < t.remaining ? n : t.remaining;
    if (take > 0) {
        if (Status s = (*t.sink)(std::string_view(data, take)); !s) {
            t.sinkError = std::move(s.error());
            return 0;
        }
        t.remaining -= take;
    }
    // When the limit is met exactly (take == n, remaining now 0), this call still succeeds; the
    // next piece then has take 0 < n and is cut there. With maxBytes 0, the first non-empty piece
    // is cut at once.
    if (take < n || t.remaining == 0) {
        // Nothing more is wanted: ending the transfer here is the cut, not a failure.
        if (take < n) {
            t.cut = true;
            return 0;
        }
    }
    return n;
}

// libcurl calls this regularly while the transfer runs, because NOPROGRESS is set to 0. A non-zero
// return aborts the transfer with CURLE_ABORTED_BY_CALLBACK.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto& t = *static_cast<Transfer*>(user);
    return t.stop.stop_requested() || platform::http::transfersStopped() ? 1 : 0;
}

} // namespace

// Each iteration is one hop: check for a stop, parse the address, take what remains of the shared
// deadline, fetch, then either return the status or move on to the redirect target.
Result<int> httpGet(std::string_view url, const HttpGetOptions& options, const BodySink& sink, std::stop_token stop)
{
    globalInit();
    // The deadline is fixed once, so all redirects share it: with a 60 s timeout and a first hop
    // that took 45 s, the second hop is given about 15000 ms.
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    std::string current(url);
    for (int hop = 0;; ++hop) {
        const std::string shown = platform::http::addressForLog(current);
        if (stop.stop_requested() || platform::http::transfersStopped())
            return platform::fail("get " + shown + ": stopped");
        const Result<platform::http::Address> address = platform::http::parseAddress(current);
        if (!address)
            return platform::fail(fmt::format("get {}: {}", shown, address.error().text()));
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return platform::fail("get " + shown + ": time limit reached");

        CurlPtr curl(curl_easy_init());
        if (!curl)
            return platform::fail("get " + shown + ": cannot create a transfer");
        Transfer t;
        t.curl = curl.get();
        t.sink = &sink;
        t.remaining = options.maxBytes;
        t.stop = stop;
        // On failure libcurl writes a readable message here; when not empty, it is used instead of
        // the generic text for the code.
        char errbuf[CURL_ERROR_SIZE] = {};
        CURL* c = curl.get();
        // The parser's own rendering of what was checked, so the transfer cannot read it differently.
        curl_easy_setopt(c, CURLOPT_URL, address->url.c_str());
        // Turns off signals for name-lookup timeouts, which matters when transfers run on threads
        // other than the main one.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L); // every hop is checked here
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        // Both limits take the time that is left, so neither connecting nor the whole hop can run
        // past the deadline.
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(c, CURLOPT_USERAGENT, "TarviKvxHelper");
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

        const CURLcode rc = curl_easy_perform(c);
        // Checked first, because a sink failure also shows up as CURLE_WRITE_ERROR, and the sink's
        // own error says more.
        if (t.sinkError)
            return std::unexpected(std::move(*t.sinkError));
        if (rc == CURLE_ABORTED_BY_CALLBACK)
            return platform::fail("get " + shown + ": stopped");
        // A write error caused only by the byte limit counts as success, and that hop's status
        // code is returned below.
        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.cut))
            return platform::fail(fmt::format("get {}: {}", shown, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));

        long code = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
        // Only these codes are followed. Any other status, or a redirect without a target, is
        // returned as the final status; its body was already dropped unless the status was 200.
        const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
        const char* location = nullptr;
        // libcurl resolves the Location header against the current address, so a relative target
        // arrives here as an absolute one.
        if (redirect)
            curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
        if (!redirect || location == nullptr || *location == '\0')
            return static_cast<int>(code);

        // hop counts the redirects already followed. With maxRedirects 10, redirects at hops 0 to
        // 9 are followed and one at hop 10 fails; with 0, the first redirect fails. The message
        // names the starting address, not the current one.
        if (hop >= options.maxRedirects)
            return platform::fail(fmt::format("get {}: stopped after {} redirects", platform::http::addressForLog(url),
                                              options.maxRedirects));
        // An unset predicate refuses every redirect.
        if (!options.redirectAllowed || !options.redirectAllowed(location))
            return platform::fail(
                fmt::format("get {}: redirect to {} refused", shown, platform::http::addressForLog(location)));
        // Copied before the handle is freed at the end of this iteration, because the location
        // text belongs to that handle.
        current = location;
    }
}

} // namespace tarvikvx::update
