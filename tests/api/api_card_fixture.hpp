/*
 * Test base for the card routes. SetUp issues a certificate from a fresh test CA and creates a
 * mock module in a temporary directory. load scripts slot 0 with that certificate, opens the
 * module as a library and binds it to the shared aggregator under one vendor. rescript changes the
 * script later without binding again, and TearDown checks that no session was left open. recorder
 * and reports collect signing reports under a mutex, and call runs a handler on a request built
 * from a string and copies the recorded answer into an Answer.
 */
#pragma once

// A reader aggregator over a private copy of the mock module, with a certificate from a test CA, for
// the card route tests; and a recorder of telemetry reports.

#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "api/sign_recorder.hpp"
#include "card/card_fixtures.hpp"
#include "card/pkcs11_library.hpp"
#include "card/reader_aggregator.hpp"
#include "support/http_recorder.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tarvikvx::apitest {

class MockCardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A new CA is made for each test, so the issued certificate (serial 4242) does not depend
        // on other tests.
        ca_ = std::make_unique<testsupport::TestCA>(testsupport::TestCA::create("Api Test CA"));
        testsupport::CertOptions o;
        o.commonName = "TEST KULLANICI";
        o.serialNumberAttr = "12345678901";
        o.serial = 4242;
        auto issued = ca_->issue(o);
        certPath_ = (dir_.path() / "cert.der").string();
        cardtest::writeFile(certPath_, issued.certDer());
        mock_ = std::make_unique<cardtest::MockModule>(dir_.path() / "mock");
    }

    void TearDown() override
    {
        // A test whose SetUp failed before the mock was made skips this check instead of
        // dereferencing null.
        if (mock_)
            EXPECT_EQ(mock_->openSessions(), 0) << "a session was left open";
    }

    // Loads the mock with `script` (after the slot line "slot 0 cert=<cert> " + slotOptions).
    void load(const std::string& slotOptions = "", const std::string& extra = "")
    {
        mock_->script("slot 0 label=\"MOCK\" cert=" + certPath_ + " " + slotOptions + "\n" + extra);
        auto lib = NewPkcs11Library(mock_->path());
        // ASSERT_TRUE returns from load only, so the calling test goes on unless it checks for a
        // fatal failure.
        ASSERT_TRUE(lib) << lib.error().text();
        agg_->addBinding(Vendor{"AKİS", "akis", {}}, *lib);
        // Counts are reset after binding, so the calls made while loading do not show up in the
        // test's expectations.
        mock_->resetCounts();
    }

    void rescript(const std::string& slotOptions, const std::string& extra = "") const
    {
        // Only the script changes; the library already bound to the aggregator keeps serving it.
        mock_->script("slot 0 label=\"MOCK\" cert=" + certPath_ + " " + slotOptions + "\n" + extra);
    }

    // Records every report of the signing routes as (attempts, successes, error text or "").
    SignRecorder recorder()
    {
        // The lambda captures this, so it must not outlive the fixture; the mutex covers reports
        // made from other threads.
        return [this](int attempts, int successes, const platform::Error* error) {
            const std::lock_guard g(reportsMutex_);
            reports_.emplace_back(attempts, successes, error ? error->text() : "");
        };
    }
    std::vector<std::tuple<int, int, std::string>> reports() const
    {
        const std::lock_guard g(reportsMutex_);
        return reports_;
    }

    testsupport::TempDir dir_;
    std::unique_ptr<testsupport::TestCA> ca_;
    std::string certPath_;
    std::unique_ptr<cardtest::MockModule> mock_;
    std::shared_ptr<ReaderAggregator> agg_ = std::make_shared<ReaderAggregator>();
    mutable std::mutex reportsMutex_;
    std::vector<std::tuple<int, int, std::string>> reports_;
};

// What a handler answered, copied out of the recorder.
struct Answer {
    int statusCode = 0;
    std::string bodyText;
    platform::http::Headers headerFields;
    std::vector<platform::http::TimePoint> readDeadlineList;
    std::vector<platform::http::TimePoint> writeDeadlineList;

    int status() const { return statusCode; }
    const std::string& body() const { return bodyText; }
    const platform::http::Headers& headers() const { return headerFields; }
    const std::vector<platform::http::TimePoint>& readDeadlines() const { return readDeadlineList; }
    const std::vector<platform::http::TimePoint>& writeDeadlines() const { return writeDeadlineList; }
};

inline Answer answerOf(const platform::http::ResponseRecorder& rec)
{
    // Every field is copied, so the Answer stays valid after the recorder is gone.
    return Answer{rec.status(), rec.body(), rec.headers(), rec.readDeadlines(), rec.writeDeadlines()};
}

inline Answer call(const platform::http::Handler& h, const std::string& method, const std::string& body,
                   const std::string& path = "/api/sign")
{
    platform::http::ResponseRecorder rec;
    auto req = platform::http::Request::fromString(method, path, {}, body);
    // The handler runs synchronously on the calling thread, so its response is complete by the
    // time answerOf reads it.
    h(rec, req);
    return answerOf(rec);
}

} // namespace tarvikvx::apitest
