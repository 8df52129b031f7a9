#pragma once

// Small fixtures of the file-manager tests: a recording process runner with scripted replies, a
// scoped environment (temporary HOME and XDG folders), and property lists read back by Python's
// plistlib as JSON.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "support/json_text.hpp"
#include "support/temp_dir.hpp"

namespace tarvikvx::desktop::testing {

using Argv = std::vector<std::string>;
using platform::process::RunResult;

// Records every command line; a command whose program's file name has a reply gets it, every other
// one succeeds with no output.
class RecordingRunner {
public:
    using Reply = std::function<platform::Result<RunResult>(const Argv&)>;

    void reply(const std::string& programName, Reply r)
    {
        std::lock_guard lock(mu_);
        replies_[programName] = std::move(r);
    }

    platform::process::RunFn fn()
    {
        return [this](const Argv& argv) -> platform::Result<RunResult> {
            Reply r;
            {
                std::lock_guard lock(mu_);
                calls_.push_back(argv);
                const auto it = replies_.find(std::filesystem::path(argv.at(0)).filename().string());
                if (it != replies_.end())
                    r = it->second;
            }
            return r ? r(argv) : platform::Result<RunResult>(RunResult{});
        };
    }

    std::vector<Argv> calls() const
    {
        std::lock_guard lock(mu_);
        return calls_;
    }
    // The program file names of the calls, in order.
    std::vector<std::string> programs() const
    {
        std::vector<std::string> out;
        for (const Argv& a : calls())
            out.push_back(std::filesystem::path(a.at(0)).filename().string());
        return out;
    }
    void clear()
    {
        std::lock_guard lock(mu_);
        calls_.clear();
    }

private:
    mutable std::mutex mu_;
    std::vector<Argv> calls_;
    std::map<std::string, Reply> replies_;
};

// Sets environment variables for the scope (nullopt unsets) and restores them after.
class ScopedEnv {
public:
    explicit ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> values)
    {
        for (auto& [key, value] : values) {
            const char* old = std::getenv(key.c_str());
            saved_.emplace_back(key, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
            set(key, value);
        }
    }
    ScopedEnv(const std::string& key, std::optional<std::string> value)
        : ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>>{{key, std::move(value)}})
    {}
    ~ScopedEnv()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            set(it->first, it->second);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    static void set(const std::string& key, const std::optional<std::string>& value)
    {
        if (value)
            ::setenv(key.c_str(), value->c_str(), 1);
        else
            ::unsetenv(key.c_str());
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A temporary HOME with the XDG variables under it (unset XDG_* would fall back to the same places).
inline ScopedEnv homeEnv(const std::filesystem::path& home)
{
    return ScopedEnv({{"HOME", home.string()},
                      {"XDG_DATA_HOME", (home / ".local" / "share").string()},
                      {"XDG_CONFIG_HOME", (home / ".config").string()},
                      {"XDG_STATE_HOME", (home / ".local" / "state").string()},
                      {"APPIMAGE", std::nullopt}});
}

// The property list at path as Python's plistlib reads it, as JSON; throws when it does not parse.
inline nlohmann::json readPlist(const std::filesystem::path& path)
{
    // The system's interpreter when there is one: a version manager's shim costs a second a call.
    std::error_code ec;
    const std::string python = std::filesystem::exists("/usr/bin/python3", ec) ? "/usr/bin/python3" : "python3";
    const auto ran = platform::process::runAndWait({python, "-c",
                                                    "import json, plistlib, sys\n"
                                                    "with open(sys.argv[1], 'rb') as f:\n"
                                                    "    print(json.dumps(plistlib.load(f)))\n",
                                                    path.string()});
    if (!ran || ran->exitStatus != 0)
        throw std::runtime_error("plistlib: " + path.string() + ": " + (ran ? ran->output : ran.error().text()));
    return testsupport::parseJson(ran->output);
}

inline void writeText(const std::filesystem::path& path, std::string_view text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

} // namespace tarvikvx::desktop::testing
