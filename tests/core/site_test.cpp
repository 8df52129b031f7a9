/*
 * Checks that Site derives its host, origin, page and API addresses and its user-facing texts all
 * from the single base URL it is given, and that site() returns the build's configured instance.
 * The texts embed the bare host, without the scheme. queryEscape is tested directly and through
 * editorImportURL, which runs the token through it.
 */
#include "core/site.hpp"

#include <gtest/gtest.h>

namespace tarvikvx {
namespace {

TEST(Site, EveryAddressAndTextFollowsTheBaseURL)
{
    const Site s("https://imza.baska.example");
    EXPECT_EQ(s.host(), "imza.baska.example");
    EXPECT_EQ(s.origin(), "https://imza.baska.example");
    EXPECT_EQ(s.rootURL(), "https://imza.baska.example");
    EXPECT_EQ(s.settingsPageURL(), "https://imza.baska.example/helper-durumu");
    EXPECT_EQ(s.certRenewalGuideURL(), "https://imza.baska.example/tarvi-sertifika-bulunamadi");
    EXPECT_EQ(s.telemetryEndpointURL(), "https://imza.baska.example/api?action=HELPER_TELEMETRY");
    EXPECT_EQ(s.editorImportURL("ab12"), "https://imza.baska.example/editor?localImportToken=ab12");
    EXPECT_EQ(s.openSiteMenuText(), "imza.baska.example'u Aç");
    EXPECT_EQ(s.settingsTooltip(), "Detaylı durum ve ayarlar (imza.baska.example girişi gerekir)");
    EXPECT_EQ(s.manualUpdateText(), "imza.baska.example/indir adresinden güncelleyebilirsin.");
}

TEST(Site, BuildSiteIsTheConfiguredOne)
{
    EXPECT_EQ(site().baseURL(), "https://tarvikvx.example");
    EXPECT_EQ(site().host(), "tarvikvx.example");
}

TEST(QueryEscape, EscapesEverythingButUnreserved)
{
    EXPECT_EQ(queryEscape("aZ09-_.~"), "aZ09-_.~");
    // A space becomes + and each reserved character becomes % followed by two uppercase hex
    // digits.
    EXPECT_EQ(queryEscape("a b&c=d/e?f#g"), "a+b%26c%3Dd%2Fe%3Ff%23g");
    // A non-ASCII character is escaped one byte at a time from its UTF-8 encoding, two bytes here.
    EXPECT_EQ(queryEscape("ş"), "%C5%9F");
    // A literal + in the token becomes %2B, so it is not read back as a space.
    EXPECT_EQ(Site("https://x.example").editorImportURL("a+b"), "https://x.example/editor?localImportToken=a%2Bb");
}

} // namespace
} // namespace tarvikvx
