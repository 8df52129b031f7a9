/*
 * Builds the helper's configuration. parseConfig decodes the TarviKvxService object and then fills
 * defaults for a zero port and an empty origin list, and LoadConfig adds reading the file.
 * configuredPort falls back to kDefaultPort on any failure to locate, read or decode it.
 */
#include "core/config.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "core/site.hpp"
#include "platform/fs.hpp"
#include "platform/http/address.hpp"
#include "platform/json/lookup.hpp"

namespace tarvikvx {

using platform::fail;
using platform::Result;
using platform::Status;

std::vector<std::string> defaultAllowedOrigins()
{
    return {site().origin(), "http://localhost:83", "http://localhost:4200"};
}

Config defaultConfig()
{
    Config c;
    c.Port = kDefaultPort;
    // AutoUpdate stays unset here, so AutoUpdateEnabled reports true.
    c.AllowedOrigins = defaultAllowedOrigins();
    return c;
}

Result<Config> parseConfig(std::string_view text)
{
    const nlohmann::json doc = TRY(platform::json::parse(text));
    long long port = 0;
    Config c;
    c.Port = 0;
    TRY(platform::json::decodeObject(doc, [&](const nlohmann::json& file) -> Status {
        return platform::json::getObject(file, "TarviKvxService", [&](const nlohmann::json& o) -> Status {
            TRY(platform::json::getInt(o, "Port", port));
            TRY(platform::json::getStringList(o, "Pkcs11LibPaths", c.Pkcs11LibPaths));
            TRY(platform::json::getStringList(o, "AllowedOrigins", c.AllowedOrigins));
            return platform::json::getOptionalBool(o, "AutoUpdate", c.AutoUpdate);
        });
    }));
    // A port still 0 after decoding becomes kDefaultPort; the range check runs after this, so 0
    // itself never fails it.
    if (port == 0)
        port = kDefaultPort;
    // The check runs on the 64-bit value before the narrowing cast below, so an out-of-range
    // number is reported rather than truncated.
    if (port < 0 || port > platform::http::kMaxPort)
        return fail(fmt::format("geçersiz port {}: 0-{} aralığında olmalı", port, platform::http::kMaxPort));
    c.Port = static_cast<int>(port);
    // A list that is empty after decoding is replaced by the defaults.
    if (c.AllowedOrigins.empty())
        c.AllowedOrigins = defaultAllowedOrigins();
    return c;
}

Result<Config> LoadConfig(const std::filesystem::path& path)
{
    Result<std::string> text = platform::fs::readFile(path);
    if (!text) {
        // Only a missing file gives the defaults; a file that exists but cannot be read is an
        // error.
        if (platform::fs::isNotExist(text.error()))
            return defaultConfig();
        return fail(text.error());
    }
    return parseConfig(*text);
}

Result<std::filesystem::path> configPath()
{
    const std::filesystem::path exe = TRY(executablePath());
    return exe.parent_path() / "appsettings.json";
}

int configuredPort()
{
    const Result<std::filesystem::path> path = configPath();
    if (!path)
        return kDefaultPort;
    const Result<Config> cfg = LoadConfig(*path);
    return cfg ? cfg->Port : kDefaultPort;
}

} // namespace tarvikvx
