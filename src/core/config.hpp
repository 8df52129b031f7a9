#pragma once

// The helper's configuration: "appsettings.json" beside the executable, member "TarviKvxService".
// Read once at start-up and passed by value; nothing changes it afterwards.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace tarvikvx {

inline constexpr int kDefaultPort = 31443;

struct Config {
    int Port = kDefaultPort;
    std::vector<std::string> Pkcs11LibPaths;
    std::vector<std::string> AllowedOrigins;
    std::optional<bool> AutoUpdate;

    // On unless the file says false.
    bool AutoUpdateEnabled() const noexcept { return AutoUpdate.value_or(true); }
};

// Port 31443, no extra modules, the default origins, automatic updates on.
Config defaultConfig();
// The site origin, then http://localhost:83 and http://localhost:4200.
std::vector<std::string> defaultAllowedOrigins();

// The file's content as a configuration (the rules of LoadConfig, without the file).
platform::Result<Config> parseConfig(std::string_view text);

// A missing file gives defaultConfig(); any other read failure, a decoding failure or a port outside
// 0-65535 is an error.
platform::Result<Config> LoadConfig(const std::filesystem::path& path);

// The folder of the running executable joined with "appsettings.json" (symbolic links of the
// executable's own path left unresolved as far as the system allows).
platform::Result<std::filesystem::path> configPath();

// The configured port, or 31443 when the file cannot be found or read. Logs nothing.
int configuredPort();

} // namespace tarvikvx
