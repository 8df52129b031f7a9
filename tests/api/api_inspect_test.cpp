/*
 * Exercises InspectSignatureHandler by building multipart uploads in memory, running the handler
 * against a recorder and comparing status and whole JSON bodies. A fixed-date test PKI issues leaf
 * certificates. sign() creates or extends CMS files at one fixed signing time. breakDigest()
 * corrupts one signer's message digest, so valid and invalid signers can be mixed in one file. The
 * verifier options trust only the issuing CA and supply no intermediates.
 */
#include <atomic>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "api/api_inspect.hpp"
#include "cades/certificate.hpp"
#include "cades/sign.hpp"
#include "cades/software_signer.hpp"
#include "embedded/trustdata_digest.hpp"
#include "support/http_recorder.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tarvikvx {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using testsupport::CertOptions;
using testsupport::Issued;
using testsupport::KeyType;
using testsupport::TestCA;
using Clock = std::chrono::system_clock;
using Bytes = std::vector<unsigned char>;

// Boundary shared by the request body and its Content-Type header; it must not occur inside any
// part's data.
constexpr std::string_view kBoundary = "----tarviSinir7MA4YWxkTrZu0gW";
constexpr std::string_view kContent = "<kvx><belge>İmzalı içerik</belge></kvx>";

// sys_days counts days in UTC, so the result does not depend on the machine's time zone; utc(2025,
// 6, 1, 12) is noon UTC on that date.
Clock::time_point utc(int y, unsigned m, unsigned d, int hh = 0)
{
    return std::chrono::sys_days(std::chrono::year(y) / m / d) + std::chrono::hours(hh);
}

// Reinterprets the string's storage without copying; the span is valid only while the viewed
// characters live.
std::span<const unsigned char> bytes(std::string_view s)
{
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

struct Part {
    std::string name;
    std::string data;
    // When true, multipart() adds a filename and an octet-stream type so the part arrives as an
    // uploaded file; false sends a plain form field, which the handler does not accept as content
    // or sign.
    bool file = true;
};

// Frames each part as the boundary line, its headers, a blank line, the data and CRLF, then closes
// with the boundary followed by "--". For {"content", "x", false} the body is the boundary line,
// Content-Disposition with name="content", an empty line, x, and the closing line.
http::Request multipart(const std::vector<Part>& parts)
{
    std::string body;
    for (const Part& p : parts) {
        body += "--" + std::string(kBoundary) + "\r\n";
        body += "Content-Disposition: form-data; name=\"" + p.name + "\"";
        if (p.file)
            body += "; filename=\"" + p.name + ".bin\"\r\nContent-Type: application/octet-stream";
        body += "\r\n\r\n" + p.data + "\r\n";
    }
    body += "--" + std::string(kBoundary) + "--\r\n";
    http::Headers h;
    h.set("Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary));
    return http::Request::fromString("POST", "/api/inspect-signature", h, std::move(body));
}

// A test PKI with fixed dates, so answers can be compared as whole texts: an issuing CA valid from
// 2024 is the trust anchor; leaves are valid 2025-2030 and sign at 2025-06-01 12:00 UTC.
struct Pki {
    // The root is created but never given to the verifier; only the issuing CA below is an anchor.
    TestCA root = TestCA::create("Tarvi Test Kök", KeyType::ecP256);
    TestCA issuing = root.intermediate([] {
        CertOptions o;
        o.commonName = "Tarvi Test NES";
        o.isCA = true;
        o.keyType = KeyType::ecP256;
        o.notBefore = utc(2024, 1, 1);
        o.notAfter = utc(2036, 1, 1);
        return o;
    }());

    // serial becomes the certificate serial number and identity the subject serialNumber
    // attribute; an empty identity is passed as is.
    Issued leaf(std::string cn, long long serial, std::string identity) const
    {
        CertOptions o;
        o.commonName = std::move(cn);
        o.serial = serial;
        o.serialNumberAttr = std::move(identity);
        o.keyType = KeyType::ecP256;
        o.notBefore = utc(2025, 1, 1);
        o.notAfter = utc(2030, 1, 1);
        return issuing.issue(o);
    }

    // Each call returns fresh options. The root callback yields a copy of a pool holding only the
    // issuing certificate, and the intermediate callback yields an empty pool.
    cmsverify::Options options() const
    {
        trustroots::CertPool anchors;
        anchors.add(issuing.cert());
        cmsverify::Options o;
        o.RootPoolFunc = [anchors] { return platform::Result<trustroots::CertPool>(anchors); };
        o.IntermediatePoolFunc = [] { return platform::Result<trustroots::CertPool>(trustroots::CertPool()); };
        return o;
    }
};

std::string sign(std::string_view content, const Issued& leaf, const std::string& existing = {})
{
    auto cert = cades::Certificate::fromX509(leaf.cert.get());
    // The pointer built below takes one reference; the extra one keeps leaf.key usable after the
    // signer releases its own.
    EVP_PKEY_up_ref(leaf.key.get());
    auto signer = cades::SoftwareSigner::create(platform::crypto::EvpPkeyPtr(leaf.key.get()));
    if (!cert || !signer)
        throw std::runtime_error("signer setup");
    // Every signature carries this same time, which is why expected answers can spell out signedAt
    // exactly.
    const auto at = [] { return utc(2025, 6, 1, 12); };
    // With no existing file a new CMS is created; otherwise a signer is appended to the given DER,
    // so nested calls place signers in the order they were made.
    auto der = existing.empty() ? cades::SignCMS(bytes(content), *cert, *signer, at)
                                : cades::AppendSignerCMS(bytes(existing), bytes(content), *cert, *signer, at);
    if (!der)
        throw std::runtime_error(der.error().text());
    return std::string(der->begin(), der->end());
}

// Flips a byte of the n-th messageDigest value (the content's SHA-256) in the file.
std::string breakDigest(std::string der, std::string_view content, int occurrence)
{
    unsigned char md[32];
    EVP_Digest(content.data(), content.size(), md, nullptr, EVP_sha256(), nullptr);
    // DER writes the 32-byte digest as an OCTET STRING: tag 0x04, length 0x20, then the bytes;
    // that whole sequence is the pattern searched for.
    const std::string needle = std::string("\x04\x20", 2) + std::string(reinterpret_cast<char*>(md), 32);
    std::size_t at = 0;
    // occurrence counts from 0, and each pass searches from one past the previous match, so
    // occurrence 2 lands on the third match; too few matches throw.
    for (int i = 0; i <= occurrence; ++i) {
        at = der.find(needle, i == 0 ? 0 : at + 1);
        if (at == std::string::npos)
            throw std::runtime_error("digest not found");
    }
    // at + 2 skips tag and length, so the first digest byte flips; the file still parses, but that
    // signer's digest no longer matches the content.
    der[at + 2] ^= 1;
    return der;
}

struct InspectAnswer {
    int status;
    std::string body;
};

InspectAnswer call(const http::Handler& handler, http::Request req)
{
    http::ResponseRecorder rec;
    handler(rec, req);
    return {rec.status(), rec.body()};
}

// Plain concatenation with no JSON escaping, so it only matches codes and messages without quotes
// or backslashes.
std::string inspectErrorBody(std::string_view code, std::string_view message)
{
    return "{\"code\":\"" + std::string(code) + "\",\"message\":\"" + std::string(message) + "\"}\n";
}

TEST(InspectSignatureHandler, RejectsWhatIsNotAnUpload)
{
    const auto handler = InspectSignatureHandler(Pki{}.options());

    http::Headers json;
    json.set("Content-Type", "application/json");
    const InspectAnswer a =
        call(handler, http::Request::fromString("POST", "/api/inspect-signature", json, "{\"content\":\"x\"}"));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, inspectErrorBody("expected_multipart", "multipart/form-data bekleniyor."));

    // A boundary is declared, but the part never ends its headers or closes. A multipart content
    // type alone is therefore not enough, and this case gets the same answer as JSON.
    http::Headers broken;
    broken.set("Content-Type", "multipart/form-data; boundary=abc");
    const InspectAnswer b =
        call(handler, http::Request::fromString("POST", "/api/inspect-signature", broken, "--abc\r\nnot a part"));
    EXPECT_EQ(b.status, 400);
    EXPECT_EQ(b.body, inspectErrorBody("expected_multipart", "multipart/form-data bekleniyor."));
}

TEST(InspectSignatureHandler, NeedsBothFileParts)
{
    const Pki pki;
    const auto handler = InspectSignatureHandler(pki.options());
    const std::string sig = sign(kContent, pki.leaf("A", 1, ""));
    // Each case lacks a usable file part. content is checked before sign, so with no parts at all
    // the message names content.
    const struct {
        const char* name;
        std::vector<Part> parts;
        const char* message;
    } cases[] = {
        {"no parts", {}, "content alanı eksik."},
        {"content as plain field", {{"content", std::string(kContent), false}, {"sign", sig}}, "content alanı eksik."},
        {"sign missing", {{"content", std::string(kContent)}}, "sign alanı eksik."},
        {"sign as plain field", {{"content", std::string(kContent)}, {"sign", sig, false}}, "sign alanı eksik."},
    };
    for (const auto& c : cases) {
        const InspectAnswer a = call(handler, multipart(c.parts));
        EXPECT_EQ(a.status, 400) << c.name;
        EXPECT_EQ(a.body, inspectErrorBody("missing_files", c.message)) << c.name;
    }
}

TEST(InspectSignatureHandler, UnreadableSignatureFile)
{
    const Pki pki;
    const auto handler = InspectSignatureHandler(pki.options());
    const std::string sig = sign(kContent, pki.leaf("A", 1, ""));
    // A short non-DER text, a valid signature with one trailing newline, and an empty file all
    // fail to parse; the newline case shows that the upload is not trimmed.
    for (const std::string& bad : {std::string("MIAGCSqGSIb3DQEHAqCAMIACAQEx"), sig + "\n", std::string()}) {
        const InspectAnswer a = call(handler, multipart({{"content", std::string(kContent)}, {"sign", bad}}));
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.body, inspectErrorBody("invalid_signature_payload", "CMS imza çözümlenemedi."));
    }
}

TEST(InspectSignatureHandler, AnswersValidSignersInFileOrderAndCountsTheRest)
{
    const Pki pki;
    const auto handler = InspectSignatureHandler(pki.options());
    // The inner call signs first and the outer one appends İKİNCİ, so the 11-character identity
    // signer comes first in the file. Only that signer gets maskedIdentityNo: its first two and
    // last two characters around seven stars. The 4-character identity yields no such member.
    const std::string two =
        sign(kContent, pki.leaf("İKİNCİ", 2, "1234"), sign(kContent, pki.leaf("AYŞE YILMAZ", 12345, "12345678901")));
    // A third signer is appended, and occurrence 2 breaks its digest, leaving the first two valid.
    const std::string three = breakDigest(sign(kContent, pki.leaf("ÜÇÜNCÜ", 3, ""), two), kContent, 2);

    const InspectAnswer a = call(handler, multipart({{"content", std::string(kContent)}, {"sign", three}}));
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body,
              "{\"signatures\":["
              "{\"signerCommonName\":\"AYŞE YILMAZ\",\"signerSubject\":\"AYŞE YILMAZ\",\"signerSerial\":\"12345\","
              "\"signedAt\":\"2025-06-01T12:00:00Z\",\"issuerCommonName\":\"Tarvi Test NES\","
              "\"validFrom\":\"2025-01-01T00:00:00Z\",\"validTo\":\"2030-01-01T00:00:00Z\","
              "\"keyUsages\":[\"Elektronik imza\",\"İnkar edememezlik\"],\"qualified\":false,"
              "\"maskedIdentityNo\":\"12*******01\"},"
              "{\"signerCommonName\":\"İKİNCİ\",\"signerSubject\":\"İKİNCİ\",\"signerSerial\":\"2\","
              "\"signedAt\":\"2025-06-01T12:00:00Z\",\"issuerCommonName\":\"Tarvi Test NES\","
              "\"validFrom\":\"2025-01-01T00:00:00Z\",\"validTo\":\"2030-01-01T00:00:00Z\","
              "\"keyUsages\":[\"Elektronik imza\",\"İnkar edememezlik\"],\"qualified\":false}"
              "],\"invalidCount\":1}\n");

    // A file whose only signer is invalid still gets 200, with an empty list and a count of one.
    const std::string onlyBad = breakDigest(sign(kContent, pki.leaf("TEK", 7, "")), kContent, 0);
    const InspectAnswer b = call(handler, multipart({{"content", std::string(kContent)}, {"sign", onlyBad}}));
    EXPECT_EQ(b.status, 200);
    EXPECT_EQ(b.body, "{\"signatures\":[],\"invalidCount\":1}\n");
}

TEST(InspectSignatureHandler, LargeContentIsSpilledAndRemovedAfterTheRequest)
{
    const Pki pki;
    testsupport::TempDir tmp;
    // TMPDIR is redirected so spill files land in a directory the test can count; the old value,
    // or its absence, is restored afterwards.
    const char* oldTmp = std::getenv("TMPDIR");
    const std::string savedTmp = oldTmp ? oldTmp : "";
    ::setenv("TMPDIR", tmp.path().c_str(), 1);

    // 40u << 20 is 41,943,040 bytes, which this test expects the handler to spill to disk.
    const std::string content(40u << 20, 'k');
    const std::string sig = sign(content, pki.leaf("BÜYÜK", 40, ""));
    cmsverify::Options options = pki.options();
    // Counted while the form is alive: the spill files exist during the check.
    std::atomic<int> filesDuringCheck{-1};
    // The original callback is copied first because options.RootPoolFunc is replaced next; calling
    // the member from inside its replacement would recurse.
    const auto roots = options.RootPoolFunc;
    // The verifier asks for roots during the check, so counting here sees the files that exist
    // while the request is handled.
    options.RootPoolFunc = [&, roots] {
        int n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::recursive_directory_iterator(tmp.path()))
            ++n;
        filesDuringCheck = n;
        return roots();
    };
    const InspectAnswer a = call(InspectSignatureHandler(options), multipart({{"content", content}, {"sign", sig}}));

    int filesAfter = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::recursive_directory_iterator(tmp.path()))
        ++filesAfter;
    // Restored before the assertions, since a failed ASSERT returns early and would otherwise
    // leave TMPDIR changed for later tests.
    if (oldTmp)
        ::setenv("TMPDIR", savedTmp.c_str(), 1);
    else
        ::unsetenv("TMPDIR");

    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.body.find("\"signerCommonName\":\"BÜYÜK\""), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("\"invalidCount\":0"), std::string::npos) << a.body;
    EXPECT_GE(filesDuringCheck.load(), 1);
    EXPECT_EQ(filesAfter, 0);
}

TEST(InspectSignatureHandler, DefaultTrustDataTrustsNothing)
{
    // Runs only when the embedded trust data's digest equals this pinned value; builds with other
    // trust data skip it.
    if (embedded::trustdata::kDepositSha256 != "6f900f39ea68cec1273ae3d6fac1d2002ff248aa8393445a8b4ce440b62d93b6")
        GTEST_SKIP() << "built with trust data of its own";
    const Pki pki;
    const std::string sig = sign(kContent, pki.leaf("A", 1, ""));
    // The default handler uses the embedded trust data, which does not hold the test CA; the
    // untrusted signature gets the same 400 as an unparseable file.
    const InspectAnswer a =
        call(InspectSignatureHandler(), multipart({{"content", std::string(kContent)}, {"sign", sig}}));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, inspectErrorBody("invalid_signature_payload", "CMS imza çözümlenemedi."));
}

} // namespace
} // namespace tarvikvx
