/*
 * Turns an update job into the JSON text of the job file and back, and writes or reads that file.
 * Encoding is done by hand, so the member order and layout stay fixed. Decoding goes through the
 * platform JSON helpers, and the first member that fails ends the parse with that error.
 */
#include "update/job.hpp"

#include <nlohmann/json.hpp>

#include "platform/fs.hpp"
#include "platform/http/address.hpp"
#include "platform/json/lookup.hpp"
#include "platform/json/writer.hpp"

namespace tarvikvx::update {

namespace json = platform::json;
using platform::Result;
using platform::Status;

std::string encodeUpdateJob(const updateJob& job)
{
    std::string out = "{\n";
    // Appends one quoted string member; only the last one goes without a comma, so the object
    // stays valid JSON.
    const auto text = [&](std::string_view key, std::string_view value, bool last = false) {
        out += "  ";
        json::appendQuoted(out, key);
        out += ": ";
        json::appendQuoted(out, value);
        out += last ? "\n" : ",\n";
    };
    // The port is written as a bare number and the flag as a bare boolean, matching the integer
    // and boolean reads in parseUpdateJob.
    out += "  \"port\": " + std::to_string(job.Port) + ",\n";
    text("kind", job.Kind);
    text("installer", job.Installer);
    text("relaunch", job.Relaunch);
    out += std::string("  \"exitFirst\": ") + (job.ExitFirst ? "true" : "false") + ",\n";
    text("logPath", job.LogPath, true);
    out += "}";
    return out;
}

Result<updateJob> parseUpdateJob(std::string_view text)
{
    const nlohmann::json doc = TRY(json::parse(text));
    updateJob job;
    TRY(json::decodeObject(doc, [&](const nlohmann::json& o) -> Status {
        long long port = 0;
        TRY(json::getInt(o, "port", port));
        // The range is checked on the wide value before it is narrowed to int, so a very large
        // number cannot wrap into a port that looks valid.
        if (port < 0 || port > platform::http::kMaxPort)
            return platform::fail("json: port " + std::to_string(port) + " out of range");
        job.Port = static_cast<int>(port);
        TRY(json::getString(o, "kind", job.Kind));
        TRY(json::getString(o, "installer", job.Installer));
        TRY(json::getString(o, "relaunch", job.Relaunch));
        TRY(json::getBool(o, "exitFirst", job.ExitFirst));
        return json::getString(o, "logPath", job.LogPath);
    }));
    return job;
}

Status writeUpdateJob(const std::filesystem::path& path, const updateJob& job)
{
    return platform::fs::writeFileAtomic(path, encodeUpdateJob(job), 0644);
}

Result<updateJob> readUpdateJob(const std::filesystem::path& path)
{
    // A file larger than the limit is refused before any parsing.
    const std::string text = TRY(platform::fs::readRegularFile(path, kUpdateJobMaxBytes));
    return parseUpdateJob(text);
}

} // namespace tarvikvx::update
