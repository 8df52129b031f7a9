#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/version.hpp"
#include "telemetry/telemetry.hpp"

namespace tarvikvx {

namespace {

constexpr long kTimeoutMs = 15'000;
constexpr std::size_t kMaxAnswerBytes = 4096;

struct CurlFree {
    void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

struct AnswerBudget {
    std::size_t read = 0;
    bool exceeded = false;
};

// Discards the answer; past the budget the transfer is cut off, which is not a failure of the report.
std::size_t discardAnswer(char*, std::size_t size, std::size_t count, void* user)
{
    auto* budget = static_cast<AnswerBudget*>(user);
    const std::size_t n = size * count;
    if (budget->read + n > kMaxAnswerBytes) {
        budget->exceeded = true;
        return 0;
    }
    budget->read += n;
    return n;
}

} // namespace

platform::Status postTelemetry(const std::string& address, const std::string& body)
{
    static std::once_flag globalInit;
    std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    const std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl)
        return platform::fail("telemetry: curl_easy_init failed");
    std::unique_ptr<curl_slist, CurlFree> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    const std::string agent = fmt::format("TarviKvxHelper/{}", kVersion);
    AnswerBudget budget;
    char errbuf[CURL_ERROR_SIZE] = {};

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, address.c_str());
    // The address may come from the environment; only web protocols make sense for a report.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTimeoutMs);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardAnswer);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &budget);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && budget.exceeded))
        return platform::fail(fmt::format("post telemetry: {}", errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
        return platform::fail(fmt::format("telemetry status {}", status));
    return platform::ok();
}

} // namespace tarvikvx
