/*
 * Keeps deposited files in a mutex-guarded map keyed by a one-time token, with expiry measured on
 * an injectable clock. put draws the token before taking the lock, purges expired entries, evicts
 * the entry with the earliest expiry when the store is still full, then stamps the lifetime and
 * inserts. take removes the token's entry before checking its expiry, so a token works at most
 * once. localImportName cleans an incoming file name down to its last path element and trims it
 * without splitting a valid UTF-8 character.
 */
#include "handoff/local_import.hpp"

#include <algorithm>

#include "platform/crypto/random.hpp"

namespace tarvikvx::handoff {

bool isLocalImportIntent(std::string_view intent) noexcept
{
    // A plain linear search with exact byte comparison, so "Open" or "open " is not an intent.
    return std::find(std::begin(localImportIntents), std::end(localImportIntents), intent) !=
        std::end(localImportIntents);
}

std::chrono::steady_clock::time_point LocalImportStore::systemNow() { return std::chrono::steady_clock::now(); }

platform::Result<std::string> LocalImportStore::randomToken() { return platform::crypto::randomHex(32); }

LocalImportStore::LocalImportStore(Clock now, TokenSource token) : now_(std::move(now)), token_(std::move(token)) {}

void LocalImportStore::purgeExpiredLocked(std::chrono::steady_clock::time_point now)
{
    // An entry whose expiry equals now counts as expired, the same boundary take applies with now
    // < expiresAt.
    std::erase_if(items_, [now](const auto& item) { return item.second.expiresAt <= now; });
}

std::string LocalImportStore::oldestLocked() const
{
    // Every entry gets now plus the same lifetime, so the earliest expiry is the earliest deposit;
    // ties go to whichever the unordered map yields first.
    const std::pair<const std::string, LocalImport>* oldest = nullptr;
    for (const auto& item : items_) {
        if (oldest == nullptr || item.second.expiresAt < oldest->second.expiresAt)
            oldest = &item;
    }
    // put calls this only when the store holds 16 entries, so the empty result never reaches erase
    // there; erasing an absent key would change nothing anyway.
    return oldest == nullptr ? std::string{} : oldest->first;
}

platform::Result<std::string> LocalImportStore::put(LocalImport entry)
{
    // The token is drawn before locking, so a slow or failing source neither blocks other callers
    // nor touches the map.
    std::string token = TRY(token_());

    const std::lock_guard lock(mu_);
    const auto now = now_();
    purgeExpiredLocked(now);
    if (items_.size() >= kLocalImportMaxEntries)
        items_.erase(oldestLocked());
    entry.expiresAt = now + kLocalImportLifetime;
    // A repeated token replaces the earlier entry instead of failing.
    items_.insert_or_assign(token, std::move(entry));
    return token;
}

std::optional<LocalImport> LocalImportStore::take(std::string_view token)
{
    const std::lock_guard lock(mu_);
    std::optional<LocalImport> found;
    // The entry is erased before its expiry is checked, which is what consumes the token even when
    // the entry is dead.
    if (auto it = items_.find(std::string(token)); it != items_.end()) {
        found = std::move(it->second);
        items_.erase(it);
    }
    const auto now = now_();
    purgeExpiredLocked(now);
    // Example: deposited at t and taken at t+300 s, now < expiresAt is false, so the result is
    // nullopt.
    if (!found || !(now < found->expiresAt))
        return std::nullopt;
    return found;
}

std::size_t LocalImportStore::size() const
{
    const std::lock_guard lock(mu_);
    return items_.size();
}

namespace {

bool isContinuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

// The length of the valid UTF-8 character that fills s exactly, or 0.
std::size_t wholeCharacter(std::string_view s) noexcept
{
    if (s.empty())
        return 0;
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (b0 < 0x80) {
        need = 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0)
            lo = 0xA0; // no overlong forms
        if (b0 == 0xED)
            hi = 0x9F; // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F; // nothing above U+10FFFF
    } else {
        return 0;
    }
    // The character must fill s exactly: a missing or extra trailing byte gives 0.
    if (s.size() != need)
        return 0;
    for (std::size_t i = 1; i < need; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        // Only the second byte has the narrowed range; later bytes need only be continuation
        // bytes.
        if (i == 1 ? (b < lo || b > hi) : !isContinuation(b))
            return 0;
    }
    return need;
}

// The byte length of the last character of s (1 for a byte that does not end a valid character).
std::size_t lastCharacterLength(std::string_view s) noexcept
{
    const std::size_t end = s.size();
    // s is never empty here, because the caller calls this only while the name is longer than 255
    // bytes, so end - 1 does not wrap.
    std::size_t start = end - 1;
    // Steps back over at most three continuation bytes. Example: a tail "\xC3\xA9" stops at 0xC3
    // and gives 2; four stray 0x80 bytes stop at the limit, decode to 0, and only one byte is
    // dropped.
    const std::size_t limit = end >= 4 ? end - 4 : 0;
    while (start > limit && isContinuation(static_cast<unsigned char>(s[start])))
        --start;
    const std::size_t n = wholeCharacter(s.substr(start));
    return n == 0 ? 1 : n;
}

} // namespace

std::string localImportName(std::string_view raw)
{
    // Example: "a/b\\c.kvx" becomes "c.kvx"; a raw name ending in a separator becomes empty.
    if (const std::size_t sep = raw.find_last_of("/\\"); sep != std::string_view::npos)
        raw.remove_prefix(sep + 1);
    // Each pass drops at least one byte, so the loop ends; 256 bytes ending in a two-byte
    // character become 254.
    while (raw.size() > kLocalImportMaxNameBytes)
        raw.remove_suffix(lastCharacterLength(raw));
    return std::string(raw);
}

} // namespace tarvikvx::handoff
