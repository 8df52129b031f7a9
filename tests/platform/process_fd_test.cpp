// Programs the helper starts (notifications, the browser) must not inherit its sockets: a browser
// started from the helper could otherwise keep a client's connection or the listening port alive.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_test_server.hpp"
#include "platform/process.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tarvikvx::platform::http {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;
using testsupport::HttpConnection;

const std::string kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

TEST(ProcessDescriptors, ChildrenStartedWhileConnectionsComeAndGoInheritNoSocket)
{
    TestServer srv([](ResponseWriter& w, Request&) { (void)w.write("ok"); });
    std::vector<std::unique_ptr<HttpConnection>> kept;
    for (int i = 0; i < 4; ++i) {
        kept.push_back(std::make_unique<HttpConnection>(srv.port()));
        ASSERT_TRUE(kept.back()->send(kGet));
        ASSERT_TRUE(kept.back()->readResponse().has_value());
    }
    // Connections keep being accepted while the children start, so an accept (and its descriptor)
    // may fall between any fork and exec.
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) {
            HttpConnection c(srv.port());
            (void)c.send(kGet);
            (void)c.readResponse();
        }
    });
    for (int i = 0; i < 40; ++i) {
        const auto r = process::runAndWait({"ls", "-l", "/proc/self/fd"});
        ASSERT_TRUE(r.has_value()) << r.error().text();
        ASSERT_EQ(r->exitStatus, 0) << r->output;
        EXPECT_EQ(r->output.find("socket:"), std::string::npos) << r->output;
    }

    // A program started without waiting (the browser's case) lists what it got into a file.
    testsupport::TempDir dir;
    const auto listing = dir.path() / "fds";
    ASSERT_TRUE(process::startDetached(
        {"sh", "-c", "ls -l /proc/$$/fd > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", listing.string()}));
    ASSERT_TRUE(testsupport::pollUntil([&] { return std::filesystem::exists(listing); }, 10s));
    const std::string text = testsupport::readText(listing);
    EXPECT_NE(text.find("0 ->"), std::string::npos) << text;
    EXPECT_EQ(text.find("socket:"), std::string::npos) << text;

    stop = true;
    churn.join();
}

} // namespace
} // namespace tarvikvx::platform::http
