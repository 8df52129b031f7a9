// A client that goes away in the middle of a batch, over a real connection to the HTTP server: the
// items not yet started are not signed and the card session is closed.

#include <gtest/gtest.h>

#include <thread>

#include "api/api_sign_batch.hpp"
#include "api_card_fixture.hpp"
#include "platform/http/server.hpp"
#include "support/http_client.hpp"

namespace tarvikvx {
namespace {

using namespace std::chrono_literals;

class BatchDisconnect : public apitest::MockCardTest {};

TEST_F(BatchDisconnect, ItemsAfterTheClientLeftAreNotSigned)
{
    load("", "delay C_Sign 150");
    auto listener = platform::http::Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error().text();
    const auto port = listener->port();
    platform::http::Server server(std::move(*listener), SignBatchHandler(agg_));
    std::thread serving([&] { (void)server.serve(); });

    std::string items;
    for (int i = 1; i <= 5; ++i)
        items += (i > 1 ? "," : "") + std::string(R"({"id":")") + std::to_string(i) + R"(","contentXmlBase64":"QQ=="})";
    const std::string body = R"({"slotId":0,"pin":"1234","items":[)" + items + "]}";
    const std::string request = "POST /api/sign-batch HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;

    auto client = std::make_unique<testsupport::HttpConnection>(port);
    ASSERT_TRUE(client->send(request));

    // Leave while the second item is being signed (two C_Sign calls per signature).
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    while (mock_->calls("C_Sign") < 3 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(1ms);
    client.reset();

    // The batch ends once the started item is finished; the session is then logged out and closed.
    while ((mock_->calls("C_Logout") < 1 || mock_->openSessions() != 0) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(mock_->calls("C_Logout"), 1);
    EXPECT_EQ(mock_->openSessions(), 0);
    EXPECT_EQ(mock_->calls("C_Sign"), 4) << "items three to five must not reach the card";

    EXPECT_TRUE(server.shutdown(5s));
    serving.join();
}

} // namespace
} // namespace tarvikvx
