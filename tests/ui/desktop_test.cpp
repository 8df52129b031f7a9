/*
 * Drives the desktop notifier and URL opener through a RecordingRunner that keeps each command
 * line instead of running it. The tests can then check the exact argv, whether the command was
 * waited on or started detached, and how start errors and exit statuses come back. The pure
 * builders AppleScriptString, notifyCommand and openCommand are checked directly. A last test uses
 * the real system runner with a renamed program to see a start failure returned.
 */
#include <optional>

#include <gtest/gtest.h>

#include "ui/desktop.hpp"

namespace tarvikvx::ui {
namespace {

// Records the command lines instead of starting anything; answers with the configured outcome.
struct RecordingRunner {
    // Commands given to the waiting callable land in waited, and those given to the detached
    // callable land in detached.
    std::vector<Argv> waited, detached;
    // When set, both callables record the command and then fail with this error.
    std::optional<platform::Error> startError;
    // Reported only by the waiting callable; a detached start has no exit status.
    int exitStatus = 0;

    // Both lambdas capture this, so the RecordingRunner must outlive any ProcessRunner it hands
    // out.
    ProcessRunner runner()
    {
        return {[this](const Argv& a) -> platform::Result<platform::process::RunResult> {
                    waited.push_back(a);
                    if (startError)
                        return std::unexpected(*startError);
                    return platform::process::RunResult{exitStatus, ""};
                },
                [this](const Argv& a) -> platform::Status {
                    detached.push_back(a);
                    if (startError)
                        return std::unexpected(*startError);
                    return platform::ok();
                }};
    }
};

// A recording runner for the notifier and the opener.
class DesktopOps : public ::testing::Test {
protected:
    RecordingRunner rec;
    platform::Status macNotify(std::string_view title, std::string_view message)
    {
        return notifyWith(rec.runner(), title, message);
    }
    platform::Status open(std::string_view address) { return openWith(rec.runner(), hostDesktop(), address); }
};

// AppleScriptString wraps its input in double quotes and escapes only backslash and double quote;
// newlines, single quotes, $ and backticks pass through unchanged. For example, a\b becomes "a\\b"
// and a"b becomes "a\"b".
TEST(AppleScriptString, EscapesOnlyBackslashAndQuote)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"", R"("")"},           {"düz metin", R"("düz metin")"},
        {R"(a"b)", R"("a\"b")"}, {R"(a\b)", R"("a\\b")"},
        {R"(\")", R"("\\\"")"},  {"satır\nikinci 'tek' $x `c`", "\"satır\nikinci 'tek' $x `c`\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppleScriptString(c.in), c.out) << c.in;
}

// The address is a single argv element, so the & in its query reaches open unchanged; the notify
// command puts the message before the title.
TEST(DesktopCommands, AreBuiltPerDesktopWithoutAShell)
{
    EXPECT_EQ(notifyCommand("Başlık", "İleti"),
              (Argv{"osascript", "-e", R"(display notification "İleti" with title "Başlık")"}));
    EXPECT_EQ(openCommand(Desktop::macOS, "https://tarvikvx.example/editor?a=1&b=2"),
              (Argv{"open", "https://tarvikvx.example/editor?a=1&b=2"}));
    EXPECT_EQ(openCommand(Desktop::xdg, "https://tarvikvx.example/"), (Argv{"xdg-open", "https://tarvikvx.example/"}));
}

TEST_F(DesktopOps, MessageWithQuoteAndBackslashReachesTheNotifierIntact)
{
    const std::string message = R"(Dosya "C:\belge.kvx" açılamadı)";
    ASSERT_TRUE(macNotify("Uyarı", message));
    ASSERT_EQ(rec.waited.size(), 1u);
    EXPECT_EQ(
        rec.waited[0],
        (Argv{"osascript", "-e", R"(display notification "Dosya \"C:\\belge.kvx\" açılamadı" with title "Uyarı")"}));
    // Notifying waits for osascript to finish, so nothing is started detached.
    EXPECT_TRUE(rec.detached.empty());
}

TEST_F(DesktopOps, OpenUrlStartsWithoutWaitingAndRefusesOptionLikeAddresses)
{
    ASSERT_TRUE(open("https://tarvikvx.example/editor"));
    ASSERT_EQ(rec.detached.size(), 1u);
    EXPECT_EQ(rec.detached[0], openCommand(hostDesktop(), "https://tarvikvx.example/editor"));
    EXPECT_TRUE(rec.waited.empty());

    // Addresses beginning with a dash and empty ones are refused before any start, which is why
    // detached still holds one command.
    EXPECT_FALSE(open("-a Terminal"));
    EXPECT_FALSE(open(""));
    EXPECT_EQ(rec.detached.size(), 1u);
}

TEST_F(DesktopOps, FailuresToStartAndNonZeroExitsAreReturned)
{
    rec.exitStatus = 1;
    const auto exited = macNotify("T", "M");
    ASSERT_FALSE(exited);
    // A start that succeeds but exits non-zero becomes an error naming the program and its status.
    EXPECT_EQ(exited.error().text(), "osascript exited with status 1");

    rec.exitStatus = 0;
    rec.startError = platform::Error("No such file or directory");
    const auto notStarted = macNotify("T", "M");
    ASSERT_FALSE(notStarted);
    // A start failure keeps the runner's error text, prefixed with the program name.
    EXPECT_EQ(notStarted.error().text(), "osascript: No such file or directory");
    EXPECT_FALSE(open("https://tarvikvx.example/"));

    // A default-constructed ProcessRunner with no callables yields an error from both operations.
    EXPECT_FALSE(notifyWith({}, "T", "M"));
    EXPECT_FALSE(openWith({}, Desktop::xdg, "https://tarvikvx.example/"));
}

TEST(DesktopOpsReal, AMissingNotifierIsAStartFailure)
{
    // The system runner with a program that cannot exist: the error comes back, nothing hangs.
    platform::process::ProcessRunner real = platform::process::systemRunner();
    // Only argv[0] is swapped, so the real runner must report the missing program; start is passed
    // through and never used here.
    ProcessRunner renamed{[&](const Argv& a) {
                              Argv b = a;
                              b[0] = "tarvikvx-no-such-notifier";
                              return real.run(b);
                          },
                          real.start};
    EXPECT_FALSE(notifyWith(renamed, "T", "M"));
}

} // namespace
} // namespace tarvikvx::ui
