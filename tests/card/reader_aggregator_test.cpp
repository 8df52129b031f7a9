// The aggregator over several mock modules: slot resolution across vendors, the lock, the watcher's scan.

#include <future>
#include <map>
#include <thread>
#include <unordered_map>

#include <gtest/gtest.h>

#include "card/reader_aggregator.hpp"
#include "card_fixtures.hpp"
#include "dn/dn.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tarvikvx {
namespace {

using cardtest::LogCapture;
using cardtest::MockModule;
using testsupport::TempDir;

// Tests ReaderAggregator over two mock modules bound, in this order, as vendors akis (A) and
// custom-0 (B). Slot lookups try bindings in binding order and the first one listing a slot serves
// it, and the Locked methods expect the caller to hold the lock from agg_.lock(). scanSlots and
// readSlotCertificate return without doing any work while another thread holds that lock.
// scanSlots maps each vendor and slot to reader text, label and token presence, and takes the
// previous map so known tokens and failed vendors keep their state. vendor() fills Vendor with the
// name first, then the id.
Vendor vendor(const std::string& id, const std::string& name) { return Vendor{name, id, {}}; }

class AggregatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Two different subjects let a test tell from the certificate which vendor served a slot.
        certA_ = writeCert("A KULLANICI", "a.der");
        certB_ = writeCert("B KULLANICI", "b.der");
        mockA_ = std::make_unique<MockModule>(dir_.path() / "a");
        mockB_ = std::make_unique<MockModule>(dir_.path() / "b");
    }

    void TearDown() override
    {
        // Every aggregator call that opened a session must have closed it by now, on both modules.
        EXPECT_EQ(mockA_->openSessions(), 0);
        EXPECT_EQ(mockB_->openSessions(), 0);
    }

    // Key generation is slow: the certificates are made once for the whole program.
    std::string writeCert(const std::string& cn, const std::string& file)
    {
        static const testsupport::TestCA ca = testsupport::TestCA::create("Agg CA", testsupport::KeyType::ecP256);
        // The CA and this map are function-local statics, so each DER is made once per common name
        // for the whole program, while the file is written anew in each test's directory.
        static std::map<std::string, std::string> ders;
        if (!ders.contains(cn)) {
            testsupport::CertOptions o;
            o.commonName = cn;
            o.keyType = testsupport::KeyType::ecP256;
            ders[cn] = ca.issue(o).certDer();
        }
        const auto p = dir_.path() / file;
        cardtest::writeFile(p, ders[cn]);
        return p.string();
    }

    // Loads both mocks as bindings "akis" (A) and "custom-0" (B), in that order.
    void load(const std::string& scriptA, const std::string& scriptB)
    {
        mockA_->script(scriptA);
        mockB_->script(scriptB);
        auto a = NewPkcs11Library(mockA_->path());
        auto b = NewPkcs11Library(mockB_->path());
        // A failed assertion here returns only from load, so the calling test goes on unless it
        // checks for a fatal failure.
        ASSERT_TRUE(a && b);
        // Binding order decides lookups: a slot that both modules list goes to A.
        agg_.addBinding(vendor("akis", "AKİS"), *a);
        agg_.addBinding(vendor("custom-0", "Özel: libmockp11.so"), *b);
    }

    const Pkcs11Error* cardError(const platform::Error& e) const { return platform::errors::as<Pkcs11Error>(e); }

    TempDir dir_;
    std::string certA_, certB_;
    std::unique_ptr<MockModule> mockA_, mockB_;
    ReaderAggregator agg_;
};

TEST_F(AggregatorTest, SameSlotInTwoVendorsIsListedTwiceAndTheFirstWins)
{
    load("slot 0 label=\"KART A\" cert=" + certA_ + "\n", "slot 0 label=\"KART B\" cert=" + certB_ + "\n");

    // Readers from both vendors are listed, A's first, each tagged with its vendor's ID and name.
    auto readers = agg_.ListAllReaders();
    ASSERT_TRUE(readers);
    ASSERT_EQ(readers->size(), 2u);
    EXPECT_EQ((*readers)[0].VendorID, "akis");
    EXPECT_EQ((*readers)[0].VendorName, "AKİS");
    EXPECT_EQ((*readers)[0].Label, "KART A");
    EXPECT_EQ((*readers)[1].VendorID, "custom-0");
    EXPECT_EQ((*readers)[1].Label, "KART B");
    EXPECT_EQ((*readers)[1].SlotID, 0u);

    // Slot 0 is read from A both with and without a PIN, and B is never asked for a session.
    for (const char* pin : {"", "1234"}) {
        auto info = agg_.ReadCertificate(0, pin);
        ASSERT_TRUE(info) << info.error().text();
        EXPECT_EQ(info->Subject, "CN=A KULLANICI,C=TR");
        EXPECT_EQ(info->SlotID, 0u);
    }
    EXPECT_EQ(mockB_->calls("C_OpenSession"), 0);
    EXPECT_EQ(
        [&] {
            // held keeps the lock while readerCountLocked runs, and the lambda releases it when it
            // returns.
            const auto held = agg_.lock();
            return agg_.readerCountLocked();
        }(),
        2u);
}

TEST_F(AggregatorTest, SlotOnlyTheSecondVendorListsIsServedByIt)
{
    load("slot 0 cert=" + certA_ + "\n", "slot 9 cert=" + certB_ + "\n");
    // Slot 9 exists only in B, so the lookup passes over A.
    auto info = agg_.ReadCertificate(9, "");
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->Subject, "CN=B KULLANICI,C=TR");
    auto lib = [&] {
        const auto held = agg_.lock();
        return agg_.findLibraryForSlotLocked(9);
    }();
    ASSERT_TRUE(lib);
    EXPECT_EQ(lib->path(), mockB_->path());
}

TEST_F(AggregatorTest, WrongPinDoesNotTryTheSecondVendor)
{
    // B would accept 0000, but a wrong PIN on A is final: A's error comes back with its final_try
    // status, and B opens no session.
    load("slot 0 cert=" + certA_ + " tokenflags=0x20000\n", "slot 0 cert=" + certB_ + " pin=0000\n");
    auto info = agg_.ReadCertificate(0, "0000");
    ASSERT_FALSE(info);
    ASSERT_NE(cardError(info.error()), nullptr);
    EXPECT_EQ(cardError(info.error())->Code, CardErrorCode::pinIncorrect);
    EXPECT_EQ(cardError(info.error())->PinStatus, "final_try");
    EXPECT_EQ(mockB_->calls("C_OpenSession"), 0);
}

TEST_F(AggregatorTest, NoTokenForUnknownSlotAndEmptyReader)
{
    load("slot 0 present=0 cert=" + certA_ + "\n", "slot 1 cert=" + certB_ + "\n");
    // A's slot 0 holds no token and no binding lists slot 2, so both slots give noToken from both
    // entry points.
    for (CK_SLOT_ID slot : {CK_SLOT_ID{0}, CK_SLOT_ID{2}}) {
        auto info = agg_.ReadCertificate(slot, "");
        ASSERT_FALSE(info);
        ASSERT_NE(cardError(info.error()), nullptr);
        EXPECT_EQ(cardError(info.error())->Code, CardErrorCode::noToken);
        EXPECT_EQ(info.error().text(), "Bu slot için kart okuyucu bulunamadı.");
        auto sess = [&] {
            const auto held = agg_.lock();
            return agg_.openSlotSessionLocked(slot, "1234");
        }();
        ASSERT_FALSE(sess);
        EXPECT_EQ(cardError(sess.error())->Code, CardErrorCode::noToken);
    }
}

TEST_F(AggregatorTest, FailingListingIsLoggedAndSkippedForCertificates)
{
    LogCapture log;
    // A's listing fails, so slot 0 falls through to B, with one warning whose cause is the
    // slot-list message.
    load("slot 0 cert=" + certA_ + "\nfail C_GetSlotList 0x30\n", "slot 0 cert=" + certB_ + "\n");
    auto info = agg_.ReadCertificate(0, "");
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->Subject, "CN=B KULLANICI,C=TR");
    EXPECT_EQ(
        log.lines(),
        std::vector<std::string>{"warning [pkcs11] kart okuyucular listelenemedi | Kart okuyucular listelenemedi."});

    // The reader list skips it silently.
    auto readers = agg_.ListAllReaders();
    // The listing and the count both skip A without adding a log line.
    ASSERT_TRUE(readers);
    EXPECT_EQ(readers->size(), 1u);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(
        [&] {
            const auto held = agg_.lock();
            return agg_.readerCountLocked();
        }(),
        1u);
}

TEST_F(AggregatorTest, CertificateErrorsPassThroughAndCloseTheSession)
{
    // A's slot 0 has no certificate and B's certificate search fails to start. Each error comes
    // back as it is, and TearDown checks that both sessions were closed.
    load("slot 0\n", "slot 1 cert=" + certB_ + "\nfail C_FindObjectsInit 0x30\n");
    auto none = agg_.ReadCertificate(0, "1234");
    ASSERT_FALSE(none);
    EXPECT_EQ(cardError(none.error())->Code, CardErrorCode::noCertificate);
    auto find = agg_.ReadCertificate(1, "");
    ASSERT_FALSE(find);
    EXPECT_EQ(cardError(find.error())->Code, CardErrorCode::findInitFailed);
}

TEST_F(AggregatorTest, SigningSessionSignsAndIsClosedByItsOwner)
{
    load("slot 4 cert=" + certA_ + "\n", "slot 5 cert=" + certB_ + " key=none\n");
    {
        // The lock must be held for the whole use of the returned session, and it is released at
        // the end of this scope.
        auto lock = agg_.lock();
        auto sess = agg_.openSlotSessionLocked(4, "1234");
        ASSERT_TRUE(sess) << sess.error().text();
        // A PIN was given, so the returned session is logged in and comes with the certificate and
        // a ready signer.
        EXPECT_TRUE(sess->session.loggedIn());
        EXPECT_EQ(distinguishedNameText(X509_get_subject_name(sess->cert.x509())), "CN=A KULLANICI,C=TR");
        const std::array<unsigned char, 32> digest{};
        ASSERT_TRUE(sess->signer->Sign(digest, "SHA-256"));
        // 51 bytes, the SHA-256 prefix and the 32-byte digest, reach A's module.
        EXPECT_EQ(mockA_->lastSignData().size(), 51u);
        EXPECT_EQ(mockA_->openSessions(), 1);
        // Closing is the owner's job: the aggregator does not close a session it handed out.
        sess->session.Close();
    }
    // Failures after the session was opened close it before returning.
    auto lock = agg_.lock();
    // B's slot 5 has no key, so the session opened for it is closed before the error returns, as
    // the count below shows.
    auto noKey = agg_.openSlotSessionLocked(5, "1234");
    ASSERT_FALSE(noKey);
    EXPECT_EQ(cardError(noKey.error())->Code, CardErrorCode::noPrivateKey);
    EXPECT_EQ(mockB_->openSessions(), 0);
    // A wrong PIN on slot 4 also leaves no session open, which TearDown confirms.
    auto wrong = agg_.openSlotSessionLocked(4, "9999");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(cardError(wrong.error())->Code, CardErrorCode::pinIncorrect);
}

TEST_F(AggregatorTest, WatcherGivesUpAtOnceWhileTheLockIsHeld)
{
    load("slot 0 cert=" + certA_ + "\n", "slot 0 cert=" + certB_ + "\n");
    // A previous map to pass in. Its contents do not matter here, because no scan runs while the
    // lock is held.
    SlotMap previous{{SlotKey{"akis", 0}, SlotState{"r", "old", true}}};
    auto lock = agg_.lock();
    // Run on another thread: the lock is this thread's. Both calls come back while it is still held.
    auto scan = std::async(std::launch::async, [&] { return agg_.scanSlots(previous); });
    auto read = std::async(std::launch::async, [&] { return agg_.readSlotCertificate("akis", 0); });
    EXPECT_FALSE(scan.get().has_value());
    const SlotCertificateRead r = read.get();
    // Not attempted and no error, so the watcher can tell a skipped read from a failed one.
    EXPECT_FALSE(r.attempted);
    EXPECT_FALSE(r.error.has_value());
    EXPECT_EQ(r.cert, nullptr);
    // No module call was made while the calls were skipped.
    EXPECT_EQ(mockA_->calls("C_GetSlotList"), 0);
    lock.unlock();
    // Once the lock is released, the same scan runs and yields a map.
    EXPECT_TRUE(agg_.scanSlots(previous).has_value());
}

TEST_F(AggregatorTest, ScanKeepsTheStatesOfAVendorWhoseListingFails)
{
    load("slot 0 label=\"A0\" reader=\"RA\"\n", "slot 2 label=\"B2\" reader=\"RB\"\n");
    // A scan from an empty map reads every slot, taking reader text from reader= and the label
    // from label=.
    auto first = agg_.scanSlots({});
    ASSERT_TRUE(first);
    const SlotMap expected{{SlotKey{"akis", 0}, SlotState{"RA", "A0", true}},
                           {SlotKey{"custom-0", 2}, SlotState{"RB", "B2", true}}};
    EXPECT_EQ(*first, expected);

    // A's module fails; B's card goes and a new reader comes.
    mockA_->script("fail C_GetSlotList 0x30\n");
    mockB_->script("slot 2 present=0 reader=\"RB\"\nslot 3 present=0 reader=\"RB3\"\n");
    auto second = agg_.scanSlots(*first);
    ASSERT_TRUE(second);
    const SlotMap expected2{{SlotKey{"akis", 0}, SlotState{"RA", "A0", true}},
                            {SlotKey{"custom-0", 2}, SlotState{"RB", "", false}},
                            {SlotKey{"custom-0", 3}, SlotState{"RB3", "", false}}};
    EXPECT_EQ(*second, expected2);

    // A slot whose C_GetSlotInfo fails fails the whole binding too.
    mockA_->script("slot 0 label=\"A0\" reader=\"RA\"\nslot 1\nfail C_GetSlotInfo 0x30 slot=1\n");
    mockB_->script("");
    auto third = agg_.scanSlots(*second);
    ASSERT_TRUE(third);
    const SlotMap expected3{{SlotKey{"akis", 0}, SlotState{"RA", "A0", true}}};
    EXPECT_EQ(*third, expected3);
}

TEST_F(AggregatorTest, KnownTokenKeepsItsLabelWithoutAskingTheToken)
{
    load("slot 0 label=\"FIRST\"\n", "");
    auto s1 = agg_.scanSlots({});
    ASSERT_TRUE(s1);
    // With no reader= in the script, the mock names slot 0's reader "Mock Reader 0".
    EXPECT_EQ(s1->at(SlotKey{"akis", 0}), (SlotState{"Mock Reader 0", "FIRST", true}));

    // The token is not new: its label stays, and it is not asked.
    mockA_->script("slot 0 label=\"SECOND\"\n");
    mockA_->resetCounts();
    auto s2 = agg_.scanSlots(*s1);
    ASSERT_TRUE(s2);
    EXPECT_EQ(s2->at(SlotKey{"akis", 0}).label, "FIRST");
    // A token present in both scans counts as the same token: C_GetTokenInfo is not called, so the
    // new label is never seen.
    EXPECT_EQ(mockA_->calls("C_GetTokenInfo"), 0);

    // Removed and inserted again: read anew.
    mockA_->script("slot 0 present=0\n");
    auto s3 = agg_.scanSlots(*s2);
    ASSERT_TRUE(s3);
    // Once a scan sees no token, the next token present is new and its label is read, which gives
    // THIRD.
    EXPECT_FALSE(s3->at(SlotKey{"akis", 0}).hasToken);
    mockA_->script("slot 0 label=\"THIRD\"\n");
    auto s4 = agg_.scanSlots(*s3);
    ASSERT_TRUE(s4);
    EXPECT_EQ(s4->at(SlotKey{"akis", 0}), (SlotState{"Mock Reader 0", "THIRD", true}));
}

// A token in a reader whose information the driver cannot give is no card: not when it appears,
// and not once a listing has found a known token so (a driver that lost it after an error).
TEST_F(AggregatorTest, AnUnreadableTokenIsNoCardUntilItAnswers)
{
    load("slot 0 label=\"FIRST\"\nfail C_GetTokenInfo 0x30\n", "");
    auto s1 = agg_.scanSlots({});
    ASSERT_TRUE(s1);
    // C_GetTokenInfo fails when the token appears, so the slot is recorded with no token and no
    // label.
    EXPECT_EQ(s1->at(SlotKey{"akis", 0}), (SlotState{"Mock Reader 0", "", false}));
    mockA_->script("slot 0 label=\"FIRST\"\n");
    auto s2 = agg_.scanSlots(*s1);
    ASSERT_TRUE(s2);
    EXPECT_EQ(s2->at(SlotKey{"akis", 0}), (SlotState{"Mock Reader 0", "FIRST", true}));

    // The driver loses the token: the scan alone does not ask, the next listing finds out.
    mockA_->script("slot 0 label=\"FIRST\"\nfail C_GetTokenInfo 0x30\n");
    ASSERT_TRUE(agg_.scanSlots(*s2));
    // The scan keeps hasToken for a known token without asking the token, so the failure goes
    // unseen here.
    EXPECT_TRUE(agg_.scanSlots(*s2)->at(SlotKey{"akis", 0}).hasToken);
    LogCapture log;
    // The listing asks the token, fails, logs one warning with slot and reader, and returns no
    // readers. After it, the scan reports the slot as empty.
    EXPECT_TRUE(agg_.ListAllReaders().value().empty());
    auto s3 = agg_.scanSlots(*s2);
    ASSERT_TRUE(s3);
    EXPECT_EQ(s3->at(SlotKey{"akis", 0}), (SlotState{"Mock Reader 0", "", false}));
    EXPECT_EQ(
        log.lines(),
        (std::vector<std::string>{"warning [pkcs11] Sürücü takılı karta artık erişemiyor; kart çıkarılmış sayılıyor | "
                                  "slot=0 reader=Mock Reader 0: pkcs11: 0x30: CKR_DEVICE_ERROR"}));

    // Back once the driver answers again.
    mockA_->script("slot 0 label=\"FIRST\"\n");
    // With C_GetTokenInfo answering again, the slot counts as a newly inserted token and its label
    // is read.
    auto s4 = agg_.scanSlots(*s3);
    ASSERT_TRUE(s4);
    EXPECT_EQ(s4->at(SlotKey{"akis", 0}), (SlotState{"Mock Reader 0", "FIRST", true}));
}

TEST_F(AggregatorTest, BlankTokenIsNoCardForTheListingTheCountOrTheScan)
{
    load("slot 0 label=\"A0\" reader=\"RA\"\nslot 1 label=\"BLANK\" reader=\"RBLANK\" initialized=0\n", "");
    auto readers = agg_.ListAllReaders();
    ASSERT_TRUE(readers);
    ASSERT_EQ(readers->size(), 1u);
    EXPECT_EQ(readers->front().SlotID, 0u);
    {
        auto lock = agg_.lock();
        // The count leaves out the blank token too.
        EXPECT_EQ(agg_.readerCountLocked(), 1u);
    }
    auto s1 = agg_.scanSlots({});
    ASSERT_TRUE(s1);
    // The scan keeps the blank token's reader but records no label and no token.
    const SlotMap expected{{SlotKey{"akis", 0}, SlotState{"RA", "A0", true}},
                           {SlotKey{"akis", 1}, SlotState{"RBLANK", "", false}}};
    EXPECT_EQ(*s1, expected);

    // Initialised while it stays in the reader: from then on it is a card everywhere.
    mockA_->script("slot 0 label=\"A0\" reader=\"RA\"\nslot 1 label=\"NEW\" reader=\"RBLANK\"\n");
    auto s2 = agg_.scanSlots(*s1);
    ASSERT_TRUE(s2);
    // Without initialized=0 the same slot now counts as a card, with its new label, both in the
    // scan and in the listing.
    EXPECT_EQ(s2->at(SlotKey{"akis", 1}), (SlotState{"RBLANK", "NEW", true}));
    readers = agg_.ListAllReaders();
    ASSERT_TRUE(readers);
    EXPECT_EQ(readers->size(), 2u);
}

TEST_F(AggregatorTest, ReadSlotCertificateForTheWatcher)
{
    load("slot 0 cert=" + certA_ + "\nslot 1\n", "slot 0 cert=" + certB_ + "\n");
    // readSlotCertificate names the vendor and slot directly, with no first-wins lookup: custom-0
    // slot 0 gives B's certificate although A also has a slot 0.
    auto ok = agg_.readSlotCertificate("custom-0", 0);
    EXPECT_TRUE(ok.attempted);
    ASSERT_FALSE(ok.error.has_value()) << ok.error->text();
    ASSERT_NE(ok.cert, nullptr);
    EXPECT_EQ(distinguishedNameText(X509_get_subject_name(ok.cert.get())), "CN=B KULLANICI,C=TR");

    // etoken appears in VendorList but has no binding here. attempted is still true, and the error
    // is matched to the errVendorNotLoaded sentinel with errors::is.
    auto unknown = agg_.readSlotCertificate("etoken", 0);
    EXPECT_TRUE(unknown.attempted);
    ASSERT_TRUE(unknown.error.has_value());
    EXPECT_TRUE(platform::errors::is(*unknown.error, errVendorNotLoaded()));
    EXPECT_EQ(unknown.error->text(), "vendor library not loaded");

    auto none = agg_.readSlotCertificate("akis", 1);
    EXPECT_TRUE(none.attempted);
    ASSERT_TRUE(none.error.has_value());
    EXPECT_EQ(cardError(*none.error)->Code, CardErrorCode::noCertificate);
    // The certificate is read without logging in.
    EXPECT_EQ(mockA_->calls("C_Login"), 0);
}

TEST(AggregatorVendors, VendorListAndLoadedIDs)
{
    TempDir dir;
    MockModule mock(dir.path());
    mock.script("");
    auto lib = NewPkcs11Library(mock.path());
    ASSERT_TRUE(lib);
    ReaderAggregator agg;
    // All three bindings share one library, and only their vendor entries differ.
    agg.addBinding(vendor("akis", "AKİS"), *lib);
    agg.addBinding(vendor("custom-0", "Özel: a.so"), *lib);
    agg.addBinding(vendor("custom-3", "Özel: b.so"), *lib);

    const auto list = agg.VendorList();
    // Six built-in vendors always appear in a fixed order, followed by one entry per custom
    // binding: 6 + 2 = 8.
    ASSERT_EQ(list.size(), 8u);
    EXPECT_EQ(list[0].ID, "akis");
    EXPECT_EQ(list[0].Path, mock.path());
    EXPECT_TRUE(list[0].Loaded);
    const std::vector<std::string> absent{"safesign", "etoken", "siemens", "gemalto", "cardos"};
    for (std::size_t i = 0; i < absent.size(); ++i) {
        EXPECT_EQ(list[i + 1].ID, absent[i]);
        EXPECT_TRUE(list[i + 1].Path.empty());
        EXPECT_FALSE(list[i + 1].Loaded);
    }
    EXPECT_EQ(list[2].Name, "SafeNet eToken");
    EXPECT_EQ(list[6].ID, "custom-0");
    EXPECT_EQ(list[6].Name, "Özel: a.so");
    EXPECT_TRUE(list[6].Loaded);
    EXPECT_EQ(list[7].ID, "custom-3");

    // The custom bindings are reported once, as "custom", after the built-in IDs.
    EXPECT_EQ(agg.loadedVendorIDs(), (std::vector<std::string>{"akis", "custom"}));
    EXPECT_TRUE(ReaderAggregator().loadedVendorIDs().empty());
    // With no bindings the list still holds the six built-in vendors, none of them loaded.
    EXPECT_EQ(ReaderAggregator().VendorList().size(), 6u);
}

TEST(CertificateInfo, FieldsInTheirTextForms)
{
    const auto ca = testsupport::TestCA::create("Info CA", testsupport::KeyType::ecP256);
    testsupport::CertOptions o;
    o.keyType = testsupport::KeyType::ecP256;
    o.commonName = "TEST KULLANICI";
    o.serialNumberAttr = "12345678901";
    o.serial = 1234567890123456789LL;
    o.notBefore =
        std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + std::chrono::hours(9) + std::chrono::minutes(30);
    o.notAfter = std::chrono::sys_days{std::chrono::year{2051} / 12 / 31} + std::chrono::hours(23) +
        std::chrono::minutes(59) + std::chrono::seconds(59);
    const auto issued = ca.issue(o);
    // The slot ID is copied through unchanged.
    const CertificateInfo info = certificateInfoFrom(42, issued.cert.get());
    EXPECT_EQ(info.SlotID, 42u);
    // The subject lists its attributes in the order shown, SERIALNUMBER first. The serial prints
    // in decimal, and both dates print as UTC to the second, with a Z suffix.
    EXPECT_EQ(info.Subject, "SERIALNUMBER=12345678901,CN=TEST KULLANICI,C=TR");
    EXPECT_EQ(info.Issuer, distinguishedNameText(X509_get_subject_name(ca.cert())));
    EXPECT_EQ(info.SerialNumber, "1234567890123456789");
    EXPECT_EQ(info.ValidFrom, "2024-03-01T09:30:00Z");
    EXPECT_EQ(info.ValidTo, "2051-12-31T23:59:59Z");
}

} // namespace
} // namespace tarvikvx
