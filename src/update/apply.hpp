#pragma once

// The update-application mode: a copy of the helper started with "--apply-update" and a job file
// installs the downloaded installer (after the helper has left the port, for the kinds that replace
// it while it runs), starts the new version and cleans up. It keeps its own plain log beside the
// installer; nothing else of the helper runs in this mode. Every command runs from an argument
// vector through the process runner.

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/process.hpp"
#include "update/job.hpp"
#include "update/kinds.hpp"

namespace tarvikvx::update {

// The mode's log: each line the local time (RFC 3339, whole seconds), a space and the message.
// A file that cannot be opened drops the messages.
class UpdateLog {
public:
    UpdateLog() = default;
    explicit UpdateLog(const std::filesystem::path& path);
    ~UpdateLog();
    UpdateLog(const UpdateLog&) = delete;
    UpdateLog& operator=(const UpdateLog&) = delete;

    void write(std::string_view message);
    void close();

private:
    int fd_ = -1;
};

// The local time as "2024-05-01T14:03:09+03:00" ("Z" for UTC).
std::string rfc3339Local(std::chrono::system_clock::time_point t);

struct ApplyOps {
    platform::process::RunFn run;     // run and wait, output and errors together
    platform::process::StartFn start; // start without waiting (applyRelaunch)
    std::function<bool(int port, std::chrono::milliseconds limit)> waitPortFree;
    Getenv getenv;
    std::function<unsigned()> uid;
    std::string teamID; // the expected signer of macOS packages
};

ApplyOps productionApplyOps();

inline constexpr std::chrono::seconds kPortWaitLimit{30};

// Exit status 0 on success, 1 on failure. A job that cannot be read is reported on `err` only.
[[nodiscard]] int runApplyUpdate(const std::filesystem::path& jobPath, const ApplyOps& ops, std::ostream& err);
[[nodiscard]] int runApplyUpdate(const std::filesystem::path& jobPath);

// True once 127.0.0.1:port can be listened on, tried every `interval` until the limit.
[[nodiscard]] bool waitPortFree(int port, std::chrono::milliseconds limit,
                                std::chrono::milliseconds interval = std::chrono::milliseconds(500));

platform::Status applyInstall(UpdateLog& log, const updateJob& job, const ApplyOps& ops);

// The install command (program first). Installer paths with a quote character, and paths a tool
// could read as an option (empty, or a leading "-"), are refused first.
platform::Result<std::vector<std::string>> installArgv(std::string_view kind, std::string_view installer,
                                                       const Getenv& getenv);

// The Team ID of the first "Developer ID Installer" entry that pkgutil prints, if any
// (macTeamIDPattern: "(?m)^\s*\d+\.\s+Developer ID Installer: .+? \(([A-Z0-9]{10})\)\s*$").
std::optional<std::string> macTeamID(std::string_view pkgutilOutput);

// pkgutil must accept the signature and the first signer must carry the expected Team ID.
platform::Status verifyMacPkg(std::string_view installer, const ApplyOps& ops);

// The source (a regular file within the installer limit) written whole beside the target (".new",
// 0755) and renamed over it.
platform::Status replaceFile(const std::filesystem::path& source, const std::filesystem::path& target);

// Starts the program without arguments and without waiting; an empty name does nothing.
platform::Status relaunchDetached(const std::string& program, const ApplyOps& ops);

// Restarts the helper's launch agent ("launchctl kickstart -k gui/<uid>/com.tarvikvx.helper").
void kickstartMacHelper(UpdateLog& log, const ApplyOps& ops);

} // namespace tarvikvx::update
