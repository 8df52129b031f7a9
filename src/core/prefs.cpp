/*
 * Keeps the two user switches in memory and in settings.json. loadPrefsStore reads the file once
 * into a new store, and update changes the store and rewrites the file. The process-wide store is
 * reached through HelperPrefs after start-up has passed one to setHelperPrefs.
 */
#include "core/prefs.hpp"

#include <nlohmann/json.hpp>

#include "core/state_files.hpp"
#include "platform/json/lookup.hpp"
#include "platform/json/writer.hpp"
#include "platform/shared_ref.hpp"

namespace tarvikvx {

platform::Status decodeJSON(const nlohmann::json& value, userPrefs& target)
{
    return platform::json::decodeObject(value, [&](const nlohmann::json& o) -> platform::Status {
        TRY(platform::json::getBool(o, "telemetryOff", target.TelemetryOff));
        return platform::json::getBool(o, "shellMenuOff", target.ShellMenuOff);
    });
}

std::string encodeJSON(const userPrefs& value)
{
    platform::json::JsonWriter j;
    j.beginObject().member("telemetryOff", value.TelemetryOff).member("shellMenuOff", value.ShellMenuOff).endObject();
    return j.finish(false);
}

prefsStore::prefsStore(std::filesystem::path path, userPrefs initial) : path_(std::move(path)), prefs_(initial) {}

userPrefs prefsStore::get() const
{
    std::lock_guard lock(mu_);
    return prefs_;
}

void prefsStore::update(const std::function<void(userPrefs&)>& change)
{
    std::lock_guard lock(mu_);
    // The change runs under the lock, so it must not call get or update on this store, which would
    // wait on the same mutex.
    change(prefs_);
    saveState(path_, prefs_);
}

std::shared_ptr<prefsStore> loadPrefsStore(const std::filesystem::path& path)
{
    userPrefs loaded;
    // Decode into a copy so a file that fails half-way leaves the defaults, not a mix.
    userPrefs decoded;
    bool decodedOk = false;
    loadState(path, [&](const nlohmann::json& v) -> platform::Status {
        TRY(decodeJSON(v, decoded));
        decodedOk = true;
        return platform::ok();
    });
    // A missing or unreadable file, or one that fails to decode, leaves `loaded` at the defaults.
    if (decodedOk)
        loaded = decoded;
    return std::make_shared<prefsStore>(path, loaded);
}

namespace {
platform::SharedRef<prefsStore>& helperPrefsRef()
{
    // A function-local static, built on first use, so it exists whenever a caller first reaches
    // it.
    static platform::SharedRef<prefsStore> ref;
    return ref;
}
} // namespace

std::shared_ptr<prefsStore> HelperPrefs() { return helperPrefsRef().load(); }
void setHelperPrefs(std::shared_ptr<prefsStore> store) { helperPrefsRef().store(std::move(store)); }

} // namespace tarvikvx
