#pragma once

// Small JSON state files in the helper's state folder, always written whole: encoded compactly,
// written to path + ".tmp" (0600) and renamed over the path, so a reader sees the old or the new file
// and never a part. Other areas use loadState/saveState, which log failures instead of returning them.
//
// A record type T takes part by providing, next to it:
//   platform::Status decodeJSON(const nlohmann::json& value, T& target); // case-insensitive names
//   std::string encodeJSON(const T& value);                              // compact, no line feed

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.hpp"

namespace tarvikvx {

using JsonDecoder = std::function<platform::Status(const nlohmann::json&)>;

// Reads the whole file and hands the parsed document to `decode`.
platform::Status readJSONFile(const std::filesystem::path& path, const JsonDecoder& decode);
// Creates the parent folders (0755), writes path + ".tmp" (0600) and renames it over path.
platform::Status writeJSONFile(const std::filesystem::path& path, std::string_view encoded);

// readJSONFile; a missing file is ignored, any other failure logged (warning, "general").
void loadState(const std::filesystem::path& path, const JsonDecoder& decode);
// writeJSONFile; a failure is logged (warning, "general").
void saveState(const std::filesystem::path& path, std::string_view encoded);

template <typename T> platform::Status readJSONFile(const std::filesystem::path& path, T& target)
{
    return readJSONFile(path, [&target](const nlohmann::json& v) { return decodeJSON(v, target); });
}
template <typename T> platform::Status writeJSONFile(const std::filesystem::path& path, const T& value)
{
    return writeJSONFile(path, std::string_view(encodeJSON(value)));
}
template <typename T> void loadState(const std::filesystem::path& path, T& target)
{
    loadState(path, [&target](const nlohmann::json& v) { return decodeJSON(v, target); });
}
template <typename T> void saveState(const std::filesystem::path& path, const T& value)
{
    saveState(path, std::string_view(encodeJSON(value)));
}

// True when the marker did not exist and this call created it (empty, 0666 before the file-creation
// mask, parent folders 0755); false otherwise.
[[nodiscard]] bool markOnce(const std::filesystem::path& path);

// The first start of this user: markOnce on the state folder's ".first_run".
bool IsFirstRun();

} // namespace tarvikvx
