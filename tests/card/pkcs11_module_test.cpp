// Loading and initialising modules, the caller's error values, and slot listing, on the mock module.

#include <dlfcn.h>

#include <cmath>

#include <gtest/gtest.h>

#include "card/pkcs11_library.hpp"
#include "card/pkcs11_module.hpp"
#include "card_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace tarvikvx {
namespace {

using cardtest::MockModule;
using testsupport::TempDir;

// Tests loading a PKCS#11 module from a path, the primary and fallback C_Initialize attempts, how
// return-value errors are written, padded-text trimming and slot listing. Each test runs against a
// MockModule whose behaviour comes from a text script of slot lines and fail directives, kept in a
// TempDir. A script can be replaced after loading, and the library meets the new behaviour on its
// next call. cardError throws when the chain holds no Pkcs11Error, so a wrong error type fails the
// test with its text instead of dereferencing null.
const Pkcs11Error& cardError(const platform::Error& e)
{
    const auto* pe = platform::errors::as<Pkcs11Error>(e);
    if (pe == nullptr)
        throw std::runtime_error("not a card error: " + e.text());
    return *pe;
}

TEST(Pkcs11CallError, CarriesReturnValueAndConstantName)
{
    // The text is "pkcs11: ", then the return value in upper-case hex with 0x, then the constant's
    // name.
    const platform::Error e = pkcs11CallError(CKR_PIN_INCORRECT);
    EXPECT_EQ(e.text(), "pkcs11: 0xA0: CKR_PIN_INCORRECT");
    EXPECT_EQ(returnValueOf(e), CKR_PIN_INCORRECT);
    // Found through a context put in front.
    EXPECT_EQ(returnValueOf(platform::Error::wrap("login", e)), CKR_PIN_INCORRECT);
    // An error whose chain carries no PKCS#11 return value reads as CKR_OK.
    EXPECT_EQ(returnValueOf(platform::Error("plain")), CKR_OK);
    EXPECT_EQ(pkcs11CallError(CKR_CRYPTOKI_ALREADY_INITIALIZED).text(),
              "pkcs11: 0x191: CKR_CRYPTOKI_ALREADY_INITIALIZED");
    // A value above CKR_VENDOR_DEFINED prints its own hex but the base constant's name, so
    // CKR_VENDOR_DEFINED + 5 shows as 0x80000005.
    EXPECT_EQ(pkcs11CallError(CKR_VENDOR_DEFINED + 5).text(), "pkcs11: 0x80000005: CKR_VENDOR_DEFINED");
}

TEST(Pkcs11Error, IsFoundInAChainAndItsTextIsTheMessage)
{
    const auto e = platform::Error::wrap("imza", pkcs11Error(CardErrorCode::pinIncorrect, "Hatalı PIN.", "final_try"));
    const auto* pe = platform::errors::as<Pkcs11Error>(e);
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->Code, CardErrorCode::pinIncorrect);
    EXPECT_EQ(pe->PinStatus, "final_try");
    // The cause's own text is exactly the message: the "imza" context and the final_try status are
    // not part of it.
    EXPECT_EQ(e.cause()->text(), "Hatalı PIN.");
}

TEST(TrimPadded, RemovesTrailingBlanksOnly)
{
    // Leading and inner blanks stay and only the trailing run goes, so these eight bytes give " A
    // B", four characters long.
    const unsigned char f[8] = {' ', 'A', ' ', 'B', ' ', ' ', ' ', ' '};
    EXPECT_EQ(trimPadded(f), " A B");
    // A NUL ends the text early, and every byte after it, blanks included, is dropped, giving "X".
    const unsigned char nul[4] = {'X', 0, ' ', ' '};
    EXPECT_EQ(trimPadded(nul), "X");
}

// One initialisation scenario. script is put in front of a one-slot script, loads says whether
// NewPkcs11Library must succeed, and message is the exact text a failed load must give.
struct InitCase {
    const char* name;
    const char* script;
    bool loads;
    const char* message; // for a failed load
};

// Makes gtest print the case name instead of the struct's bytes in failure output.
void PrintTo(const InitCase& c, std::ostream* os) { *os << c.name; }

class InitialisationTest : public ::testing::TestWithParam<InitCase> {};

TEST_P(InitialisationTest, PrimaryThenFallback)
{
    const InitCase& c = GetParam();
    TempDir dir;
    MockModule mock(dir.path());
    // Every case adds slot 0, so a successful load must list exactly one reader.
    mock.script(std::string(c.script) + "slot 0 label=\"T\"\n");

    auto lib = NewPkcs11Library(mock.path());
    // A failed load must carry libraryLoadFailed, with the same text both in Message and in the
    // error's own text.
    if (!c.loads) {
        ASSERT_FALSE(lib);
        EXPECT_EQ(cardError(lib.error()).Code, CardErrorCode::libraryLoadFailed);
        EXPECT_EQ(cardError(lib.error()).Message, c.message);
        EXPECT_EQ(lib.error().text(), c.message);
        return;
    }
    ASSERT_TRUE(lib) << lib.error().text();
    // Listing works only on an initialised instance: the fallback reached the module we hold.
    auto readers = (*lib)->ListReadersWithTokens();
    ASSERT_TRUE(readers) << readers.error().text();
    ASSERT_EQ(readers->size(), 1u);
}

// init sets the primary C_Initialize result and init_null sets the fallback's. 0xA (CKR_CANT_LOCK)
// on the primary alone still loads, and 0x191 (already initialised) from both is accepted. Any
// other fallback failure fails the load, with a message that quotes the primary as a pkcs11 text
// and the fallback's value in lower-case hex.
INSTANTIATE_TEST_SUITE_P(
    Cases, InitialisationTest,
    ::testing::Values(
        InitCase{"primary_ok", "", true, ""}, InitCase{"locking_rejected_null_accepted", "init 0xA\n", true, ""},
        InitCase{"already_initialised_twice", "init 0x191\ninit_null 0x191\n", true, ""},
        InitCase{"both_fail", "init 0x6\ninit_null 0x5\n", false,
                 "PKCS#11 init başarısız (primary: pkcs11: 0x6: CKR_FUNCTION_FAILED, fallback: C_Initialize(NULL) "
                 "returned 0x5)"},
        InitCase{"fallback_other_error", "init 0xA\ninit_null 0x1A0\n", false,
                 "PKCS#11 init başarısız (primary: pkcs11: 0xA: CKR_CANT_LOCK, fallback: C_Initialize(NULL) "
                 "returned 0x1a0)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Initialisation, SecondLibraryOnTheSameModuleLoads)
{
    TempDir dir;
    MockModule mock(dir.path());
    mock.script("slot 3\n");
    auto first = NewPkcs11Library(mock.path());
    ASSERT_TRUE(first) << first.error().text();
    // The primary attempt now meets an initialised module; the fallback accepts that.
    auto second = NewPkcs11Library(mock.path());
    ASSERT_TRUE(second) << second.error().text();
    // One call for the first library, whose primary succeeds, and two for the second: its primary
    // meets the initialised module, then its fallback runs.
    EXPECT_EQ(mock.calls("C_Initialize"), 3);
    EXPECT_EQ((*second)->path(), mock.path());
}

TEST(Initialisation, FallbackReportsMissingFile)
{
    // A path that cannot be opened still gives a C_Initialize(NULL) error with 0x6 from the
    // fallback helper.
    EXPECT_EQ(initializeWithNullArgs("/nonexistent/libnothing.so").error().text(), "C_Initialize(NULL) returned 0x6");
}

// Uses dladdr to return the path of the shared object that holds std::cos, a real loadable library
// that is not a PKCS#11 module. Returns empty when dladdr finds nothing, and the caller treats
// that as a failed precondition.
std::string libraryWithoutFunctionList()
{
    Dl_info info{};
    double (*f)(double) = &std::cos;
    if (dladdr(reinterpret_cast<void*>(f), &info) == 0 || info.dli_fname == nullptr)
        return {};
    return info.dli_fname;
}

TEST(Loading, FilesThatAreNotModules)
{
    TempDir dir;
    const auto text = dir.path() / "libtext.so";
    cardtest::writeFile(text, "this is not a shared object\n");
    // Three kinds of non-module are tried: a text file named like a library, a path that does not
    // exist, and a real shared object. Each must fail with the same load error and a message that
    // names its path.
    std::vector<std::string> paths{text.string(), (dir.path() / "missing.so").string()};
    const std::string libm = libraryWithoutFunctionList();
    ASSERT_FALSE(libm.empty());
    paths.push_back(libm);

    for (const std::string& p : paths) {
        SCOPED_TRACE(p);
        auto lib = NewPkcs11Library(p);
        ASSERT_FALSE(lib);
        EXPECT_EQ(cardError(lib.error()).Code, CardErrorCode::libraryLoadFailed);
        EXPECT_EQ(lib.error().text(), "PKCS#11 kütüphanesi yüklenemedi: " + p);
    }
}

TEST(ListReadersWithTokens, SkipsUnreadableSlotsAndTrimsText)
{
    TempDir dir;
    MockModule mock(dir.path());
    // Slots 1 and 2 fail their info calls with 0x30, slot 3 has no token and slot 4 holds an
    // uninitialised token, so all four are left out. The last slot has the largest 64-bit ID, to
    // check that an ID that large passes through unchanged.
    mock.script("slot 0 label=\"KART A   \" manufacturer=\"ACS  \"\n"
                "slot 1 label=\"NO SLOT INFO\"\n"
                "slot 2 label=\"NO TOKEN INFO\"\n"
                "slot 3 present=0\n"
                "slot 4 label=\"BLANK\" initialized=0\n"
                "slot 18446744073709551615 label=\"BIG\"\n"
                "fail C_GetSlotInfo 0x30 slot=1\n"
                "fail C_GetTokenInfo 0x30 slot=2\n");
    auto lib = NewPkcs11Library(mock.path());
    ASSERT_TRUE(lib) << lib.error().text();
    auto readers = (*lib)->ListReadersWithTokens();
    ASSERT_TRUE(readers) << readers.error().text();
    // Only slot 0 and the largest-ID slot remain, in script order, with padding trimmed from label
    // and manufacturer.
    ASSERT_EQ(readers->size(), 2u);
    EXPECT_EQ((*readers)[0].SlotID, 0u);
    EXPECT_EQ((*readers)[0].Label, "KART A");
    EXPECT_EQ((*readers)[0].ManufacturerID, "ACS");
    EXPECT_TRUE((*readers)[0].HasToken);
    EXPECT_EQ((*readers)[1].SlotID, 18446744073709551615ull);
    EXPECT_EQ((*readers)[1].Label, "BIG");
}

TEST(ListReadersWithTokens, EmptyIsSuccessAndFailingListIsSlotListFailed)
{
    TempDir dir;
    MockModule mock(dir.path());
    mock.script("slot 0 present=0\n");
    auto lib = NewPkcs11Library(mock.path());
    ASSERT_TRUE(lib);
    auto empty = (*lib)->ListReadersWithTokens();
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // Replacing the script on the live mock makes the next listing fail, without reloading the
    // library.
    mock.script("slot 0\nfail C_GetSlotList 0x30\n");
    auto failed = (*lib)->ListReadersWithTokens();
    ASSERT_FALSE(failed);
    EXPECT_EQ(cardError(failed.error()).Code, CardErrorCode::slotListFailed);
    // The slot-list failure's text is the user-facing message, without the pkcs11 return value.
    EXPECT_EQ(failed.error().text(), "Kart okuyucular listelenemedi.");
}

TEST(Pkcs11Module, SlotInfoAndTokenInfoAreTrimmed)
{
    TempDir dir;
    MockModule mock(dir.path());
    // tokenflags=0x20000 sets the final-try PIN flag, which is checked through
    // CKF_USER_PIN_FINAL_TRY below.
    mock.script("slot 7 label=\"L  \" reader=\"Reader X   \" manufacturer=\"M \" tokenflags=0x20000\n");
    auto lib = NewPkcs11Library(mock.path());
    ASSERT_TRUE(lib);
    auto si = (*lib)->ctx().GetSlotInfo(7);
    ASSERT_TRUE(si);
    EXPECT_EQ(si->SlotDescription, "Reader X");
    EXPECT_EQ(si->ManufacturerID, "M");
    EXPECT_TRUE(si->Flags & CKF_TOKEN_PRESENT);
    auto ti = (*lib)->ctx().GetTokenInfo(7);
    ASSERT_TRUE(ti);
    EXPECT_EQ(ti->Label, "L");
    EXPECT_TRUE(ti->Flags & CKF_USER_PIN_FINAL_TRY);
    // Slot 8 is not in the script, so the module answers CKR_SLOT_ID_INVALID and ctx passes the
    // raw pkcs11 text through.
    auto bad = (*lib)->ctx().GetSlotInfo(8);
    ASSERT_FALSE(bad);
    EXPECT_EQ(returnValueOf(bad.error()), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(bad.error().text(), "pkcs11: 0x3: CKR_SLOT_ID_INVALID");
}

} // namespace
} // namespace tarvikvx
