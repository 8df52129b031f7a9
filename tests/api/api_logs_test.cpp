/*
 * Tests LogsHandler, which answers GET /api/logs with a ring buffer's entries as a JSON array.
 * Also tests Entry::FormatForFile, which renders one entry as a log file line. Fixed timestamps
 * make the expected text exact.
 */
#include "api/api_logs.hpp"

#include <string>

#include <gtest/gtest.h>

#include "platform/time_format.hpp"
#include "support/http_recorder.hpp"
#include "support/json_text.hpp"

namespace tarvikvx::smartlog {
namespace {

using namespace std::chrono;
using platform::http::Request;
using platform::http::ResponseRecorder;

// A fixed instant, 2024-03-01 08:15:30 UTC, plus the given nanoseconds.
system_clock::time_point at(long long nanosAfterSecond)
{
    return sys_days{year{2024} / 3 / 1} + hours{8} + minutes{15} + seconds{30} + nanoseconds{nanosAfterSecond};
}

std::string get(const std::shared_ptr<RingBuffer>& ring, const std::string& method = "GET", int* status = nullptr)
{
    ResponseRecorder rec;
    Request req = Request::fromString(method, "/api/logs", {}, "");
    LogsHandler(ring)(rec, req);
    if (status != nullptr)
        *status = rec.status();
    // The content type is only checked on 200 answers.
    if (rec.status() == 200)
        EXPECT_EQ(rec.headers().get("Content-Type"), "application/json");
    return rec.body();
}

TEST(LogsHandler, EmptyRingAndNoRingGiveAnEmptyArray)
{
    // Both an empty ring and a null ring give an empty array.
    EXPECT_EQ(get(NewRingBuffer(200)), "[]\n");
    EXPECT_EQ(get(nullptr), "[]\n");
}

TEST(LogsHandler, KeepsTheLast200OldestFirst)
{
    // Capacity is 200. For 201 entries want is 200 and first is 2, so the oldest entry is dropped
    // and the rest stay oldest first.
    for (const int made : {3, 200, 201}) {
        auto ring = NewRingBuffer(200);
        SmartLogger logger(ring, nullptr, nullptr);
        for (int i = 1; i <= made; ++i)
            logger.Info("general", "m" + std::to_string(i), i % 2 == 0 ? "" : "n=" + std::to_string(i));
        const nlohmann::json doc = testsupport::parseJson(get(ring));
        ASSERT_TRUE(doc.is_array());
        const int want = std::min(made, 200);
        ASSERT_EQ(static_cast<int>(doc.size()), want) << made;
        const int first = made - want + 1;
        for (int i = 0; i < want; ++i)
            EXPECT_EQ(doc[i]["userMessage"], "m" + std::to_string(first + i));
    }
}

TEST(LogsHandler, EntryMembersInOrderAndTechnicalOnlyWhenPresent)
{
    auto ring = NewRingBuffer(4);
    ring->Append(Entry{at(5), "warning", "http", "<a&b>", "err=x"});
    ring->Append(Entry{at(0), "debug", "ui", "plain", ""});
    const std::string body = get(ring);
    // The JSON uses local time formatted by this same function, so the expectation holds in any
    // time zone.
    const std::string t1 = platform::timefmt::logEntryTimeLocal(at(5));
    const std::string t2 = platform::timefmt::logEntryTimeLocal(at(0));
    EXPECT_EQ(body,
              "[{\"time\":\"" + t1 +
                  "\",\"level\":\"warning\",\"category\":\"http\",\"userMessage\":\"\\u003ca\\u0026b\\u003e\","
                  "\"technical\":\"err=x\"},{\"time\":\"" +
                  t2 + "\",\"level\":\"debug\",\"category\":\"ui\",\"userMessage\":\"plain\"}]\n");
}

TEST(EntryFileLine, LevelLabelsAndTechnicalPart)
{
    struct Case {
        const char* level;
        const char* technical;
        const char* want;
    } cases[] = {
        {"info", "version=1.0.6", "2024-03-01T08:15:30.123Z INFO  [startup] Başladı (technical: version=1.0.6)"},
        {"warning", "", "2024-03-01T08:15:30.123Z WARN  [startup] Başladı"},
        {"debug", "", "2024-03-01T08:15:30.123Z DEBUG [startup] Başladı"},
        {"error", "e", "2024-03-01T08:15:30.123Z ERROR [startup] Başladı (technical: e)"},
        {"fatal", "", "2024-03-01T08:15:30.123Z INFO  [startup] Başladı"},
    };
    for (const Case& c : cases) {
        const Entry e{at(123999999), c.level, "startup", "Başladı", c.technical};
        EXPECT_EQ(e.FormatForFile(), c.want);
    }
    // Milliseconds keep their zeros.
    EXPECT_EQ((Entry{at(7000000), "info", "ui", "m", ""}.FormatForFile()), "2024-03-01T08:15:30.007Z INFO  [ui] m");
}

} // namespace
} // namespace tarvikvx::smartlog
