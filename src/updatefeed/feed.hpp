#pragma once

// The update manifest published beside the installers: the newest version and, per installer kind,
// where to download it and its SHA-256. It is accepted only when its detached Ed25519 signature is
// valid for the exact bytes received; nothing is parsed before that.
//
//   Result<Manifest> m = Verify(manifestBytes, signatureText, build::kUpdatePublicKeyHex);
//   if (m && CompareSemver(m->Version, kVersion) > 0) { const Artifact& a = m->Artifacts.at(kind); ... }

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace tarvikvx::updatefeed {

struct Artifact {
    std::string URL;
    std::string Sha256; // 64 lower-case hexadecimal digits
};

struct ReleaseChange {
    std::string Type;
    std::string Text;
};

struct ReleaseNote {
    std::string Version;
    std::string Date;
    std::vector<ReleaseChange> Changes;
};

struct Manifest {
    long long Schema = 0;
    std::string Version;
    std::string Date;                          // carried, not used
    std::map<std::string, Artifact> Artifacts; // artifact kind -> installer
    std::vector<ReleaseNote> Releases;         // carried, not used

    // None, or the first rule broken.
    platform::Status validate() const;
};

// The JSON document as a Manifest (member names without regard to letter case, unknown members
// ignored), not validated. The error is the parser's text.
platform::Result<Manifest> parseManifest(std::string_view bytes);

// Key check, signature check over the exact bytes, JSON, validate: the first failure is returned.
platform::Result<Manifest> Verify(std::string_view manifestBytes, std::string_view signatureText,
                                  std::string_view publicKeyHex);

// Whole-text pattern checks: "^[0-9]+(\.[0-9]+){0,2}$" and "^[0-9a-f]{64}$".
bool isManifestVersion(std::string_view v) noexcept;
bool isSha256Hex(std::string_view v) noexcept;

// https to any host, plain http only to 127.0.0.1 (any port), never with user information; the
// address is taken apart by the parser that the download then uses (platform::http::parseAddress).
bool isAllowedDownloadURL(std::string_view url) noexcept;

// The text in double quotes with backslash escapes for the backslash, the double quote, control
// characters and bytes that are not UTF-8 (the way error texts show a value received from outside).
std::string quoted(std::string_view text);

} // namespace tarvikvx::updatefeed
