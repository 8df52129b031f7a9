#pragma once

// The local import store: a short-lived, in-memory deposit through which a file the user picked in
// the file manager reaches the web editor. A local process deposits the bytes and gets a one-time
// token; the editor fetches them once with that token. Nothing is written to disk.
//
//   auto store = std::make_shared<LocalImportStore>();
//   auto token = store->put({.data = bytes, .name = "a.kvx", .intent = "open"});
//   std::optional<LocalImport> got = store->take(*token);   // once; nullopt afterwards

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/error.hpp"

namespace tarvikvx::handoff {

// The intents a deposit (and a file-manager request) may carry, exactly as written.
inline constexpr std::string_view localImportIntents[] = {"open", "sign", "verify"};
bool isLocalImportIntent(std::string_view intent) noexcept;

inline constexpr std::size_t kLocalImportMaxEntries = 16;
inline constexpr std::chrono::seconds kLocalImportLifetime{300};
inline constexpr std::uint64_t kLocalImportMaxBytes = 32ull * 1024 * 1024;
inline constexpr std::size_t kLocalImportMaxNameBytes = 255;

// One deposited file.
struct LocalImport {
    std::string data;   // 1 to kLocalImportMaxBytes bytes
    std::string name;   // cleaned (localImportName); may be empty
    std::string intent; // one of localImportIntents
    std::chrono::steady_clock::time_point expiresAt{};
};

class LocalImportStore {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using TokenSource = std::function<platform::Result<std::string>()>;

    // A monotonic clock: a change of the wall clock neither lengthens nor shortens a deposit's life.
    static std::chrono::steady_clock::time_point systemNow();
    // 32 random bytes as 64 lower-case hexadecimal characters.
    static platform::Result<std::string> randomToken();

    explicit LocalImportStore(Clock now = systemNow, TokenSource token = randomToken);

    // Stores the entry (its expiresAt is set here) and returns its token. Expired entries go first;
    // a full store then drops the entry closest to expiry. A token failure leaves the store as it was.
    platform::Result<std::string> put(LocalImport entry);

    // The entry, once: the token is consumed whether or not the entry was still live.
    std::optional<LocalImport> take(std::string_view token);

    // Entries held now, expired ones not yet purged included.
    std::size_t size() const;

private:
    // The token of the entry with the earliest expiry; empty for an empty table. Needs mu_ held.
    std::string oldestLocked() const;
    void purgeExpiredLocked(std::chrono::steady_clock::time_point now);

    mutable std::mutex mu_;
    std::unordered_map<std::string, LocalImport> items_;
    Clock now_;
    TokenSource token_;
};

// The name as stored: the text after the last "/" or "\" (both are separators on every platform),
// cut to at most 255 bytes by dropping whole UTF-8 characters from its end (a byte that does not
// decode counts as one character).
std::string localImportName(std::string_view raw);

} // namespace tarvikvx::handoff
