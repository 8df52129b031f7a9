#include "api/api_logs.hpp"

#include <ctime>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/http/response.hpp"
#include "platform/json/writer.hpp"

namespace tarvikvx::smartlog {

std::string formatRFC3339Nano(std::chrono::system_clock::time_point t, long utcOffsetSeconds)
{
    using namespace std::chrono;
    const auto secs = floor<seconds>(t);
    const long long nanos = duration_cast<nanoseconds>(t - secs).count();
    const std::time_t shifted = system_clock::to_time_t(secs) + utcOffsetSeconds;
    std::tm tm{};
    gmtime_r(&shifted, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (nanos != 0) {
        std::string frac = fmt::format("{:09}", nanos);
        while (!frac.empty() && frac.back() == '0')
            frac.pop_back();
        out += '.';
        out += frac;
    }
    if (utcOffsetSeconds == 0) {
        out += 'Z';
    } else {
        const long abs = std::labs(utcOffsetSeconds);
        out += fmt::format("{}{:02}:{:02}", utcOffsetSeconds < 0 ? '-' : '+', abs / 3600, (abs / 60) % 60);
    }
    return out;
}

std::string formatRFC3339NanoLocal(std::chrono::system_clock::time_point t)
{
    const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm local{};
    localtime_r(&secs, &local);
    return formatRFC3339Nano(t, local.tm_gmtoff);
}

std::string entriesJSON(const std::vector<Entry>& entries)
{
    platform::json::JsonWriter j;
    j.beginArray();
    for (const Entry& e : entries) {
        j.beginObject();
        j.member("time", formatRFC3339NanoLocal(e.Time));
        j.member("level", e.Level);
        j.member("category", e.Category);
        j.member("userMessage", e.UserMessage);
        if (!e.Technical.empty())
            j.member("technical", e.Technical);
        j.endObject();
    }
    j.endArray();
    return j.finish();
}

platform::http::Handler LogsHandler(std::shared_ptr<RingBuffer> ring)
{
    return [ring = std::move(ring)](platform::http::ResponseWriter& w, platform::http::Request& r) {
        if (r.method != "GET") {
            platform::http::writeMethodNotAllowed(w);
            return;
        }
        const std::vector<Entry> entries = ring ? ring->Recent() : std::vector<Entry>{};
        platform::http::writeJSON(w, 200, entriesJSON(entries));
    };
}

} // namespace tarvikvx::smartlog
