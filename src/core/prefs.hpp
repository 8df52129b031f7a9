#pragma once

// The user's two switches, kept in the state folder's "settings.json".

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.hpp"

namespace tarvikvx {

struct userPrefs {
    bool TelemetryOff = false; // "telemetryOff"
    bool ShellMenuOff = false; // "shellMenuOff"

    bool operator==(const userPrefs&) const = default;
};

platform::Status decodeJSON(const nlohmann::json& value, userPrefs& target);
// {"telemetryOff":false,"shellMenuOff":false}
std::string encodeJSON(const userPrefs& value);

class prefsStore {
public:
    explicit prefsStore(std::filesystem::path path, userPrefs initial = {});

    // A copy of the current preferences.
    userPrefs get() const;
    // Applies the change and saves the whole record, both under the lock, so saves are serialised
    // and the file always holds the latest whole record. A failed save is logged; the change stays in
    // memory.
    void update(const std::function<void(userPrefs&)>& change);

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    mutable std::mutex mu_;
    const std::filesystem::path path_;
    userPrefs prefs_;
};

// A store for `path`, filled from the file (a missing or unreadable file leaves the defaults).
std::shared_ptr<prefsStore> loadPrefsStore(const std::filesystem::path& path);

// The process-wide store; null until start-up loaded it.
std::shared_ptr<prefsStore> HelperPrefs();
void setHelperPrefs(std::shared_ptr<prefsStore> store);

} // namespace tarvikvx
