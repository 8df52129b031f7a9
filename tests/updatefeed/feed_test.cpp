/*
 * Tests the update feed's checks. Ed25519 verification is run against published test vectors. Then
 * Verify is checked in the order it works: the hex public key first, then the base64 signature
 * over the exact manifest bytes, and only then the content rules for schema, version, artifact
 * addresses and digests. It also covers parseManifest matching member names regardless of case and
 * quoted() escaping the values shown in error texts. manifestText and FeedSigner build the signed
 * inputs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/codec/base64.hpp"
#include "platform/codec/hex.hpp"
#include "platform/crypto/ed25519.hpp"
#include "support/feed_signer.hpp"
#include "updatefeed/feed.hpp"

namespace tarvikvx::updatefeed {
namespace {

using testsupport::FeedSigner;

// A well-formed digest value of 64 lowercase hex digits, which the content rules accept.
const std::string kSha(64, 'a');

// Builds manifest JSON from parts. An empty artifacts string stands for one macos-pkg artifact on
// an HTTPS address, and the schema goes in unquoted, as a JSON number.
std::string manifestText(const std::string& version = "1.0.7", const std::string& artifacts = "",
                         const std::string& schema = "1")
{
    const std::string a = artifacts.empty()
        ? R"({"macos-pkg":{"url":"https://updates.example/pkg.pkg","sha256":")" + kSha + R"("}})"
        : artifacts;
    return R"({"schema":)" + schema + R"(,"version":")" + version + R"(","date":"2024-05-01","artifacts":)" + a + "}";
}

// Turns a result into '<ok>' or its error text, so cases compare as plain strings.
std::string errorOf(const platform::Result<Manifest>& r) { return r ? std::string("<ok>") : r.error().text(); }

std::vector<unsigned char> hex(std::string_view h) { return platform::codec::hexDecode(h).value(); }

// Two published vectors are checked as given, then with a changed message, with the other vector's
// key, and with a key or signature one byte short.
TEST(Ed25519, Rfc8032Vectors)
{
    // RFC 8032 section 7.1, tests 1 and 2.
    const auto pub1 = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const auto sig1 = hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
                          "b46bd25bf5f0595bbe24655141438e7a100b");
    // The first vector signs the empty message, passed as {}.
    EXPECT_TRUE(platform::crypto::ed25519Verify(pub1, sig1, {}));
    const auto pub2 = hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    const auto sig2 = hex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
                          "1d8c387b2eaeb4302aeeb00d291612bb0c00");
    const std::vector<unsigned char> msg2{0x72};
    EXPECT_TRUE(platform::crypto::ed25519Verify(pub2, sig2, msg2));
    EXPECT_FALSE(platform::crypto::ed25519Verify(pub2, sig2, std::vector<unsigned char>{0x73}));
    EXPECT_FALSE(platform::crypto::ed25519Verify(pub1, sig2, msg2));
    // Wrong sizes are refusals, not crashes.
    EXPECT_FALSE(platform::crypto::ed25519Verify(std::span(pub2).first(31), sig2, msg2));
    EXPECT_FALSE(platform::crypto::ed25519Verify(pub2, std::span(sig2).first(63), msg2));
}

TEST(Verify, AcceptsASignedManifest)
{
    const FeedSigner signer;
    const std::string text = manifestText();
    // A signature with a trailing newline and a key with spaces and a newline around it still
    // verify.
    const platform::Result<Manifest> m = Verify(text, signer.sign(text) + "\n", "  " + signer.publicKeyHex() + "\n");
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->Schema, 1);
    EXPECT_EQ(m->Version, "1.0.7");
    EXPECT_EQ(m->Date, "2024-05-01");
    ASSERT_EQ(m->Artifacts.count("macos-pkg"), 1u);
    EXPECT_EQ(m->Artifacts.at("macos-pkg").URL, "https://updates.example/pkg.pkg");
    EXPECT_EQ(m->Artifacts.at("macos-pkg").Sha256, kSha);
}

TEST(Verify, KeyIsCheckedBeforeTheSignature)
{
    const FeedSigner signer;
    const std::string text = manifestText();
    const std::string key = signer.publicKeyHex();
    // The bad keys are one hex digit short, two too long, carry non-hex characters, or are empty;
    // each gets the key error, although the signature would not decode either.
    for (const std::string& badKey : {key.substr(0, 63), key + "ab", "zz" + key.substr(2), std::string()}) {
        // Even an undecodable signature is not looked at while the key is bad.
        EXPECT_EQ(errorOf(Verify(text, "%%% not base64", badKey)), "gecersiz dogrulama anahtari") << badKey;
    }
}

TEST(Verify, SignatureFailures)
{
    const FeedSigner signer;
    const FeedSigner other;
    const std::string text = manifestText();
    const std::string key = signer.publicKeyHex();
    struct Case {
        const char* name;
        std::string manifest;
        std::string signature;
        std::string error;
    };
    // The same JSON meaning in different bytes: the signature covers the bytes, not the parsed
    // value.
    const std::string reindented = "{\n  " + text.substr(1);
    // Undecodable base64 gives the decode error. Any decodable but wrong signature gives the one
    // invalid-signature error, whether it is empty, 63 bytes long or over other text.
    const std::vector<Case> cases{
        {"not base64", text, "!!!!", "imza cozumlenemedi"},
        {"bad padding", text, "AAA", "imza cozumlenemedi"},
        {"re-indented copy", reindented, signer.sign(text), "manifest imzasi gecersiz"},
        {"one byte changed", manifestText("1.0.8"), signer.sign(text), "manifest imzasi gecersiz"},
        {"another key", text, other.sign(text), "manifest imzasi gecersiz"},
        {"63-byte signature", text, platform::codec::base64Encode(signer.signRaw(text).substr(0, 63)),
         "manifest imzasi gecersiz"},
        {"empty signature", text, "", "manifest imzasi gecersiz"},
        {"manifest cut short", text.substr(0, text.size() - 1), signer.sign(text), "manifest imzasi gecersiz"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf(Verify(c.manifest, c.signature, key)), c.error) << c.name;
}

TEST(Verify, ContentRulesAfterTheSignature)
{
    const FeedSigner signer;
    // Each case is signed over its own text, so only the content rules can refuse it.
    const auto verify = [&](const std::string& text) {
        return errorOf(Verify(text, signer.sign(text), signer.publicKeyHex()));
    };
    const auto artifact = [](const std::string& kind, const std::string& url, const std::string& sha) {
        return R"({")" + kind + R"(":{"url":")" + url + R"(","sha256":")" + sha + R"("}})";
    };
    struct Case {
        std::string manifest;
        std::string error;
    };
    const std::vector<Case> cases{
        {manifestText("1.0.7", "", "2"), "desteklenmeyen manifest semasi: 2"},
        {manifestText("1.0.7", "", "0"), "desteklenmeyen manifest semasi: 0"},
        {manifestText("1"), "<ok>"},
        {manifestText("1.2"), "<ok>"},
        {manifestText("1.2.3"), "<ok>"},
        {manifestText("1.2.3.4"), R"(gecersiz surum: "1.2.3.4")"},
        {manifestText("v1.2"), R"(gecersiz surum: "v1.2")"},
        {manifestText("1.2-"), R"(gecersiz surum: "1.2-")"},
        {manifestText(""), R"(gecersiz surum: "")"},
        {manifestText("1.\\\"2"), R"(gecersiz surum: "1.\"2")"},
        {manifestText("1.0.7", "{}"), "manifest artifact icermiyor"},
        {manifestText("1.0.7", artifact("macos-pkg", "http://127.0.0.1:8080/pkg.pkg", kSha)), "<ok>"},
        {manifestText("1.0.7", artifact("macos-pkg", "http://127.0.0.1/pkg.pkg", kSha)), "<ok>"},
        {manifestText("1.0.7", artifact("macos-pkg", "http://updates.example/pkg.pkg", kSha)),
         "macos-pkg icin izin verilmeyen url"},
        {manifestText("1.0.7", artifact("macos-pkg", "http://127.0.0.1.evil.example/pkg.pkg", kSha)),
         "macos-pkg icin izin verilmeyen url"},
        {manifestText("1.0.7", artifact("linux-amd64-deb", "ftp://updates.example/pkg.deb", kSha)),
         "linux-amd64-deb icin izin verilmeyen url"},
        // User information would put another host behind a loopback-looking start.
        {manifestText("1.0.7", artifact("macos-pkg", "http://127.0.0.1:x@127.0.0.2:8080/pkg.pkg", kSha)),
         "macos-pkg icin izin verilmeyen url"},
        {manifestText("1.0.7", artifact("macos-pkg", "https://user@u.example/pkg.pkg", kSha)),
         "macos-pkg icin izin verilmeyen url"},
        {manifestText("1.0.7", artifact("macos-pkg", "https://u.example/p", std::string(64, 'A'))),
         "macos-pkg icin gecersiz sha256"},
        {manifestText("1.0.7", artifact("macos-pkg", "https://u.example/p", std::string(63, 'a'))),
         "macos-pkg icin gecersiz sha256"},
        // The address is checked before the digest of the same artifact.
        {manifestText("1.0.7", artifact("macos-pkg", "http://x.example/p", "nope")),
         "macos-pkg icin izin verilmeyen url"},
        // Schema before version before artifacts.
        {manifestText("bad", "{}", "3"), "desteklenmeyen manifest semasi: 3"},
        {manifestText("bad", "{}"), R"(gecersiz surum: "bad")"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(verify(c.manifest), c.error) << c.manifest;
}

TEST(Verify, JsonErrorsCarryTheParserText)
{
    const FeedSigner signer;
    // Each text is signed as it stands, so the failures come from JSON: text cut short, an array
    // at the top, schema as a string, artifacts as an array. Only the prefix is fixed, and the
    // parser's own text must follow it.
    for (const std::string& text :
         {std::string("{\"schema\":1,"), std::string("[1,2]"), std::string(R"({"schema":"1","version":"1.0.7"})"),
          std::string(R"({"schema":1,"version":"1.0.7","artifacts":[]})")}) {
        const platform::Result<Manifest> m = Verify(text, signer.sign(text), signer.publicKeyHex());
        ASSERT_FALSE(m) << text;
        EXPECT_TRUE(m.error().text().starts_with("manifest json hatali: ")) << m.error().text();
        EXPECT_GT(m.error().text().size(), std::string("manifest json hatali: ").size());
    }
}

TEST(ParseManifest, MembersWithoutRegardToCaseAndReleasesCarried)
{
    // The members Schema, VERSION, URL and Sha256 match in any case, the unknown member is
    // ignored, and releases with their changes are carried over.
    const platform::Result<Manifest> m = parseManifest(R"({"Schema":1,"VERSION":"2.0","unknown":[1],
        "artifacts":{"macos-pkg":{"URL":"https://u.example/p","Sha256":")" +
                                                       kSha + R"("}},
        "releases":[{"version":"2.0","date":"someday","changes":[{"type":"odd","text":"Yeni"}]}]})");
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->Version, "2.0");
    EXPECT_EQ(m->Artifacts.at("macos-pkg").URL, "https://u.example/p");
    ASSERT_EQ(m->Releases.size(), 1u);
    ASSERT_EQ(m->Releases[0].Changes.size(), 1u);
    EXPECT_EQ(m->Releases[0].Changes[0].Type, "odd");
    EXPECT_TRUE(m->validate()); // release dates and change types are not checked
}

TEST(Quoted, EscapesLikeAnErrorTextShowsAValue)
{
    // Values are wrapped in double quotes. Quotes, backslashes, tabs and newlines get backslash
    // escapes, and other control bytes become \xNN. Valid UTF-8 is kept as it is, while a lone
    // invalid byte such as 0xff is shown as \xff.
    EXPECT_EQ(quoted("1.2"), R"("1.2")");
    EXPECT_EQ(quoted("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(quoted("t\tn\n\x01\x7f"), R"("t\tn\n\x01\x7f")");
    EXPECT_EQ(quoted("güncellenecek"), "\"güncellenecek\"");
    EXPECT_EQ(quoted("\xff"), R"("\xff")");
}

} // namespace
} // namespace tarvikvx::updatefeed
