// Addresses taken apart by libcurl's URL parser, and the rules built on the parts.

#include "platform/http/address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvikvx::platform::http {
namespace {

TEST(Address, PartsAndRules)
{
    struct Case {
        std::string text;
        bool parses;
        std::string host;
        int port;
        bool httpsOrLoopback;
    };
    const std::vector<Case> cases{
        {"https://updates.tarvikvx.example/tarvikvxartifacts/latest.json", true, "updates.tarvikvx.example", 443, true},
        {"http://127.0.0.1:31443/api/local-import?intent=open", true, "127.0.0.1", 31443, true},
        {"http://127.0.0.1/pkg", true, "127.0.0.1", 80, true},
        {"HTTP://127.0.0.1:8080/", true, "127.0.0.1", 8080, true},
        {"http://127.0.0.2:8080/", true, "127.0.0.2", 8080, false},
        {"http://127.0.0.1.evil.example/", true, "127.0.0.1.evil.example", 80, false},
        {"http://localhost:8080/", true, "localhost", 8080, false},
        // User information in any form, also where a text prefix looks like the loopback address.
        {"http://127.0.0.1:x@127.0.0.2:8080/feed", false, "", 0, false},
        {"http://127.0.0.1:8080@127.0.0.2/", false, "", 0, false},
        {"https://user:secret@updates.example/", false, "", 0, false},
        {"http://@127.0.0.1/", false, "", 0, false},
        {"http://:@127.0.0.1/", false, "", 0, false},
        {"http://;auth=x@127.0.0.1/", false, "", 0, false},
        // Other schemes, no host, bad ports, spaces and control characters, too long.
        {"file:///etc/passwd", false, "", 0, false},
        {"ftp://127.0.0.1/x", false, "", 0, false},
        {"//127.0.0.1/x", false, "", 0, false},
        {"127.0.0.1:8080/x", false, "", 0, false},
        {"http://127.0.0.1:65536/", false, "", 0, false},
        {"http://127.0.0.1:0/", false, "", 0, false},
        {"http://127.0.0.1/a b", false, "", 0, false},
        {std::string("http://127.0.0.1/a\0@x", 21), false, "", 0, false},
        {"http://127.0.0.1/\r\nHost: x", false, "", 0, false},
        {"", false, "", 0, false},
        {"https://u.example/" + std::string(kMaxAddressBytes, 'a'), false, "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        const Result<Address> a = parseAddress(c.text);
        ASSERT_EQ(a.has_value(), c.parses) << (a ? a->url : a.error().text());
        if (!a)
            continue;
        EXPECT_EQ(a->host, c.host);
        EXPECT_EQ(a->port, c.port);
        EXPECT_EQ(isHTTPSOrLoopback(*a), c.httpsOrLoopback);
        // What a transfer uses reads back to the same parts.
        const Result<Address> again = parseAddress(a->url);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->url, a->url);
        EXPECT_EQ(again->host, a->host);
    }
}

TEST(Address, LoopbackOnExactlyOnePort)
{
    const Address a = parseAddress("http://127.0.0.1:31443/api/local-import").value();
    EXPECT_TRUE(isLoopbackHTTP(a, 31443));
    EXPECT_FALSE(isLoopbackHTTP(a, 31444));
    EXPECT_FALSE(isLoopbackHTTP(parseAddress("https://127.0.0.1:31443/").value(), 31443));
    EXPECT_FALSE(isLoopbackHTTP(parseAddress("http://127.0.0.2:31443/").value(), 31443));
}

TEST(Address, LogFormHasNoUserInformationNorQuery)
{
    EXPECT_EQ(addressForLog("http://127.0.0.1:x@127.0.0.2:8080/feed?token=1#f"), "http://127.0.0.2:8080/feed");
    EXPECT_EQ(addressForLog("https://a:b@c@host/p"), "https://host/p");
    EXPECT_EQ(addressForLog("https://host/p@q?x=@"), "https://host/p@q");
}

} // namespace
} // namespace tarvikvx::platform::http
