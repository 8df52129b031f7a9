/*
 * Runs one HTTP request as a chain of single libcurl exchanges, one per redirect hop, with
 * libcurl's own redirect following switched off. fetch parses and admits each address, works out
 * the time left until one overall deadline and calls exchange. exchange builds a fresh easy handle
 * and shares one Transfer with the body, header and progress callbacks. onBody decides once per
 * hop whether the body is kept and enforces maxBodyBytes, and onProgress aborts on a stop. A
 * process-wide flag set by stopAllTransfers is read by every running transfer and on each turn of
 * fetch's loop.
 */
#include "platform/http/client.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>

namespace tarvikvx::platform::http {

namespace {

struct EasyDeleter {
    void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using ListPtr = std::unique_ptr<curl_slist, ListDeleter>;

// libcurl's global state is set up once per process, before the first transfer of any caller;
// the function-local static makes the first call thread-safe.
bool globalInit()
{
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ok;
}

bool isRedirectStatus(long status) noexcept
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "Post" as Go's client names the method in its errors.
std::string methodWord(std::string_view method)
{
    // Keeps the first character and lowercases ASCII capitals after it: "POST" becomes "Post" and
    // "GET" becomes "Get".
    std::string out(method);
    for (std::size_t i = 1; i < out.size(); ++i)
        out[i] = static_cast<char>(out[i] >= 'A' && out[i] <= 'Z' ? out[i] - 'A' + 'a' : out[i]);
    return out;
}

std::atomic<bool>& allStopped()
{
    // A function-local static, so the flag exists before its first use, whatever the order of
    // static initialisation.
    static std::atomic<bool> stopped{false};
    return stopped;
}

// What one exchange (one hop of a redirect chain) collects.
struct Transfer {
    const ClientRequest* request = nullptr;
    ClientResponse* response = nullptr;
    CURL* curl = nullptr;
    bool decided = false; // the status was looked at on the first piece of the body
    bool passing = true;  // the body is wanted (not a followed hop's, not a refused status's)
    // Body bytes passed on so far, counted against maxBodyBytes whether they went to the sink or
    // to the body string.
    std::size_t kept = 0;
    // The sink's error is kept here because the callback can only return a byte count; exchange
    // returns it in place of libcurl's write error.
    std::optional<Error> sinkError;
};

void decide(Transfer& t)
{
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    // Runs on the first body piece, once the status line is in. A redirect status counts as
    // followed only when redirects are enabled, so with maxRedirects 0 a 302's body is kept.
    const bool followed = t.request->maxRedirects > 0 && isRedirectStatus(status);
    t.passing = !followed && (!t.request->bodyOnlyOnOK || status == 200);
    t.decided = true;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (!t->decided)
        decide(*t);
    if (!t->passing)
        return n; // read and dropped
    // Cannot wrap: kept never exceeds maxBodyBytes, because take is at most room.
    const std::size_t room = t->request->maxBodyBytes - t->kept;
    const std::size_t take = std::min(n, room);
    if (take > 0) {
        const std::string_view piece(data, take);
        if (t->request->sink) {
            if (Status s = t->request->sink(piece); !s) {
                t->sinkError = std::move(s.error());
                return 0;
            }
        } else {
            t->response->body.append(piece);
        }
        t->kept += take;
    }
    // Returning less than n makes libcurl end with CURLE_WRITE_ERROR, and truncated tells exchange
    // that the limit was the cause. With a limit of 10, 4 bytes kept and a piece of 8, 6 bytes are
    // taken and the transfer stops.
    if (take < n) {
        t->response->truncated = true;
        return 0; // stops the transfer; not a failure (see fetch)
    }
    return n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    // Each call brings one header line with its CRLF. The blank line that ends the header trims to
    // empty and is skipped by the colon check below.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new answer (after "100 Continue" or an interim one): only the last one's fields count.
        t->response->headers = Headers{};
        return n;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    t->response->headers.add(line.substr(0, colon), value);
    return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto* t = static_cast<Transfer*>(user);
    // Returning non-zero makes curl_easy_perform end with CURLE_ABORTED_BY_CALLBACK. libcurl calls
    // this even while no data moves, which bounds how late a stop is noticed.
    return t->request->stop.stop_requested() || transfersStopped() ? 1 : 0;
}

} // namespace

void stopAllTransfers() noexcept { allStopped().store(true); }

bool transfersStopped() noexcept { return allStopped().load(); }

const Error& errClientStopped()
{
    static const Error marker("request stopped");
    return marker;
}

namespace {

// left is what remains of the overall deadline when the hop starts; post is whether this hop sends
// the body as a POST.
struct Hop {
    const Address* address = nullptr;
    bool post = false;
    std::chrono::milliseconds left{};
};

// One exchange. The response's status and headers are those of this hop; the location of a
// redirect comes back in `location` (empty when there is none).
Result<ClientResponse> exchange(const ClientRequest& request, const Hop& hop, std::string& location,
                                const std::function<Error(std::string_view)>& failure, const std::string& context)
{
    const EasyPtr curl(curl_easy_init());
    if (!curl)
        return fail(failure("libcurl could not be initialised"));
    CURL* c = curl.get();

    ClientResponse response;
    Transfer transfer{&request, &response, c};
    // libcurl writes a detailed message here on failure. As a local, it outlives curl_easy_perform
    // as required.
    char errorText[CURL_ERROR_SIZE] = {};

    ListPtr headers;
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        // When append returns null, the old list is still in headers and is freed on return. On
        // success the head moves to the pointer without being freed.
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown == nullptr)
            return fail(failure("out of memory"));
        (void)headers.release(); // now owned by `grown`, the list's new head
        headers.reset(grown);
    }

    // At least 1 ms, because 0 means no limit to libcurl. The first hop is not checked for time in
    // fetch, so it can arrive here with nothing left.
    const long limitMs = static_cast<long>(std::max<std::int64_t>(1, hop.left.count()));
    // The parser's own rendering of what was checked, so the transfer cannot read it differently.
    curl_easy_setopt(c, CURLOPT_URL, hop.address->url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    // Keeps libcurl from using signals for its timeouts, which a program with other threads needs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L); // every hop is checked in fetch
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limitMs);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limitMs);
    if (!request.userAgent.empty())
        curl_easy_setopt(c, CURLOPT_USERAGENT, request.userAgent.c_str());
    if (request.direct)
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    if (headers)
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (hop.post) {
        // An empty string_view may carry a null data pointer, so a static empty string stands in
        // for it.
        static const char empty[] = "";
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.empty() ? empty : request.body.data());
        // The explicit size keeps libcurl from measuring the body with strlen, so bytes after a
        // zero byte are sent too.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode rc = curl_easy_perform(c);
    // Checked before the return code: a sink error also ends in CURLE_WRITE_ERROR, but it must
    // come back as the sink's own error.
    if (transfer.sinkError)
        return fail(Error::wrap(context, std::move(*transfer.sinkError)));
    // A write error with truncated set came from onBody reaching maxBodyBytes, so the partial
    // response is returned as a success.
    const bool stoppedAtLimit = rc == CURLE_WRITE_ERROR && response.truncated;
    if (rc == CURLE_ABORTED_BY_CALLBACK)
        return fail(Error::wrap(context, errClientStopped()));
    if (rc != CURLE_OK && !stoppedAtLimit)
        return fail(
            failure(errorText[0] != '\0' ? std::string_view(errorText) : std::string_view(curl_easy_strerror(rc))));

    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    location.clear();
    // REDIRECT_URL gives the Location resolved against this hop's address, so a relative location
    // comes back absolute and is parsed like any address.
    if (isRedirectStatus(status)) {
        const char* next = nullptr;
        if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next != nullptr)
            location = next;
    }
    return response;
}

} // namespace

Result<ClientResponse> fetch(const ClientRequest& request)
{
    // The query may carry user data (file names); error texts end up in logs.
    const std::string context = fmt::format("{} \"{}\"", methodWord(request.method), addressForLog(request.url));
    const std::function<Error(std::string_view)> failure = [&](std::string_view reason) {
        return Error(context + ": " + std::string(reason));
    };

    if (request.method != "GET" && request.method != "POST")
        return fail(failure("unsupported method"));
    if (!globalInit())
        return fail(failure("libcurl could not be initialised"));

    // One deadline covers the whole chain; each hop gets only what is left of it.
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    bool post = request.method == "POST";
    std::string current = request.url;
    // redirects counts the hops already followed; hop 0 is the address that was requested.
    for (int redirects = 0;; ++redirects) {
        if (request.stop.stop_requested() || transfersStopped())
            return fail(Error::wrap(context, errClientStopped()));
        Result<Address> address = parseAddress(current);
        if (!address && redirects > 0)
            return fail(Error::wrap(context + ": redirect to " + addressForLog(current) + " refused",
                                    std::move(address.error())));
        if (!address)
            return fail(Error::wrap(context, std::move(address.error())));
        // allowed applies to every hop and redirectAllowed only to later ones, so a redirect
        // target must pass both.
        if (request.allowed && !request.allowed(*address))
            return fail(
                failure(redirects == 0 ? "address not allowed" : "redirect to " + addressForLog(current) + " refused"));
        if (redirects > 0 && (!request.redirectAllowed || !request.redirectAllowed(*address)))
            return fail(failure("redirect to " + addressForLog(current) + " refused"));
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Only later hops are refused for lack of time; the first hop always runs, with at least 1
        // ms.
        if (redirects > 0 && left.count() <= 0)
            return fail(failure("time limit reached"));

        std::string location;
        ClientResponse response = TRY(exchange(request, Hop{&*address, post, left}, location, failure, context));
        // With redirects off, or without a Location, this hop's response is the answer, a 3xx
        // status included.
        if (request.maxRedirects <= 0 || location.empty())
            return response;
        // With maxRedirects 2, hops 0, 1 and 2 run, and a Location on hop 2 fails here with
        // redirects = 2.
        if (redirects >= request.maxRedirects)
            return fail(failure(fmt::format("stopped after {} redirects", request.maxRedirects)));
        // 307 and 308 keep the method and send the same body to the next hop.
        if (response.status == 301 || response.status == 302 || response.status == 303)
            post = false; // as browsers and Go's client do
        current = std::move(location);
    }
}

} // namespace tarvikvx::platform::http
