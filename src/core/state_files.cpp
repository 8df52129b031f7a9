/*
 * Reads and writes the helper's small JSON state files. readJSONFile and writeJSONFile return
 * failures, while loadState and saveState wrap them and log. markOnce creates empty marker files
 * whose existence records that something already happened.
 */
#include "core/state_files.hpp"

#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "platform/fs.hpp"
#include "platform/json/lookup.hpp"
#include "smartlog/logger.hpp"

namespace tarvikvx {

using platform::Status;

Status readJSONFile(const std::filesystem::path& path, const JsonDecoder& decode)
{
    const std::string text = TRY(platform::fs::readFile(path));
    const nlohmann::json doc = TRY(platform::json::parse(text));
    // Decoders may use nlohmann accessors that throw on a wrong type; those exceptions become an
    // ordinary failure here.
    try {
        return decode(doc);
    } catch (const nlohmann::json::exception& e) {
        return platform::fail(std::string("json: ") + e.what());
    }
}

Status writeJSONFile(const std::filesystem::path& path, std::string_view encoded)
{
    TRY(platform::fs::createDirs(path.parent_path(), 0755));
    return platform::fs::writeFileAtomic(path, encoded, 0600);
}

void loadState(const std::filesystem::path& path, const JsonDecoder& decode)
{
    const Status s = readJSONFile(path, decode);
    // A missing file is the normal first state and leaves the target untouched without a warning.
    if (!s && !platform::fs::isNotExist(s.error()))
        smartlog::logger().Warning("general", "Durum dosyası okunamadı",
                                   "path=" + path.string() + " err=" + s.error().text());
}

void saveState(const std::filesystem::path& path, std::string_view encoded)
{
    const Status s = writeJSONFile(path, encoded);
    if (!s)
        smartlog::logger().Warning("general", "Durum dosyası yazılamadı",
                                   "path=" + path.string() + " err=" + s.error().text());
}

bool markOnce(const std::filesystem::path& path)
{
    // Only a readable status counts as "already there"; any other outcome tries to create it.
    const platform::Result<bool> present = platform::fs::exists(path);
    if (present && *present)
        return false;
    if (!platform::fs::createDirs(path.parent_path(), 0755))
        return false;
    // Only the marker's presence matters; a failed write returns false, so nothing counts as
    // marked.
    return platform::fs::writeFile(path, {}, 0666).has_value();
}

// True only for the call that creates the marker, so later calls in this run and in later runs get
// false.
bool IsFirstRun() { return markOnce(firstRunMarkerPath()); }

} // namespace tarvikvx
