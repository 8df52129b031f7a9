#pragma once

// Shell mode: the file manager starts the helper's executable with "--shell INTENT FILE". This
// process reads the file, deposits it with the helper that is already running, opens the web editor
// on the one-time token and ends. When no helper answers it carries the file into an ordinary start,
// becomes the helper itself and delivers the file to its own server once that listens.
//
// Nothing here writes the log: the process may never become the helper. The desktop, the HTTP
// client, the clock and the port are values (ShellOps), so every path runs without a desktop.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "platform/error.hpp"
#include "platform/http/client.hpp"

namespace tarvikvx::handoff {

// A file given on the command line: the last element of its path and its bytes.
struct ShellFile {
    std::string name;
    std::string data;
};

// A file that no helper took yet; it travels with the ordinary start-up.
struct PendingShellFile {
    std::string intent;
    ShellFile file;
};

// "file is empty or larger than the import limit"
const platform::Error& errShellFileSize();
// "helper answered": every failure after a running helper answered carries it, so such a file is
// not carried into a second helper.
const platform::Error& errHelperAnswered();

inline constexpr std::chrono::milliseconds shellHandOffRetryDelay{500};
inline constexpr int kShellHandOffAttempts = 10;
inline constexpr std::chrono::seconds kShellClientTimeout{10};
inline constexpr std::size_t kShellAnswerMaxBytes = 4096;

inline constexpr std::string_view kShellNoticeTitle = "Dosya açılamadı";
// "Dosya okunamadı, boş ya da 32 MB'tan büyük.", the size from the import limit.
extern const std::string kShellUnreadableFile;
inline constexpr std::string_view kShellHandOffFailed = "Dosya editöre gönderilemedi.";
inline constexpr std::string_view kShellHelperNotStarted = "Tarvi KVX Helper başlatılamadı.";
inline constexpr std::string_view kShellSelfDeliveryFailed =
    "Dosya editöre gönderilemedi. Helper'ı yeniden başlatıp tekrar deneyin.";

// The operations shell mode needs of the platform.
struct ShellOps {
    // A desktop notification; one that cannot be shown is not reported further.
    std::function<void(std::string_view title, std::string_view message)> shellNotify;
    // Opens the address in the default browser.
    std::function<platform::Status(std::string_view address)> openBrowser;
    // The HTTP client (each request carries its own time limit).
    platform::http::FetchFn shellClient;
    // The web editor's page for a deposited file.
    std::function<std::string(std::string_view token)> editorURL;
    // The helper's port from the configuration file (31443 when it cannot be read).
    std::function<int()> configuredPort;
    // Waits; returns early (false) when stop is requested.
    std::function<bool(std::chrono::milliseconds, std::stop_token)> sleep;
};

// the desktop's notification service / osascript, xdg-open / open, libcurl, the product site, appsettings.json, a real
// wait.
ShellOps defaultShellOps();

struct ShellOutcome {
    // A file to carry into the ordinary start-up (only when not done).
    std::optional<PendingShellFile> pending;
    // The request is handled (delivered, or the user was told why not): end now with status 0.
    bool done = false;
};

// Arguments after the program name. Only exactly "--shell", an allowed intent and a path make a
// shell request; anything else is not one (not done, nothing pending) and the file is not touched.
ShellOutcome takeShellRequest(std::span<const std::string> args, const ShellOps& ops);

// The file's bytes and the last element of its path; errShellFileSize when it is empty or larger
// than the deposit limit.
platform::Result<ShellFile> readShellFile(const std::filesystem::path& path);

// Delivers the file to the helper on the port. Delivered or refused by a helper that answered: done
// (the refusal is shown to the user). No answer at all: the file comes back as pending.
ShellOutcome handOffShellFile(int port, std::string intent, ShellFile file, const ShellOps& ops);

// Deposits the bytes with the helper at 127.0.0.1:port and opens the web editor on the token.
// A transport failure is returned as it is; every later failure carries errHelperAnswered.
platform::Status deliverShellFile(int port, std::string_view intent, std::string_view name, std::string_view data,
                                  const ShellOps& ops, std::stop_token stop = {});

// After this process failed to start its own server: up to 10 attempts, each after a 0.5 s wait,
// to hand the file to the helper that took the port. True once a helper answered (the file was
// delivered, or the user was told it could not be).
[[nodiscard]] bool handOffWhenHelperStarts(const PendingShellFile& pending, int port, const ShellOps& ops);

// The delivery to this process's own server; a failure is logged and shown to the user.
void deliverShellFileAfterStart(int port, const PendingShellFile& pending, const ShellOps& ops,
                                std::stop_token stop = {});

// The delivery of a carried file as a task of its own beside the helper's other background parts.
class ShellDeliveryTask {
public:
    ShellDeliveryTask(int port, PendingShellFile pending, ShellOps ops = defaultShellOps());
    ~ShellDeliveryTask();
    ShellDeliveryTask(const ShellDeliveryTask&) = delete;
    ShellDeliveryTask& operator=(const ShellDeliveryTask&) = delete;

    void start();
    // Stops a delivery in progress (within about a second) and waits for the task.
    void stop();

private:
    int port_;
    PendingShellFile pending_;
    ShellOps ops_;
    std::jthread task_;
};

} // namespace tarvikvx::handoff
