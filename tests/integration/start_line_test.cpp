// What the user of a terminal sees on standard error of the real executable: one line saying where it
// listens and where its log is, or the reason it could not start.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/helper_process.hpp"
#include "support/http_client.hpp"

namespace tarvikvx {
namespace {

using namespace std::chrono_literals;
using testsupport::HelperOptions;
using testsupport::HelperProcess;

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t end = text.find('\n', begin);
        out.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos)
            break;
        begin = end + 1;
    }
    return out;
}

std::size_t countStarting(const std::vector<std::string>& all, std::string_view prefix)
{
    std::size_t n = 0;
    for (const std::string& l : all)
        n += l.starts_with(prefix) ? 1 : 0;
    return n;
}

TEST(StartLineOnStderr, NamesTheAddressAndTheLogFileOnce)
{
    HelperProcess h = HelperProcess::start({.appsettings = testsupport::kSettingsOnFreePort});
    const std::string expected = "Tarvi KVX Helper 1.0.6: http://127.0.0.1:" + std::to_string(h.port()) +
        ", log: ~/.local/state/TarviKvx/helper.log";
    // The line is written before the log says the server runs, which start() waited for.
    const std::vector<std::string> atStart = lines(h.stderrText());
    ASSERT_FALSE(atStart.empty());
    EXPECT_EQ(atStart.front(), expected);
    EXPECT_EQ(h.stop(), 0);
    EXPECT_EQ(countStarting(lines(h.stderrText()), "Tarvi KVX Helper"), 1u) << h.stderrText();
}

TEST(StartLineOnStderr, LogOutsideTheHomeFolderIsShownInFull)
{
    HelperProcess h =
        HelperProcess::start({.appsettings = testsupport::kSettingsOnFreePort, .env = {{"HOME", "/nonexistent-home"}}});
    EXPECT_EQ(lines(h.stderrText()).front(),
              "Tarvi KVX Helper 1.0.6: http://127.0.0.1:" + std::to_string(h.port()) +
                  ", log: " + h.logPath().string());
    EXPECT_EQ(h.stop(), 0);
}

TEST(StartLineOnStderr, FailedStartsSayWhy)
{
    // Holds a port so that a helper configured for it cannot listen.
    auto holder = HelperProcess::start({.appsettings = testsupport::kSettingsOnFreePort});
    struct Case {
        std::string name;
        std::string appsettings;
        std::string reason; // what follows "başlatılamadı: " on the line
    };
    const std::vector<Case> cases = {
        {"empty configuration", "", "Yapılandırma dosyası okunamadı: path="},
        {"port out of range", R"({"TarviKvxService":{"Port":65536}})", "Yapılandırma dosyası okunamadı: path="},
        {"port taken", R"({"TarviKvxService":{"Port":)" + std::to_string(holder.port()) + "}}",
         "HTTP sunucu başlatılamadı: listen 127.0.0.1:" + std::to_string(holder.port()) + ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HelperProcess h = HelperProcess::start({.appsettings = c.appsettings, .waitHealthy = false});
        ASSERT_EQ(h.waitExit(20s), 1);
        const std::vector<std::string> all = lines(h.stderrText());
        ASSERT_EQ(all.size(), 1u) << h.stderrText();
        const std::string prefix = "Tarvi KVX Helper 1.0.6 başlatılamadı: " + c.reason;
        EXPECT_TRUE(all.front().starts_with(prefix)) << all.front();
        EXPECT_TRUE(all.front().ends_with(", log: ~/.local/state/TarviKvx/helper.log")) << all.front();
    }
    EXPECT_EQ(holder.stop(), 0);
}

} // namespace
} // namespace tarvikvx
