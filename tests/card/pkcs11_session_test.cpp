// Sessions, login and PIN status, certificate and key search, and signing, on the mock module.
// Every test also checks that no session is left open on the module.

#include <array>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "card/pkcs11_library.hpp"
#include "card/pkcs11_session.hpp"
#include "card/pkcs11_signer.hpp"
#include "card_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tarvikvx {
namespace {

using cardtest::LogCapture;
using cardtest::MockModule;
using testsupport::TempDir;

// Tests TokenSession, OpenTokenSession, certificate reading and the PKCS#11 signer against a mock
// module whose slot 5 carries one certificate. MockSessionTest loads the library in SetUp, and in
// TearDown it fails the test if the mock still counts an open session. The parameterised suites
// derive from it and rescript slot 5 before opening their own session. Scripts apply to the live
// mock, and resetCounts clears the call counters so only the calls under test are counted. Against
// these scripts PIN 1234 logs in, while 0000 and 9999 are refused.
class MockSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The mock lives in its own subdirectory, m, beside the certificate file written below.
        mock_ = std::make_unique<MockModule>(dir_.path() / "m");
        certPath_ = (dir_.path() / "cert.der").string();
        cardtest::writeFile(certPath_, issued().certDer());
        // The default script gives slot 5 the label MOCK and the certificate. Tests that need more
        // pass extra attributes through slotLine.
        mock_->script(slotLine());
        auto lib = NewPkcs11Library(mock_->path());
        ASSERT_TRUE(lib) << lib.error().text();
        lib_ = *lib;
    }

    // Runs after the test body, so sessions the body left to their destructors are already closed
    // when this check runs.
    void TearDown() override { EXPECT_EQ(mock_->openSessions(), 0) << "a session was left open"; }

    std::string slotLine(const std::string& extra = {}) const
    {
        // extra goes in before the newline, so attributes such as tokenflags= or key=none land on
        // the slot 5 line. An empty extra leaves only a trailing space.
        return "slot 5 label=\"MOCK\" cert=" + certPath_ + " " + extra + "\n";
    }

    // Throws instead of returning null, so a test that expects a card error fails with the real
    // error's text.
    const Pkcs11Error& cardError(const platform::Error& e) const
    {
        const auto* pe = platform::errors::as<Pkcs11Error>(e);
        if (pe == nullptr)
            throw std::runtime_error("not a card error: " + e.text());
        return *pe;
    }

    // RSA key generation is slow: one certificate serves the whole program.
    static const testsupport::Issued& issued()
    {
        // Built once on first use and shared by every test through the function-local static.
        // SetUp writes its DER into each test's own directory.
        static const testsupport::Issued cert = [] {
            const auto ca = testsupport::TestCA::create("Mock CA", testsupport::KeyType::ecP256);
            testsupport::CertOptions o;
            o.commonName = "MOCK KULLANICI";
            o.keyType = testsupport::KeyType::ecP256;
            return ca.issue(o);
        }();
        return cert;
    }

    TempDir dir_;
    std::unique_ptr<MockModule> mock_;
    std::string certPath_;
    std::shared_ptr<Pkcs11Library> lib_;
};

// slotExtra adds attributes to slot 5 and directives adds fail lines. status and message are the
// PinStatus and text expected from the refused login.
struct PinCase {
    const char* name;
    const char* slotExtra;
    const char* directives;
    const char* pin;
    const char* status;
    const char* message;
    int tokenInfoCalls; // C_GetTokenInfo calls made while working out the status
};

void PrintTo(const PinCase& c, std::ostream* os) { *os << c.name; }

class PinStatusTest : public MockSessionTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PinStatusTest, FailedLoginClosesTheSessionAndReportsTheStatus)
{
    const PinCase& c = GetParam();
    // The case's slot line replaces the default one. Counts are reset after loading, so only the
    // calls made by OpenTokenSession are counted.
    mock_->script(slotLine(c.slotExtra) + c.directives);
    mock_->resetCounts();

    auto s = OpenTokenSession(lib_, 5, c.pin);
    ASSERT_FALSE(s);
    const Pkcs11Error& pe = cardError(s.error());
    EXPECT_EQ(pe.Code, CardErrorCode::pinIncorrect);
    EXPECT_EQ(pe.PinStatus, c.status);
    EXPECT_EQ(pe.Message, c.message);
    EXPECT_EQ(s.error().text(), c.message);
    // A refused login must close the session it opened, exactly once.
    EXPECT_EQ(mock_->calls("C_CloseSession"), 1);
    // tokenInfoCalls is 1 when the token's flags decide the status, and 0 when the return value
    // alone decides it.
    EXPECT_EQ(mock_->calls("C_GetTokenInfo"), c.tokenInfoCalls);
}

constexpr const char* kWrong = "Hatalı PIN.";
constexpr const char* kCountLow =
    "Hatalı PIN. Deneme hakkınız azaldı; kartınızın kilitlenmemesi için PIN'inizi dikkatle girin.";
constexpr const char* kFinalTry =
    "Hatalı PIN. Son deneme hakkınız kaldı: bir kez daha yanlış girilirse kartınız kilitlenir.";
constexpr const char* kLocked =
    "PIN kilitlendi. Kilidi PUK kodunuzla açabilir ya da sertifika sağlayıcınıza başvurabilirsiniz.";

// tokenflags 0x10000, 0x20000 and 0x40000 set the count-low, final-try and locked flags one at a
// time. 0x70000 sets all three and 0x30000 the lower two. When C_GetTokenInfo fails, the status is
// empty and the message is the plain wrong-PIN text.
INSTANTIATE_TEST_SUITE_P(
    Cases, PinStatusTest,
    ::testing::Values(PinCase{"wrong_no_flags", "", "", "0000", "", kWrong, 1},
                      PinCase{"count_low", "tokenflags=0x10000", "", "0000", "count_low", kCountLow, 1},
                      PinCase{"final_try", "tokenflags=0x20000", "", "0000", "final_try", kFinalTry, 1},
                      PinCase{"locked_flag", "tokenflags=0x40000", "", "0000", "locked", kLocked, 1},
                      // Locked beats final try; final try beats count low.
                      PinCase{"locked_and_final", "tokenflags=0x70000", "", "0000", "locked", kLocked, 1},
                      PinCase{"final_and_low", "tokenflags=0x30000", "", "0000", "final_try", kFinalTry, 1},
                      // The return value alone says locked: the token is not asked.
                      PinCase{"pin_locked_rv", "", "fail C_Login 0xA4\n", "1234", "locked", kLocked, 0},
                      PinCase{"token_info_fails", "tokenflags=0x20000", "fail C_GetTokenInfo 0x30\n", "0000", "",
                              kWrong, 1},
                      // Any login failure counts as a wrong PIN, e.g. the card pulled out.
                      PinCase{"device_removed", "", "fail C_Login 0x32\n", "1234", "", kWrong, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MockSessionTest, CloseFailureAfterFailedLoginIsOnlyAWarning)
{
    // LogCapture collects each warning as "warning [pkcs11] message | cause text".
    LogCapture log;
    mock_->script(slotLine() + "fail C_CloseSession 0x30\n");
    auto s = OpenTokenSession(lib_, 5, "0000");
    ASSERT_FALSE(s);
    EXPECT_EQ(cardError(s.error()).Code, CardErrorCode::pinIncorrect);
    // The failed close adds exactly one warning, and the returned error is still the login's
    // pinIncorrect.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0],
              "warning [pkcs11] başarısız giriş sonrası oturum kapatılamadı | pkcs11: 0x30: CKR_DEVICE_ERROR");
}

TEST_F(MockSessionTest, SessionWithoutPinNeverLogsInOrOut)
{
    mock_->resetCounts();
    {
        // An empty PIN opens the session without logging in.
        auto s = OpenTokenSession(lib_, 5, "");
        ASSERT_TRUE(s) << s.error().text();
        EXPECT_FALSE(s->loggedIn());
        EXPECT_EQ(mock_->openSessions(), 1);
        s->Close();
        // Close can be called again: the second call makes no module call, as the close count
        // below shows.
        s->Close();
    }
    EXPECT_EQ(mock_->calls("C_Login"), 0);
    EXPECT_EQ(mock_->calls("C_Logout"), 0);
    EXPECT_EQ(mock_->calls("C_CloseSession"), 1);
}

TEST_F(MockSessionTest, LoggedInSessionLogsOutAndClosesOnce)
{
    mock_->resetCounts();
    {
        auto s = OpenTokenSession(lib_, 5, "1234");
        ASSERT_TRUE(s) << s.error().text();
        EXPECT_TRUE(s->loggedIn());
        // The move hands over the handle, so the moved-from object must neither log out nor close
        // when it is destroyed.
        TokenSession moved = std::move(*s);
        moved.Close();
        moved.Close();
        EXPECT_FALSE(moved.isOpen());
    } // destructors of the moved-from and the closed session do nothing more
    // Across the move, both Close calls and both destructors, there is exactly one login, one
    // logout and one close.
    EXPECT_EQ(mock_->calls("C_Login"), 1);
    EXPECT_EQ(mock_->calls("C_Logout"), 1);
    EXPECT_EQ(mock_->calls("C_CloseSession"), 1);
}

TEST_F(MockSessionTest, DestructorClosesAForgottenSession)
{
    {
        // s is never closed by hand, so leaving the scope must close it through the destructor.
        auto s = OpenTokenSession(lib_, 5, "1234");
        ASSERT_TRUE(s);
        EXPECT_EQ(mock_->openSessions(), 1);
    }
    EXPECT_EQ(mock_->openSessions(), 0);
}

TEST_F(MockSessionTest, LogoutAndCloseFailuresAreWarnings)
{
    LogCapture log;
    // Logout fails with 0x30 and close with 0xB3, and Close still goes on to close after the
    // failed logout.
    mock_->script(slotLine() + "fail C_Logout 0x30\nfail C_CloseSession 0xB3\n");
    auto s = OpenTokenSession(lib_, 5, "1234");
    ASSERT_TRUE(s);
    s->Close();
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "warning [pkcs11] kart çıkışı yapılamadı (logout) | pkcs11: 0x30: CKR_DEVICE_ERROR",
                  "warning [pkcs11] kart oturumu kapatılamadı | pkcs11: 0xB3: CKR_SESSION_HANDLE_INVALID"}));
    // After the failed close the session counts as closed, so a second Close logs nothing more.
    s->Close();
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(MockSessionTest, OpenSessionFailure)
{
    mock_->script(slotLine() + "fail C_OpenSession 0xB1\n");
    auto s = OpenTokenSession(lib_, 5, "1234");
    ASSERT_FALSE(s);
    EXPECT_EQ(cardError(s.error()).Code, CardErrorCode::sessionOpenFailed);
    // The text is the plain message, without the 0xB1 return value.
    EXPECT_EQ(s.error().text(), "Oturum açılamadı.");
}

TEST_F(MockSessionTest, ReadsTheCertificateWithoutLogin)
{
    auto s = OpenTokenSession(lib_, 5, "");
    ASSERT_TRUE(s);
    // The certificate is read with no PIN, and X509_cmp below checks that it is the scripted one.
    auto cert = s->ReadSigningCertificate();
    ASSERT_TRUE(cert) << cert.error().text();
    EXPECT_EQ(X509_cmp(cert->cert.x509(), issued().cert.get()), 0);
    // Every search that was started was also finished: the init and final counts match.
    EXPECT_EQ(mock_->calls("C_FindObjectsInit"), mock_->calls("C_FindObjectsFinal"));
}

// garbageCert swaps in a file that is not DER, and code is the expected cardErrorCodeText.
// messagePrefix is matched with starts_with because a parse failure appends detail. finalCalled
// says whether C_FindObjectsFinal must run.
struct CertCase {
    const char* name;
    const char* slotExtra;
    const char* directives;
    bool garbageCert;
    const char* code;
    const char* messagePrefix;
    bool finalCalled;
};

void PrintTo(const CertCase& c, std::ostream* os) { *os << c.name; }

class CertificateErrorTest : public MockSessionTest, public ::testing::WithParamInterface<CertCase> {};

TEST_P(CertificateErrorTest, Fails)
{
    const CertCase& c = GetParam();
    // The line is built from slotLine first and then overwritten for "nocert", which gives slot 5
    // no certificate at all.
    std::string line =
        c.garbageCert ? "slot 5 cert=" + (dir_.path() / "garbage.der").string() + "\n" : slotLine(c.slotExtra);
    if (c.garbageCert)
        cardtest::writeFile(dir_.path() / "garbage.der", "not DER at all");
    if (std::string_view(c.slotExtra) == "nocert")
        line = "slot 5\n";
    mock_->script(line + c.directives);
    auto s = OpenTokenSession(lib_, 5, "1234");
    ASSERT_TRUE(s);
    // Reset after opening, so only the certificate search's calls are counted.
    mock_->resetCounts();
    auto cert = s->ReadSigningCertificate();
    ASSERT_FALSE(cert);
    EXPECT_EQ(cardErrorCodeText(cardError(cert.error()).Code), c.code);
    EXPECT_TRUE(cert.error().text().starts_with(c.messagePrefix)) << cert.error().text();
    EXPECT_EQ(mock_->calls("C_FindObjectsFinal"), c.finalCalled ? 1 : 0);
    // A failed read leaves the session to its owner, and its destructor closes it before TearDown
    // checks.
    EXPECT_TRUE(s->isOpen()); // the caller closes it
}

// C_FindObjectsFinal runs whenever C_FindObjectsInit succeeded, even when the find itself fails. A
// failed C_FindObjects reads as no certificate rather than as a code of its own.
INSTANTIATE_TEST_SUITE_P(Cases, CertificateErrorTest,
                         ::testing::Values(CertCase{"no_certificate", "nocert", "", false, "no_certificate",
                                                    "Kartta sertifika bulunamadı.", true},
                                           CertCase{"find_init_fails", "", "fail C_FindObjectsInit 0x30\n", false,
                                                    "find_init_failed", "Sertifika aranamadı.", false},
                                           CertCase{"find_fails", "", "fail C_FindObjects 0x30\n", false,
                                                    "no_certificate", "Kartta sertifika bulunamadı.", true},
                                           CertCase{"value_unreadable", "", "fail C_GetAttributeValue 0x11\n", false,
                                                    "cert_read_failed", "Sertifika okunamadı.", true},
                                           CertCase{"not_a_certificate", "", "", true, "cert_parse_failed",
                                                    "Sertifika çözümlenemedi: ", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MockSessionTest, FindFinalFailureDoesNotChangeTheResult)
{
    LogCapture log;
    // Every C_FindObjectsFinal fails, both in the certificate search and in the signer's key
    // search, yet both calls still succeed.
    mock_->script(slotLine() + "fail C_FindObjectsFinal 0x30\n");
    auto s = OpenTokenSession(lib_, 5, "1234");
    ASSERT_TRUE(s);
    auto cert = s->ReadSigningCertificate();
    ASSERT_TRUE(cert) << cert.error().text();
    auto signer = NewPkcs11Signer(*s, cert->cert.x509());
    ASSERT_TRUE(signer) << signer.error().text();
    // Two warnings appear in call order: the certificate search first, then the key search.
    EXPECT_EQ(
        log.lines(),
        (std::vector<std::string>{"warning [pkcs11] sertifika arama sonlandırılamadı | pkcs11: 0x30: CKR_DEVICE_ERROR",
                                  "warning [pkcs11] anahtar arama sonlandırılamadı | pkcs11: 0x30: CKR_DEVICE_ERROR"}));
}

TEST_F(MockSessionTest, SignerSignsTheDigestInfo)
{
    auto s = OpenTokenSession(lib_, 5, "1234");
    ASSERT_TRUE(s);
    auto cert = s->ReadSigningCertificate();
    ASSERT_TRUE(cert);
    auto signer = NewPkcs11Signer(*s, cert->cert.x509());
    ASSERT_TRUE(signer) << signer.error().text();
    // The signer's public key must equal the certificate's, as compared by EVP_PKEY_eq.
    EXPECT_EQ(EVP_PKEY_eq((*signer)->Public(), X509_get0_pubkey(issued().cert.get())), 1);

    // The digest holds the bytes 0 to 31, so a shifted or cut-off copy would show in the check
    // below.
    std::array<unsigned char, 32> digest{};
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<unsigned char>(i);
    auto sig = (*signer)->Sign(digest, "SHA-256");
    ASSERT_TRUE(sig) << sig.error().text();
    // The mock answers every C_Sign with 256 bytes of 0x5A, so this checks only that the result
    // comes back unchanged.
    EXPECT_EQ(*sig, std::vector<unsigned char>(256, 0x5A));

    const std::vector<unsigned char> sent = mock_->lastSignData();
    // SHA-256 input goes out wrapped: 19 prefix bytes, then the 32-byte digest, 19 + 32 = 51
    // bytes.
    ASSERT_EQ(sent.size(), 51u);
    const std::vector<unsigned char> prefix{0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                            0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    EXPECT_EQ(std::vector<unsigned char>(sent.begin(), sent.begin() + 19), prefix);
    EXPECT_EQ(std::vector<unsigned char>(sent.begin() + 19, sent.end()),
              std::vector<unsigned char>(digest.begin(), digest.end()));

    // No hash named: the input goes to the token unchanged. SHA-1 gets its 15-byte prefix.
    ASSERT_TRUE((*signer)->Sign(digest, ""));
    EXPECT_EQ(mock_->lastSignData(), std::vector<unsigned char>(digest.begin(), digest.end()));
    const std::array<unsigned char, 20> sha1{};
    ASSERT_TRUE((*signer)->Sign(sha1, "SHA-1"));
    // A 20-byte SHA-1 digest plus its 15-byte prefix gives 35 bytes.
    EXPECT_EQ(mock_->lastSignData().size(), 35u);
    ASSERT_TRUE((*signer)->Sign(digest, "SHA-384"));
    // A 32-byte input named SHA-384 reaches the token as 32 bytes, with no prefix added.
    EXPECT_EQ(mock_->lastSignData().size(), 32u);
}

// keyFound says whether NewPkcs11Signer succeeds, in which case Sign must fail instead. code and
// message belong to whichever step fails.
struct SignCase {
    const char* name;
    const char* slotExtra;
    const char* directives;
    const char* pin;
    bool keyFound;
    const char* code;
    const char* message;
};

void PrintTo(const SignCase& c, std::ostream* os) { *os << c.name; }

class SignerErrorTest : public MockSessionTest, public ::testing::WithParamInterface<SignCase> {};

TEST_P(SignerErrorTest, Fails)
{
    const SignCase& c = GetParam();
    mock_->script(slotLine(c.slotExtra) + c.directives);
    auto s = OpenTokenSession(lib_, 5, c.pin);
    ASSERT_TRUE(s) << s.error().text();
    auto cert = s->ReadSigningCertificate();
    ASSERT_TRUE(cert);
    auto signer = NewPkcs11Signer(*s, cert->cert.x509());
    // err takes the error of whichever step failed, so one pair of checks covers both paths.
    platform::Error err;
    if (!c.keyFound) {
        ASSERT_FALSE(signer);
        err = signer.error();
    } else {
        ASSERT_TRUE(signer) << signer.error().text();
        const std::array<unsigned char, 32> digest{};
        auto sig = (*signer)->Sign(digest, "SHA-256");
        ASSERT_FALSE(sig);
        err = sig.error();
    }
    EXPECT_EQ(cardErrorCodeText(cardError(err).Code), c.code);
    EXPECT_EQ(err.text(), c.message);
}

// key=none removes the key. An empty PIN leaves the session logged out, and the key is not found
// then either, with the same code and message.
INSTANTIATE_TEST_SUITE_P(Cases, SignerErrorTest,
                         ::testing::Values(SignCase{"no_key", "key=none", "", "1234", false, "no_private_key",
                                                    "Karta ait özel anahtar bulunamadı."},
                                           SignCase{"key_needs_login", "", "", "", false, "no_private_key",
                                                    "Karta ait özel anahtar bulunamadı."},
                                           SignCase{"sign_init_fails", "", "fail C_SignInit 0x63\n", "1234", true,
                                                    "sign_init_failed", "İmza başlatılamadı."},
                                           SignCase{"sign_fails", "", "fail C_Sign 0x30\n", "1234", true, "sign_failed",
                                                    "İmza alınamadı."}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MockSessionTest, KeySearchFailureHasItsOwnMessage)
{
    auto s = OpenTokenSession(lib_, 5, "1234");
    ASSERT_TRUE(s);
    auto cert = s->ReadSigningCertificate();
    ASSERT_TRUE(cert);
    // The failure is scripted after the certificate was read, so it hits only the signer's key
    // search, which reports findInitFailed with its own text.
    mock_->script(slotLine() + "fail C_FindObjectsInit 0x30\n");
    auto signer = NewPkcs11Signer(*s, cert->cert.x509());
    ASSERT_FALSE(signer);
    EXPECT_EQ(cardError(signer.error()).Code, CardErrorCode::findInitFailed);
    EXPECT_EQ(signer.error().text(), "Anahtar aranamadı.");
}

TEST_F(MockSessionTest, SignerAfterCloseFailsWithoutTouchingTheModule)
{
    auto s = OpenTokenSession(lib_, 5, "1234");
    ASSERT_TRUE(s);
    auto cert = s->ReadSigningCertificate();
    ASSERT_TRUE(cert);
    auto signer = NewPkcs11Signer(*s, cert->cert.x509());
    ASSERT_TRUE(signer);
    // The signer outlives the session it came from, so Sign must then fail without reaching the
    // module.
    s->Close();
    mock_->resetCounts();
    const std::array<unsigned char, 32> digest{};
    auto sig = (*signer)->Sign(digest, "SHA-256");
    ASSERT_FALSE(sig);
    EXPECT_EQ(cardError(sig.error()).Code, CardErrorCode::signInitFailed);
    // Zero after resetCounts: no call was made to the module.
    EXPECT_EQ(mock_->calls("C_SignInit"), 0);
}

// A key that asks for the PIN before every use gets a context-specific login after each C_SignInit,
// with the PIN the session was opened with; a refused one is answered like a refused user login.
struct ContextLoginCase {
    const char* name;
    const char* slotExtra;
    const char* directives;
    int logins;       // C_Login calls for the session and two signatures
    const char* code; // of the first signature; empty: both succeed
    // The expected PinStatus of the first signature's error. Its text must equal pinStatusMessage
    // of that status.
    const char* pinStatus;
};

void PrintTo(const ContextLoginCase& c, std::ostream* os) { *os << c.name; }

class ContextLoginTest : public MockSessionTest, public ::testing::WithParamInterface<ContextLoginCase> {};

TEST_P(ContextLoginTest, SignsOrRefuses)
{
    const ContextLoginCase& c = GetParam();
    mock_->script(slotLine(c.slotExtra) + c.directives);
    auto s = OpenTokenSession(lib_, 5, "1234");
    ASSERT_TRUE(s) << s.error().text();
    auto cert = s->ReadSigningCertificate();
    ASSERT_TRUE(cert);
    // The signer gets the certificate's CKA_ID and the session's PIN, and it reuses that PIN for
    // each context-specific login.
    auto signer = NewPkcs11Signer(*s, cert->cert.x509(), cert->id, "1234");
    ASSERT_TRUE(signer) << signer.error().text();
    const std::array<unsigned char, 32> digest{};
    auto first = (*signer)->Sign(digest, "SHA-256");
    if (std::string_view(c.code).empty()) {
        ASSERT_TRUE(first) << first.error().text();
        ASSERT_TRUE((*signer)->Sign(digest, "SHA-256"));
    } else {
        ASSERT_FALSE(first);
        EXPECT_EQ(cardErrorCodeText(cardError(first.error()).Code), c.code);
        EXPECT_EQ(cardError(first.error()).PinStatus, c.pinStatus);
        EXPECT_EQ(first.error().text(), pinStatusMessage(c.pinStatus));
    }
    // With alwaysauth=1 there are three logins: one for the session and one per signature. nth=2
    // fails the second C_Login, which is the first context login, so the second signature is never
    // tried and the count stops at 2.
    EXPECT_EQ(mock_->calls("C_Login"), c.logins);
}

// 0xA0 with final-try flags reads as final_try, 0xA4 reads as locked, and 0x32 reads as
// pin_incorrect with an empty status, just as in the user-login cases.
INSTANTIATE_TEST_SUITE_P(Cases, ContextLoginTest,
                         ::testing::Values(ContextLoginCase{"ordinary_key_logs_in_once", "", "", 1, "", ""},
                                           ContextLoginCase{"pin_before_every_use", "alwaysauth=1", "", 3, "", ""},
                                           ContextLoginCase{"refused_with_final_try", "alwaysauth=1 tokenflags=0x20000",
                                                            "fail C_Login 0xA0 nth=2\n", 2, "pin_incorrect",
                                                            "final_try"},
                                           ContextLoginCase{"locked", "alwaysauth=1", "fail C_Login 0xA4 nth=2\n", 2,
                                                            "pin_incorrect", "locked"},
                                           ContextLoginCase{"card_gone", "alwaysauth=1", "fail C_Login 0x32 nth=2\n", 2,
                                                            "pin_incorrect", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MockSessionTest, TheKeyIsTheOneWithTheCertificatesID)
{
    // The certificate's CKA_ID names the key; a module whose key carries another ID still signs with
    // its first key, as a card without IDs always did.
    for (const char* keyID : {"0a0b", ""}) {
        SCOPED_TRACE(keyID);
        mock_->script(slotLine(std::string("id=") + keyID));
        auto s = OpenTokenSession(lib_, 5, "1234");
        ASSERT_TRUE(s);
        auto cert = s->ReadSigningCertificate();
        ASSERT_TRUE(cert);
        EXPECT_EQ(cert->id.size(), std::string_view(keyID).size() / 2);
        mock_->resetCounts();
        auto signer = NewPkcs11Signer(*s, cert->cert.x509(), cert->id, "1234");
        ASSERT_TRUE(signer) << signer.error().text();
        // A matching ID finds the key in one search.
        EXPECT_EQ(mock_->calls("C_FindObjectsInit"), 1);
        mock_->resetCounts();
        const std::vector<unsigned char> otherID{0x01};
        auto fallback = NewPkcs11Signer(*s, cert->cert.x509(), otherID, "1234");
        ASSERT_TRUE(fallback) << fallback.error().text();
        // With an ID no key has, two searches run and both are finished; the second finds the
        // first key.
        EXPECT_EQ(mock_->calls("C_FindObjectsInit"), 2);
        EXPECT_EQ(mock_->calls("C_FindObjectsInit"), mock_->calls("C_FindObjectsFinal"));
        // The fallback search lands on the same key object as the ID search.
        EXPECT_EQ((*fallback)->keyObject(), (*signer)->keyObject());
        // No alwaysauth attribute is in the script, so the key needs no context login.
        EXPECT_FALSE((*signer)->alwaysAuthenticate());
    }
}

} // namespace
} // namespace tarvikvx
