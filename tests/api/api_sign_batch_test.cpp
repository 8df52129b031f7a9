// "/api/sign-batch": streaming decoding, placement of results, deadlines, one login for the batch,
// per-item errors and cancellation between items.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/api_sign_batch.hpp"
#include "api_card_fixture.hpp"
#include "platform/codec/base64.hpp"

namespace tarvikvx {
namespace {

using apitest::call;
using platform::codec::base64Encode;
using namespace std::chrono_literals;

// Runs the streaming decoder on the body directly, without the HTTP handler, so the tests see
// RequestFailure's status, code and message.
std::expected<DecodedBatch, RequestFailure> decode(const std::string& body)
{
    platform::json::StringSource src(body);
    return decodeBatchSignRequest(src);
}

// Builds one item object with the given id and content. The default content is a short, non-empty
// base64 value.
std::string item(const std::string& id, const std::string& content = "QQ==")
{
    return R"({"id":")" + id + R"(","contentXmlBase64":")" + content + "\"}";
}

// Joins n items without brackets, with ids counting up from first. For example, items(2, 25) gives
// the ids d25 and d26.
std::string items(int n, int first = 0)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += (i ? "," : "") + item("d" + std::to_string(first + i));
    return out;
}

// Every body here fails the whole request with 400. Only the code and message vary.
TEST(BatchDecode, RefusesBodiesThatAreNotABatch)
{
    struct Case {
        std::string body;
        std::string code;
        std::string message;
    };
    const std::string unreadable = "İstek JSON çözümlenemedi.";
    const std::string noItems = "En az bir belge gereklidir.";
    // The cases come in three groups. Malformed or wrongly typed structure is "unreadable". A
    // missing, null or empty items list is "noItems". More than 50 items is too_many_items.
    const Case cases[] = {
        {"[" + item("a") + "]", "invalid_request", unreadable},
        {"null", "invalid_request", unreadable},
        {"", "invalid_request", unreadable},
        {R"({"items":{"id":"a"}})", "invalid_request", unreadable},
        {R"({"items":5})", "invalid_request", unreadable},
        {R"({"items":["QQ=="]})", "invalid_request", unreadable},
        {R"({"items":[{"contentXmlBase64":5}]})", "invalid_request", unreadable},
        {R"({"items":[)" + item("a") + "," + R"({"id":"b",})", "invalid_request", unreadable},
        {R"({"items":[)" + item("a") + R"(],"slotId":-1})", "invalid_request", unreadable},
        {R"({"items":[)" + item("a") + R"(],"slotId":0.5})", "invalid_request", unreadable},
        {R"({"items":[)" + item("a") + R"(],"pin":1234})", "invalid_request", unreadable},
        {R"({"items":[)" + item("a") + R"(],"other":[1,})", "invalid_request", unreadable},
        {R"({"items":[)" + item("a") + "]", "invalid_request", unreadable},
        {"{}", "invalid_request", noItems},
        {R"({"items":null})", "invalid_request", noItems},
        {R"({"items":[]})", "invalid_request", noItems},
        {R"({"slotId":1,"pin":"1234"})", "invalid_request", noItems},
        {R"({"items":[)" + items(51) + "]}", "too_many_items", "Tek seferde en fazla 50 belge imzalanabilir."},
        // The 51st element is refused before it is read, so its own faults do not matter.
        {R"({"items":[)" + items(50) + R"(,{"id":[}]})", "too_many_items",
         "Tek seferde en fazla 50 belge imzalanabilir."},
        // ... nor does anything after the 50th element but the end of the list.
        {R"({"items":[)" + items(50) + ",garbage]", "too_many_items", "Tek seferde en fazla 50 belge imzalanabilir."},
        {R"({"items":[)" + items(50) + " x", "too_many_items", "Tek seferde en fazla 50 belge imzalanabilir."},
        {R"({"items":[)" + items(50), "invalid_request", unreadable},
        {R"({"items":[)" + items(50) + R"(],"items":[,)", "too_many_items",
         "Tek seferde en fazla 50 belge imzalanabilir."},
        // A second "items" member counts on.
        {R"({"items":[)" + items(30) + R"(],"x":1,"items":[)" + items(21) + "]}", "too_many_items",
         "Tek seferde en fazla 50 belge imzalanabilir."},
    };
    // substr(0, 120) keeps the failure output readable, since some bodies hold 50 items.
    for (const auto& c : cases) {
        const auto d = decode(c.body);
        ASSERT_FALSE(d) << c.body.substr(0, 120);
        EXPECT_EQ(d.error().status, 400);
        EXPECT_EQ(d.error().code, c.code) << c.body.substr(0, 120);
        EXPECT_EQ(d.error().message, c.message) << c.body.substr(0, 120);
    }
}

// Members come in any order and with any case. Unknown members whose strings hold brackets are
// skipped. Two items lists of 25 each add up to exactly the 50 allowed. Bytes after the closing
// brace are never read.
TEST(BatchDecode, ReadsMembersInAnyOrderAndSkipsUnknownOnes)
{
    const auto d = decode(R"({"meta":{"a":[1,{"b":"]"}],"c":null},"PIN":"1234",)"
                          R"("items":[)" +
                          items(25) + R"(],"list":[[],[{}]],"items":[)" + items(25, 25) +
                          R"(],"SlotId":7} trailing bytes are never read)");
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->slotID, 7u);
    EXPECT_EQ(d->pin, "1234");
    // All 50 items are signable, so signableIndexes[i] equals i throughout.
    ASSERT_EQ(d->results.size(), 50u);
    ASSERT_EQ(d->signable.size(), 50u);
    for (std::size_t i = 0; i < 50; ++i) {
        EXPECT_EQ(d->results[i].ID, "d" + std::to_string(i));
        EXPECT_EQ(d->signableIndexes[i], i);
    }

    // Without slotId and pin, the decoder gives slot 0 and an empty PIN.
    const auto noSlot = decode(R"({"items":[)" + item("x") + "]}");
    ASSERT_TRUE(noSlot);
    EXPECT_EQ(noSlot->slotID, 0u);
    EXPECT_EQ(noSlot->pin, "");
}

// Faults in single items are recorded in their own result entries rather than failing the request.
// Only items without a fault are copied into signable.
TEST(BatchDecode, ChecksEachItemInPlace)
{
    // The size limit is 32 << 20 = 33554432 base64 characters per item.
    const std::size_t limit = 32u << 20;
    const std::string exact(limit, 'A');
    const std::string half(limit / 2, 'A');
    // "over" has half the limit of content plus half the limit plus one of existing signature,
    // which exceeds the limit by one, so the limit covers both fields together. "split" totals
    // exactly the limit and is accepted. The null element becomes an item with an empty id. The
    // contentXmlBase64 inside "unknown" is ignored. Whitespace-only content counts as missing.
    const std::string body = R"({"items":[)" + item("ok") + R"(,{"id":"empty"},null,)" +
        R"({"id":"exact","contentXmlBase64":")" + exact + R"("},)" + R"({"id":"over","contentXmlBase64":")" + half +
        R"(","existingSgnBase64":")" + half + R"(A"},)" + R"({"id":"split","contentXmlBase64":")" + half +
        R"(","existingSgnBase64":")" + half + R"("},)" +
        R"({"id":"dup"},{"id":"dup","contentXmlBase64":"QQ==","unknown":{"contentXmlBase64":""}},)" +
        R"({"id":"blank","contentXmlBase64":"\n \r\n"}]})";
    const auto d = decode(body);
    ASSERT_TRUE(d) << d.error().message;
    ASSERT_EQ(d->results.size(), 9u);
    const std::string required = "contentXmlBase64 zorunludur.";
    const std::string tooBig = "Bu belge izin verilen en büyük boyutu aşıyor.";
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"ok", ""},    {"empty", required}, {"", required}, {"exact", ""},       {"over", tooBig},
        {"split", ""}, {"dup", required},   {"dup", ""},    {"blank", required},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(d->results[i].ID, expected[i].first) << i;
        EXPECT_EQ(d->results[i].Error, expected[i].second) << i;
    }
    // signableIndexes maps each signable entry back to its place in results: ok, exact, split and
    // the second dup.
    EXPECT_EQ(d->signableIndexes, (std::vector<std::size_t>{0, 3, 5, 7}));
    ASSERT_EQ(d->signable.size(), 4u);
    // signable[1] is "exact", holding the full limit, and signable[2] is "split", whose existing
    // signature is half the limit.
    EXPECT_EQ(d->signable[1].ContentXmlBase64.size(), limit);
    EXPECT_EQ(d->signable[2].ExistingSgnBase64.size(), limit / 2);
}

// The tested points match 75 s for up to twelve documents plus 5 s for each document past the
// twelfth. For example, 50 gives 75 + 38 × 5 = 265 s.
TEST(BatchDeadline, WidensWithTheNumberOfDocuments)
{
    const platform::http::TimePoint now{};
    EXPECT_EQ(batchDeadline(1, now) - now, 75s);
    EXPECT_EQ(batchDeadline(3, now) - now, 75s);
    EXPECT_EQ(batchDeadline(12, now) - now, 75s);
    EXPECT_EQ(batchDeadline(13, now) - now, 80s);
    EXPECT_EQ(batchDeadline(50, now) - now, 265s);
}

// Each cancel cause maps to its own client message.
TEST(BatchCancel, NamesTheCause)
{
    EXPECT_EQ(cancelText(platform::http::CancelCause::deadlineExceeded), "İstek zaman aşımına uğradı.");
    EXPECT_EQ(cancelText(platform::http::CancelCause::canceled), "İstek iptal edildi.");
}

// A writer whose deadlines cannot be moved, to see that the batch goes on regardless.
class StubbornWriter final : public platform::http::ResponseWriter {
public:
    // Everything except the two deadline setters is forwarded to the recorder inner.
    platform::http::Headers& header() override { return inner.header(); }
    void writeHeader(int status) override { inner.writeHeader(status); }
    platform::Status write(std::string_view d) override { return inner.write(d); }
    platform::Status flush() override { return inner.flush(); }
    // Always fails, so the handler has to cope with a connection whose read deadline cannot be
    // widened.
    platform::Status setReadDeadline(platform::http::TimePoint) override
    {
        return platform::fail("read deadline refused");
    }
    platform::Status setWriteDeadline(platform::http::TimePoint) override
    {
        return platform::fail("write deadline refused");
    }
    // Holds the status and body the handler writes, so the test can check them after the call.
    platform::http::ResponseRecorder inner;
};

// The signer is given only the signable items. "b", which has no content, is answered in place,
// yet its result keeps its position among the others.
TEST(SignBatchHandler, PutsResultsAtTheirPositionsAndWidensTheDeadlines)
{
    std::vector<std::string> seenIds;
    const auto h = SignBatchHandler([&](const platform::http::Cancellation&, platform::http::TimePoint,
                                        std::vector<BatchSignItem> its, CK_SLOT_ID slot, std::string_view pin) {
        EXPECT_EQ(slot, 2u);
        EXPECT_EQ(pin, "1234");
        std::vector<BatchSignItemResult> out;
        for (auto& it : its) {
            seenIds.push_back(it.ID);
            // "CN=<X>" checks that certificate subjects are escaped in the output like other
            // strings.
            out.push_back(
                {.ID = it.ID, .SgnBase64 = "S" + it.ID, .CertificateSubject = "CN=<X>", .CertificateSerial = "9"});
        }
        return out;
    });
    const std::string body =
        R"({"slotId":2,"pin":"1234","items":[)" + item("a") + R"(,{"id":"b"},)" + item("c") + "," + item("") + "]}";
    // The time before the call bounds the deadline from below, and the time after the call bounds
    // it from above.
    const auto before = platform::http::Clock::now();
    const auto rec = call(h, "POST", body, "/api/sign-batch");
    EXPECT_EQ(rec.status(), 200);
    // An empty id is still signable; only missing content keeps an item away from the card.
    EXPECT_EQ(seenIds, (std::vector<std::string>{"a", "c", ""}));
    EXPECT_EQ(
        rec.body(),
        "{\"results\":["
        "{\"id\":\"a\",\"sgnBase64\":\"Sa\",\"certificateSubject\":\"CN=\\u003cX\\u003e\",\"certificateSerial\":\"9\"},"
        "{\"id\":\"b\",\"error\":\"contentXmlBase64 zorunludur.\"},"
        "{\"id\":\"c\",\"sgnBase64\":\"Sc\",\"certificateSubject\":\"CN=\\u003cX\\u003e\",\"certificateSerial\":\"9\"},"
        "{\"id\":\"\",\"sgnBase64\":\"S\",\"certificateSubject\":\"CN=\\u003cX\\u003e\",\"certificateSerial\":\"9\"}]}"
        "\n");
    // The read and write deadlines are each set once, to the same instant. With three signable
    // items that instant lies 75 s after the request.
    ASSERT_EQ(rec.readDeadlines().size(), 1u);
    ASSERT_EQ(rec.writeDeadlines().size(), 1u);
    EXPECT_EQ(rec.readDeadlines()[0], rec.writeDeadlines()[0]);
    EXPECT_GE(rec.readDeadlines()[0], before + 75s);
    EXPECT_LE(rec.readDeadlines()[0], platform::http::Clock::now() + 75s);

    // Captures log lines, so the two warnings from the refused deadlines can be checked.
    cardtest::LogCapture log;
    StubbornWriter w;
    auto req = platform::http::Request::fromString("POST", "/api/sign-batch", {}, body);
    // Calling the handler directly with the stubborn writer shows that refused deadlines are only
    // logged and the batch still answers 200.
    h(w, req);
    EXPECT_EQ(w.inner.status(), 200);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "warning [http] toplu imza okuma zaman aşımı ayarlanamadı | read deadline refused",
                  "warning [http] toplu imza yazma zaman aşımı ayarlanamadı | write deadline refused"}));
}

// If no item is signable, the signer is never called and no deadline is set. Each item still gets
// its error in the response.
TEST(SignBatchHandler, WithoutSignableItemsNoCardIsTouched)
{
    bool called = false;
    const auto h = SignBatchHandler([&](const platform::http::Cancellation&, platform::http::TimePoint,
                                        std::vector<BatchSignItem>, CK_SLOT_ID, std::string_view) {
        called = true;
        return std::vector<BatchSignItemResult>{};
    });
    const auto rec = call(h, "POST", R"({"items":[{"id":"x"},null]})", "/api/sign-batch");
    EXPECT_EQ(rec.status(), 200);
    EXPECT_FALSE(called);
    EXPECT_TRUE(rec.readDeadlines().empty());
    EXPECT_EQ(rec.body(),
              "{\"results\":[{\"id\":\"x\",\"error\":\"contentXmlBase64 zorunludur.\"},"
              "{\"id\":\"\",\"error\":\"contentXmlBase64 zorunludur.\"}]}\n");

    // An empty items list remains a request error (400), unlike a list whose items are all faulty.
    const auto bad = call(h, "POST", R"({"items":[]})", "/api/sign-batch");
    EXPECT_EQ(bad.status(), 400);
    EXPECT_EQ(bad.body(), "{\"code\":\"invalid_request\",\"message\":\"En az bir belge gereklidir.\"}\n");
}

// ---- through the aggregator and the mock module ---------------------------------------------------

class BatchWithMock : public apitest::MockCardTest {
protected:
    // Builds the handler over the fixture's aggregator and recorder(), so reports() can then show
    // what the batch reported.
    apitest::Answer post(const std::string& body)
    {
        return call(SignBatchHandler(agg_, recorder()), "POST", body, "/api/sign-batch");
    }
    // Wraps the item objects in a body for slot 0 with PIN "1234", unless another PIN is given.
    static std::string batch(const std::string& itemsJson, const std::string& pin = "1234")
    {
        return R"({"slotId":0,"pin":")" + pin + R"(","items":[)" + itemsJson + "]}";
    }
    // Counts occurrences by restarting one character past each match, so overlapping matches are
    // counted too.
    static std::size_t count(const std::string& text, const std::string& what)
    {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
};

// Fifty distinct documents share one session, one login and one logout. The 100 C_Sign calls are
// two per document.
TEST_F(BatchWithMock, FiftyDocumentsWithOneLogin)
{
    load();
    std::string its;
    for (int i = 0; i < 50; ++i)
        its += (i ? "," : "") + item(std::to_string(i), base64Encode("<kvx n=\"" + std::to_string(i) + "\"/>"));
    const auto rec = post(batch(its));
    ASSERT_EQ(rec.status(), 200);
    EXPECT_EQ(count(rec.body(), "{\"id\":"), 50u);
    EXPECT_EQ(mock_->calls("C_Login"), 1);
    EXPECT_EQ(mock_->calls("C_OpenSession"), 1);
    EXPECT_EQ(mock_->calls("C_Sign"), 100); // length, then signature
    EXPECT_EQ(mock_->calls("C_Logout"), 1);
    // The mock's fixed signature does not verify, so none succeeds; each was attempted.
    EXPECT_EQ(reports(), (std::vector<std::tuple<int, int, std::string>>{{50, 0, ""}}));
}

// With these token flags the PIN "0000" is refused when the session opens. Both signable items get
// the same final-try text, and "c" keeps its own missing-content error because it never reached
// the card.
TEST_F(BatchWithMock, ASessionThatCannotOpenGivesEveryItemTheSameText)
{
    load("tokenflags=0x20000");
    const auto rec = post(batch(item("a") + "," + item("b") + R"(,{"id":"c"})", "0000"));
    EXPECT_EQ(rec.status(), 200);
    EXPECT_EQ(rec.body(),
              "{\"results\":["
              "{\"id\":\"a\",\"error\":\"Hatalı PIN. Son deneme hakkınız kaldı: bir kez daha yanlış girilirse kartınız "
              "kilitlenir.\"},"
              "{\"id\":\"b\",\"error\":\"Hatalı PIN. Son deneme hakkınız kaldı: bir kez daha yanlış girilirse kartınız "
              "kilitlenir.\"},"
              "{\"id\":\"c\",\"error\":\"contentXmlBase64 zorunludur.\"}]}\n");
    // One report is made for the batch: two items, no success, and a non-empty error text.
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(std::get<0>(reports()[0]), 2);
    EXPECT_EQ(std::get<1>(reports()[0]), 0);
    EXPECT_FALSE(std::get<2>(reports()[0]).empty());

    // A slot without a token inside a batch gives a per-item error in a 200 response, not the 404
    // of the single certificate route.
    const auto noToken = post(R"({"slotId":9,"items":[)" + item("a") + "]}");
    EXPECT_EQ(noToken.body(), "{\"results\":[{\"id\":\"a\",\"error\":\"Bu slot için kart okuyucu bulunamadı.\"}]}\n");
}

// Content that is not valid base64, including the unpadded "QQ", and an existing signature that
// cannot be parsed are all caught before any session opens.
TEST_F(BatchWithMock, DocumentsThatCannotBeDecodedNeverReachTheCard)
{
    load();
    const auto rec = post(batch(item("a", "not base64!") + "," + item("b", "QQ") + "," +
                                R"({"id":"c","contentXmlBase64":"QQ==","existingSgnBase64":"%"})"));
    EXPECT_EQ(rec.body(),
              "{\"results\":[{\"id\":\"a\",\"error\":\"İçerik base64 değil.\"},"
              "{\"id\":\"b\",\"error\":\"İçerik base64 değil.\"},"
              "{\"id\":\"c\",\"error\":\"Mevcut imza dosyası çözümlenemedi.\"}]}\n");
    EXPECT_EQ(mock_->calls("C_OpenSession"), 0);
    EXPECT_EQ(mock_->calls("C_Login"), 0);
    EXPECT_EQ(reports(), (std::vector<std::tuple<int, int, std::string>>{{3, 0, ""}}));
}

TEST_F(BatchWithMock, ATokenFailureDuringOneItemIsASignatureFailureAndTheNextItemsAreTried)
{
    // The script makes each C_Sign fail. Each item then stops after one call, so three items give
    // three calls, not six, and a failure does not end the batch.
    load("", "fail C_Sign 0x5");
    const auto rec = post(batch(item("a") + "," + item("b") + "," + item("c")));
    EXPECT_EQ(rec.body(),
              "{\"results\":[{\"id\":\"a\",\"error\":\"İmzalama başarısız.\"},{\"id\":\"b\",\"error\":\"İmzalama "
              "başarısız.\"},{\"id\":\"c\",\"error\":\"İmzalama başarısız.\"}]}\n");
    EXPECT_EQ(mock_->calls("C_Sign"), 3);
}

TEST_F(BatchWithMock, CancellationIsNoticedBetweenItems)
{
    // Delaying each C_Sign by 150 ms gives the watcher thread time to cancel while the second item
    // is still being signed.
    load("", "delay C_Sign 150");
    auto req = platform::http::Request::fromString(
        "POST", "/api/sign-batch", {},
        batch(item("1") + "," + item("2") + "," + item("3") + "," + item("4") + "," + item("5")));
    auto& cancel = req.cancellation();
    // The watcher cancels once the third C_Sign has begun, which is the second item's second call.
    // A stop request also ends its wait, and cancel then runs in either case.
    std::jthread client([&](std::stop_token stop) {
        // The client goes away while the second item is being signed.
        while (!stop.stop_requested() && mock_->calls("C_Sign") < 3) // two calls per signature
            std::this_thread::sleep_for(1ms);
        cancel.cancel(platform::http::CancelCause::canceled);
    });
    platform::http::ResponseRecorder rec;
    SignBatchHandler(agg_)(rec, req);
    // Stopping the watcher before join means the thread cannot wait forever if the handler ended
    // before three calls.
    client.request_stop();
    client.join();

    // The items already started are finished (the mock's signature never verifies, hence the failure).
    EXPECT_EQ(rec.body(),
              "{\"results\":[{\"id\":\"1\",\"error\":\"İmzalama başarısız.\"},"
              "{\"id\":\"2\",\"error\":\"İmzalama başarısız.\"},{\"id\":\"3\",\"error\":\"İstek iptal edildi.\"},"
              "{\"id\":\"4\",\"error\":\"İstek iptal edildi.\"},{\"id\":\"5\",\"error\":\"İstek iptal edildi.\"}]}\n");
    // Four calls mean only items one and two reached the card. The session is also closed once the
    // batch ends.
    EXPECT_EQ(mock_->calls("C_Sign"), 4);
    EXPECT_EQ(mock_->openSessions(), 0);
}

TEST_F(BatchWithMock, AKeyThatWantsThePinEachTimeGetsItPerItemAndARefusalEndsTheTries)
{
    // With alwaysauth set, each document needs its own login on top of the session's, so three
    // documents give four logins.
    load("alwaysauth=1");
    const std::string three = batch(item("a") + "," + item("b") + "," + item("c"));
    post(three);
    EXPECT_EQ(mock_->calls("C_Login"), 4); // the session's, then one per document

    // The card refuses the PIN at the second document: the rest are not tried, so no more tries go.
    rescript("alwaysauth=1 tokenflags=0x20000", "fail C_Login 0xA0 nth=3\n");
    // Resetting the counts makes the numbers below cover only the second batch.
    mock_->resetCounts();
    const auto rec = post(batch(item("a") + "," + item("b") + "," + item("c") + "," + item("d")));
    const std::string finalTry =
        "Hatalı PIN. Son deneme hakkınız kaldı: bir kez daha yanlış girilirse kartınız kilitlenir.";
    EXPECT_EQ(rec.body(),
              "{\"results\":[{\"id\":\"a\",\"error\":\"İmzalama başarısız.\"},"
              "{\"id\":\"b\",\"error\":\"" +
                  finalTry + "\"},{\"id\":\"c\",\"error\":\"" + finalTry +
                  "\"},"
                  "{\"id\":\"d\",\"error\":\"" +
                  finalTry + "\"}]}\n");
    // The third login, which is b's own, is refused. The two C_SignInit calls show that only a and
    // b began signing, while c and d take b's final-try text without being tried.
    EXPECT_EQ(mock_->calls("C_Login"), 3);
    EXPECT_EQ(mock_->calls("C_SignInit"), 2);
}

} // namespace
} // namespace tarvikvx
