#pragma once

// An open session on a token. The owner closes it on every exit: the destructor closes a session
// that is still open, so no path can leak one, and Close() is harmless when called again.

#include <memory>
#include <string_view>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "cades/certificate.hpp"
#include "card/pkcs11_library.hpp"
#include "platform/error.hpp"

namespace tarvikvx {

// Which certificate of a token signs: the first whose key usage has non-repudiation (the qualified
// signature certificate of a card that also holds an authentication pair), else the first one, so a
// one-certificate card behaves as it always did. Its key is the private key with the same CKA_ID
// (NewPkcs11Signer). Certificate reads, signatures and the watcher all go through this one choice.
struct SigningCertificate {
    cades::Certificate cert;
    std::vector<unsigned char> id; // CKA_ID; empty when the module gives none
};

// The certificate's key usage has non-repudiation (contentCommitment).
bool hasNonRepudiation(const X509* cert);

class TokenSession {
public:
    // The state a signer borrows: it outlives the TokenSession object only as an empty shell
    // (no library), so a signer used after Close fails instead of touching a stale handle.
    struct State {
        std::shared_ptr<Pkcs11Library> lib; // none once closed
        CK_SESSION_HANDLE handle = 0;
        bool loggedIn = false;
        CK_SLOT_ID slot = 0;
    };

    TokenSession() = default; // a closed session
    TokenSession(std::shared_ptr<Pkcs11Library> lib, CK_SESSION_HANDLE handle, bool loggedIn, CK_SLOT_ID slot = 0);
    TokenSession(TokenSession&&) noexcept = default;
    TokenSession& operator=(TokenSession&& other) noexcept;
    TokenSession(const TokenSession&) = delete;
    TokenSession& operator=(const TokenSession&) = delete;
    ~TokenSession();

    // Logs out when logged in and closes the session; failures are logged as warnings.
    void Close();

    bool isOpen() const noexcept { return state_ && state_->lib; }
    bool loggedIn() const noexcept { return state_ && state_->loggedIn; }
    CK_SESSION_HANDLE handle() const noexcept { return state_ ? state_->handle : 0; }
    CK_SLOT_ID slot() const noexcept { return state_ ? state_->slot : 0; }
    const std::shared_ptr<Pkcs11Library>& library() const noexcept;
    std::weak_ptr<State> borrow() const noexcept { return state_; }

    // The certificate that signs, chosen among the X.509 certificates the token shows in this session
    // (see SigningCertificate); its bytes exactly as read. Fails with "find_init_failed",
    // "no_certificate", or, when the first certificate is the one chosen, "cert_read_failed" or
    // "cert_parse_failed". The session stays open.
    platform::Result<SigningCertificate> ReadSigningCertificate() const;

private:
    std::shared_ptr<State> state_;
};

// C_OpenSession (read-only) and, for a non-empty PIN, C_Login as the user. A failed login closes
// the new session and fails with "pin_incorrect" and the PIN status.
platform::Result<TokenSession> OpenTokenSession(const std::shared_ptr<Pkcs11Library>& library, CK_SLOT_ID slotID,
                                                std::string_view pin);

} // namespace tarvikvx
