/*
 * Checks the tray summary text and level, and the certificate warning title, against tables of
 * Status values built by the status helper.
 */
#include <gtest/gtest.h>

#include "ui/summary.hpp"

namespace tarvikvx::ui {
namespace {

// Version and port are fixed because only the running state and the vendor and reader counts vary
// between cases.
Status status(bool running, int vendors, int readers)
{
    Status s;
    s.ServiceRunning = running;
    s.VendorsLoaded = vendors;
    s.ReaderCount = readers;
    s.Version = "1.0.6";
    s.Port = 31443;
    return s;
}

TEST(StatusTexts, SummaryAndCertificateTitle)
{
    Status withExtras = status(true, 2, 2);
    withExtras.Update = UpdateStatus{"error", "9.9.9"};
    withExtras.CertDaysLeft = -4;

    // Precedence pinned by the cases: a stopped service gives level 2; otherwise zero vendors,
    // then zero readers, give level 1; otherwise the reader count is shown with level 0. Update
    // and certificate fields never change the summary.
    const struct {
        const char* name;
        Status in;
        std::string text;
        StatusLevel level;
    } summaries[] = {
        {"stopped wins over everything", status(false, 3, 3), "✕ Servis kapalı", 2},
        {"no drivers wins over readers", status(true, 0, 3), "⚠ Sürücü yok", 1},
        {"drivers but no card", status(true, 1, 0), "⚠ Kart yok", 1},
        {"one reader", status(true, 1, 1), "● 1 okuyucu hazır", 0},
        {"update and certificate do not matter", withExtras, "● 2 okuyucu hazır", 0},
        {"many readers", status(true, 6, 12), "● 12 okuyucu hazır", 0},
    };
    for (const auto& c : summaries) {
        const StatusSummary got = SummarizeStatus(c.in);
        EXPECT_EQ(got.Text, c.text) << c.name;
        EXPECT_EQ(got.Level, c.level) << c.name;
    }

    // Negative days read as expired, zero as today and positive as that many days; no value gives
    // an empty title.
    const struct {
        std::optional<int> days;
        std::string title;
    } titles[] = {
        {std::nullopt, ""},
        {-3, "⚠ Sertifikanızın süresi doldu"},
        {-1, "⚠ Sertifikanızın süresi doldu"},
        {0, "⚠ Sertifikanızın süresi bugün doluyor"},
        {1, "⚠ Sertifikanızın süresi 1 gün sonra doluyor"},
        {60, "⚠ Sertifikanızın süresi 60 gün sonra doluyor"},
    };
    for (const auto& c : titles)
        EXPECT_EQ(CertWarningTitle(c.days), c.title) << (c.days ? std::to_string(*c.days) : "none");
}

} // namespace
} // namespace tarvikvx::ui
