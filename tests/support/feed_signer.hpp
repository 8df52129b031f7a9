#pragma once

// An Ed25519 key pair made for one test run, to sign update manifests the way the publisher does:
// the detached signature over the exact bytes, in standard base64 with padding.

#include <memory>
#include <string>
#include <string_view>

namespace tarvikvx::testsupport {

class FeedSigner {
public:
    FeedSigner(); // a fresh key pair
    ~FeedSigner();
    FeedSigner(const FeedSigner&) = delete;
    FeedSigner& operator=(const FeedSigner&) = delete;

    // The public key as 64 lower-case hexadecimal digits.
    const std::string& publicKeyHex() const { return publicHex_; }
    // The raw 64-byte signature.
    std::string signRaw(std::string_view bytes) const;
    // The signature file's content (base64, no line feed).
    std::string sign(std::string_view bytes) const;

private:
    struct Key;
    std::unique_ptr<Key> key_;
    std::string publicHex_;
};

} // namespace tarvikvx::testsupport
