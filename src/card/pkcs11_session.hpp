#pragma once

// An open session on a token. The owner closes it on every exit: the destructor closes a session
// that is still open, so no path can leak one, and Close() is harmless when called again.

#include <memory>
#include <string_view>

#include <p11-kit/pkcs11.h>

#include "cades/certificate.hpp"
#include "card/pkcs11_library.hpp"
#include "platform/error.hpp"

namespace tarvikvx {

class TokenSession {
public:
    // The state a signer borrows: it outlives the TokenSession object only as an empty shell
    // (no library), so a signer used after Close fails instead of touching a stale handle.
    struct State {
        std::shared_ptr<Pkcs11Library> lib; // none once closed
        CK_SESSION_HANDLE handle = 0;
        bool loggedIn = false;
    };

    TokenSession() = default; // a closed session
    TokenSession(std::shared_ptr<Pkcs11Library> lib, CK_SESSION_HANDLE handle, bool loggedIn);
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
    const std::shared_ptr<Pkcs11Library>& library() const noexcept;
    std::weak_ptr<State> borrow() const noexcept { return state_; }

    // The first X.509 certificate the token shows in this session, its bytes exactly as read; fails
    // with "find_init_failed", "no_certificate", "cert_read_failed" or "cert_parse_failed". The
    // session stays open.
    platform::Result<cades::Certificate> ReadFirstCertificate() const;

private:
    std::shared_ptr<State> state_;
};

// C_OpenSession (read-only) and, for a non-empty PIN, C_Login as the user. A failed login closes
// the new session and fails with "pin_incorrect" and the PIN status.
platform::Result<TokenSession> OpenTokenSession(const std::shared_ptr<Pkcs11Library>& library, CK_SLOT_ID slotID,
                                                std::string_view pin);

} // namespace tarvikvx
