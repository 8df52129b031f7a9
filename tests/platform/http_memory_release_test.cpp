#include <string>

#include <gtest/gtest.h>

#include "platform/http/memory_release.hpp"
#include "platform/memory.hpp"
#include "support/http_recorder.hpp"

namespace tarvikvx::platform::http {
namespace {

// Reads up to `take` bytes of the body, as a handler that stops early (a refused request) does.
Handler reading(std::size_t take, bool* ranBeforeRelease, const int* releases)
{
    return [take, ranBeforeRelease, releases](ResponseWriter& w, Request& r) {
        std::string chunk(64 * 1024, '\0');
        std::size_t got = 0;
        while (got < take) {
            const auto n = r.read(std::span(chunk.data(), std::min(chunk.size(), take - got)));
            if (!n || *n == 0)
                break;
            got += *n;
        }
        *ranBeforeRelease = *releases == 0;
        (void)w.write("ok");
    };
}

TEST(ReleaseMemoryAfterLargeBodies, ReleasesOnlyAfterAHandlerThatReadMoreThanTheThreshold)
{
    constexpr std::uint64_t kThreshold = 1000;
    const struct {
        const char* what;
        std::size_t body;
        std::size_t read;
        int releases;
    } cases[] = {
        {"no body", 0, 0, 0},
        {"small body read whole", 200, 200, 0},
        {"exactly the threshold", kThreshold, kThreshold, 0},
        {"one byte over, read whole", kThreshold + 1, kThreshold + 1, 1},
        {"large body read whole", 300'000, 300'000, 1},
        {"large body left unread", 300'000, 10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int releases = 0;
        bool handlerFirst = false;
        const Handler h = ReleaseMemoryAfterLargeBodies(kThreshold, [&releases] { ++releases; })(
            reading(c.read, &handlerFirst, &releases));
        ResponseRecorder rec;
        Request req = Request::fromString("POST", "/api/sign-batch", {}, std::string(c.body, 'A'));
        h(rec, req);
        EXPECT_EQ(releases, c.releases);
        EXPECT_TRUE(handlerFirst) << "released while the handler still held its buffers";
        EXPECT_EQ(rec.body(), "ok");
    }
}

TEST(ReleaseMemoryAfterLargeBodies, DefaultsToTheHeapRelease)
{
    bool handlerFirst = false;
    const int none = 0;
    const Handler h = ReleaseMemoryAfterLargeBodies()(reading(kReleaseMemoryAfterBody + 1, &handlerFirst, &none));
    ResponseRecorder rec;
    Request req = Request::fromString("POST", "/api/sign", {}, std::string(kReleaseMemoryAfterBody + 1, 'A'));
    h(rec, req);
    EXPECT_EQ(req.bodyBytesRead(), kReleaseMemoryAfterBody + 1);
    EXPECT_EQ(rec.body(), "ok");
    releaseFreeMemory(); // callable at any time, from any thread
}

} // namespace
} // namespace tarvikvx::platform::http
