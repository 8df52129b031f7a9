/*
 * Carries out a staged update as its own process mode. runApplyUpdate reads the job file,
 * optionally waits for the old helper's port to become free, installs the package according to its
 * kind, restarts the helper, then deletes the installer and the job file. Side effects go through
 * ApplyOps (process runner and starter, port wait, environment, user id, expected Team ID), which
 * productionApplyOps fills from the platform. An append-only UpdateLog at the job's log path
 * records each step with a local RFC 3339 timestamp. Failures are logged and become exit status 1,
 * and if the helper had already exited, the old version is started again.
 */
#include "update/apply.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iostream>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "build_settings.hpp"
#include "platform/fs.hpp"
#include "platform/http/server.hpp"
#include "platform/task.hpp"
#include "update/updater.hpp"
#include "updatefeed/feed.hpp"

namespace tarvikvx::update {

namespace fs = platform::fs;
using platform::Error;
using platform::Result;
using platform::Status;

// ---- log ----------------------------------------------------------------------------------------

std::string rfc3339Local(std::chrono::system_clock::time_point t)
{
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    ::localtime_r(&secs, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    // tm_gmtoff is seconds east of UTC: -16200 gives abs 16200, 16200/3600 = 4 and 1800/60 = 30,
    // so "-04:30". An offset of zero is written as Z.
    const long offset = local.tm_gmtoff;
    if (offset == 0)
        return std::string(stamp) + "Z";
    const long abs = offset < 0 ? -offset : offset;
    return fmt::format("{}{}{:02}:{:02}", stamp, offset < 0 ? '-' : '+', abs / 3600, (abs % 3600) / 60);
}

UpdateLog::UpdateLog(const std::filesystem::path& path)
{
    // O_APPEND keeps every write at the file's end. A failed open stores -1, which makes write do
    // nothing.
    if (!path.empty())
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

UpdateLog::~UpdateLog() { close(); }

void UpdateLog::write(std::string_view message)
{
    if (fd_ < 0)
        return;
    const std::string line = rfc3339Local(std::chrono::system_clock::now()) + " " + std::string(message) + "\n";
    std::string_view rest = line;
    // The loop continues after partial writes and retries on EINTR; any other error, or a
    // zero-byte write, drops the rest of the line.
    while (!rest.empty()) {
        const ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

void UpdateLog::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Resetting to -1 makes close repeatable, so the destructor after an explicit close closes
    // nothing again.
    fd_ = -1;
}

// ---- steps --------------------------------------------------------------------------------------

bool waitPortFree(int port, std::chrono::milliseconds limit, std::chrono::milliseconds interval)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Out-of-range ports are never tried, so the loop waits out the whole limit and returns
        // false.
        if (port >= 0 && port <= platform::http::kMaxPort) {
            // Binding the loopback port succeeds only when nothing listens on it; the listener is
            // dropped right away.
            if (Result<platform::http::Listener> l =
                    platform::http::Listener::bind("127.0.0.1", static_cast<std::uint16_t>(port)))
                return true; // the listener closes here at once
        }
        // The loop gives up before a sleep that would pass the deadline. With a limit of 1000 ms
        // and an interval of 300 ms it tries at about 0, 300, 600 and 900 ms, then stops because
        // 900 + 300 > 1000.
        if (std::chrono::steady_clock::now() + interval > deadline)
            return false;
        // This mode has no stop of its own: the limit above is what ends the wait.
        (void)platform::sleepFor(interval, {});
    }
}

Result<std::vector<std::string>> installArgv(std::string_view kind, std::string_view installer, const Getenv& getenv)
{
    // The path goes into a shell command inside single quotes (macOS) and into command lines.
    if (installer.find('\'') != std::string_view::npos || installer.find('"') != std::string_view::npos)
        return platform::fail("kurulum yolu tirnak iceremez: " + std::string(installer));
    // The path must never be read as one of the tool's options: msiexec has no end-of-options
    // marker, so a leading "-" is refused for every kind; dpkg and rpm get "--" as well.
    if (installer.empty() || installer.front() == '-')
        return platform::fail("kurulum yolu secenek gibi okunabilir: " + std::string(installer));
    const std::string path(installer);
    if (kind == kKindMacPkg) {
        // The path sits inside single quotes here, which is why quotes in it were refused above:
        // it cannot end the shell string early.
        const std::string command = "installer -pkg '" + path + "' -target /";
        // The AppleScript "with administrator privileges" clause runs the command as root after
        // the system's password prompt, showing the given prompt text.
        const std::string script = "do shell script " + updatefeed::quoted(command) +
            " with administrator privileges with prompt " + updatefeed::quoted("Tarvi KVX Helper güncellenecek");
        return std::vector<std::string>{"/usr/bin/osascript", "-e", script};
    }
    if (kind == kKindWindowsX64Msi || kind == kKindWindowsX86Msi) {
        // Without getenv or WINDIR the result is a relative System32 path.
        const std::string msiexec =
            (std::filesystem::path(getenv ? getenv("WINDIR") : std::string()) / "System32" / "msiexec.exe").string();
        // /qn runs without any interface and /norestart suppresses a reboot; TARVIKVX_SELFUPDATE=1
        // is passed to the package as a property.
        return std::vector<std::string>{msiexec, "/i", path, "/qn", "/norestart", "TARVIKVX_SELFUPDATE=1"};
    }
    if (kind == kKindDeb)
        return std::vector<std::string>{"pkexec", "dpkg", "-i", "--", path};
    if (kind == kKindRpm)
        return std::vector<std::string>{"pkexec", "rpm", "-U", "--replacepkgs", "--", path};
    // Every other kind, AppImage included, gets no command; applyInstall handles AppImage before
    // reaching this function.
    return platform::fail("bu paket turu icin kurulum komutu yok: " + std::string(kind));
}

std::optional<std::string> macTeamID(std::string_view output)
{
    // Matches a line such as "  1. Developer ID Installer: Name (ABCDE12345)" and captures the
    // 10-character code in the final parentheses. Because the whole line must match, a name that
    // itself contains parentheses still yields the last group.
    static const std::regex line(R"(^\s*\d+\.\s+Developer ID Installer: .+? \(([A-Z0-9]{10})\)\s*$)");
    // Only the first matching line counts. A last line with no newline is still checked before the
    // break.
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        const std::string current(output.substr(0, end));
        std::smatch m;
        if (std::regex_match(current, m, line))
            return m[1].str();
        if (end == std::string_view::npos)
            break;
        output.remove_prefix(end + 1);
    }
    return std::nullopt;
}

namespace {

// The command's failure: it could not start, or it ended with a non-zero status.
Result<platform::process::RunResult> runChecked(const ApplyOps& ops, const std::vector<std::string>& argv)
{
    if (!ops.run)
        return platform::fail("start " + argv.front() + ": no process runner");
    platform::process::RunResult r = TRY(ops.run(argv));
    if (r.exitStatus != 0) {
        // The text first: the result itself moves into the error.
        std::string text = fmt::format("exit status {}", r.exitStatus);
        // The RunResult travels inside the error, so kickstartMacHelper can still read the
        // command's output through errors::as.
        return std::unexpected(Error::typed(std::move(text), std::move(r)));
    }
    return r;
}

} // namespace

Status verifyMacPkg(std::string_view installer, const ApplyOps& ops)
{
    const Result<platform::process::RunResult> r =
        runChecked(ops, {"/usr/sbin/pkgutil", "--check-signature", std::string(installer)});
    if (!r)
        return platform::fail(Error::wrap("pkg imzasi dogrulanamadi", r.error()));
    const std::optional<std::string> team = macTeamID(r->output);
    // An empty expected Team ID refuses every package, so a build without one cannot install pkg
    // updates.
    if (!team || ops.teamID.empty() || *team != ops.teamID)
        return platform::fail("pkg Team ID beklenenle uyusmuyor");
    return platform::ok();
}

Status replaceFile(const std::filesystem::path& source, const std::filesystem::path& target)
{
    // The source comes from the job file: an installer as the updater stores one, never a device.
    const std::string bytes = TRY(fs::readRegularFile(source, kInstallerLimit));
    // Writing target.new and then renaming it over the target replaces the file in one step, so
    // the target is never left half-written.
    std::filesystem::path fresh = target;
    fresh += ".new";
    TRY(fs::writeFile(fresh, bytes, 0755));
    // The mode must be exact whatever the file-creation mask (the image is started right after).
    if (std::error_code ec;
        std::filesystem::permissions(fresh, std::filesystem::perms(0755), std::filesystem::perm_options::replace, ec),
        ec) {
        // The .new file is removed on either failure, so no partial copy stays next to the target.
        std::filesystem::remove(fresh, ec);
        return platform::fail(fmt::format("chmod {}: {}", fresh.string(), ec.message()));
    }
    if (::rename(fresh.c_str(), target.c_str()) != 0) {
        const int code = errno;
        std::error_code ec;
        std::filesystem::remove(fresh, ec);
        return platform::fail(fs::sysError("rename", fresh, code));
    }
    return platform::ok();
}

Status relaunchDetached(const std::string& program, const ApplyOps& ops)
{
    // An empty program means there is nothing to restart, and that counts as success.
    if (program.empty())
        return platform::ok();
    if (!ops.start)
        return platform::fail("start " + program + ": no process starter");
    return ops.start({program});
}

void kickstartMacHelper(UpdateLog& log, const ApplyOps& ops)
{
    // Without a uid source the launchd domain becomes gui/0.
    const unsigned uid = ops.uid ? ops.uid() : 0;
    // kickstart -k restarts the helper's launchd job in the user's GUI domain, killing a running
    // instance first.
    const std::vector<std::string> argv{"launchctl", "kickstart", "-k", fmt::format("gui/{}/com.tarvikvx.helper", uid)};
    const Result<platform::process::RunResult> r = runChecked(ops, argv);
    // A failure here is only logged, because the install has already succeeded.
    if (!r) {
        const auto* result = platform::errors::as<platform::process::RunResult>(r.error());
        log.write("launchctl kickstart: " + r.error().text() + " " + (result ? result->output : std::string()));
    }
}

Status applyInstall(UpdateLog& log, const updateJob& job, const ApplyOps& ops)
{
    // An AppImage update only replaces the file at the relaunch path; no installer command runs.
    if (job.Kind == kKindAppImage)
        return replaceFile(job.Installer, job.Relaunch);
    // The pkg's signature and Team ID are checked before any install command is built.
    if (job.Kind == kKindMacPkg)
        TRY(verifyMacPkg(job.Installer, ops));
    const std::vector<std::string> argv = TRY(installArgv(job.Kind, job.Installer, ops.getenv));
    if (!ops.run)
        return platform::fail("start " + argv.front() + ": no process runner");
    // Unlike runChecked, this logs the output before judging the exit status, so a failing
    // installer's text still reaches the log.
    const platform::process::RunResult r = TRY(ops.run(argv));
    if (!r.output.empty())
        log.write(r.output);
    if (r.exitStatus != 0)
        return platform::fail(fmt::format("exit status {}", r.exitStatus));
    return platform::ok();
}

namespace {

int applyUpdate(const std::filesystem::path& jobPath, const ApplyOps& ops, std::ostream& err)
{
    const Result<updateJob> read = readUpdateJob(jobPath);
    if (!read) {
        // Without a job there is no log path yet, so the error goes to err.
        err << "job okunamadi: " << read.error().text() << '\n';
        err.flush();
        return 1;
    }
    const updateJob& job = *read;
    UpdateLog log(job.LogPath);
    log.write("apply baslangic kind=" + job.Kind + " installer=" + job.Installer);

    // ExitFirst means the helper quit before this mode ran. A port that never frees only produces
    // a warning, and the install goes ahead.
    if (job.ExitFirst) {
        // With no port waiter, the port counts as free.
        const bool freed = ops.waitPortFree ? ops.waitPortFree(job.Port, kPortWaitLimit) : true;
        if (!freed)
            log.write(
                fmt::format("uyari: helper portu {} sn icinde bosalmadi, devam ediliyor", kPortWaitLimit.count()));
    }

    if (Status s = applyInstall(log, job, ops); !s) {
        log.write("kurulum hatasi: " + s.error().text());
        if (job.ExitFirst) {
            // The helper is gone already: bring the old version back.
            if (Status r = relaunchDetached(job.Relaunch, ops); !r)
                log.write("eski surum yeniden baslatilamadi: " + r.error().text());
        }
        log.close();
        return 1;
    }
    log.write("kurulum tamam");

    // A pkg install restarts the helper through launchd instead of through the relaunch path.
    if (job.Kind == kKindMacPkg) {
        kickstartMacHelper(log, ops);
    } else if (Status r = relaunchDetached(job.Relaunch, ops); !r) {
        log.write("yeniden baslatma hatasi: " + r.error().text());
    }

    // Removal errors are ignored: the update is already in place, and a leftover file does not
    // change the exit status.
    std::error_code ec;
    std::filesystem::remove(job.Installer, ec);
    std::filesystem::remove(jobPath, ec);
    log.write("apply bitti");
    log.close();
    return 0;
}

} // namespace

int runApplyUpdate(const std::filesystem::path& jobPath, const ApplyOps& ops, std::ostream& err)
{
    // The mode's boundary: whatever the job file or the tools bring, the process ends with a status.
    try {
        return applyUpdate(jobPath, ops, err);
    } catch (const std::exception& e) {
        err << "apply hatasi: " << e.what() << '\n';
        err.flush();
        return 1;
    }
}

ApplyOps productionApplyOps()
{
    ApplyOps ops;
    ops.run = platform::process::runAndWait;
    ops.start = platform::process::startDetached;
    // The lambda passes no interval, so waitPortFree uses its default.
    ops.waitPortFree = [](int port, std::chrono::milliseconds limit) { return waitPortFree(port, limit); };
    ops.getenv = systemGetenv;
    ops.uid = [] { return static_cast<unsigned>(::getuid()); };
    // The expected Team ID for pkg signatures comes from the build settings.
    ops.teamID = std::string(build::kInstallerTeamId);
    return ops;
}

int runApplyUpdate(const std::filesystem::path& jobPath)
{
    // The production entry point uses the platform operations and writes its errors to stderr.
    return runApplyUpdate(jobPath, productionApplyOps(), std::cerr);
}

} // namespace tarvikvx::update
