#pragma once

// One loaded and initialised card-driver module. A library stays loaded and initialised for the
// life of the process; sessions hold it through a shared_ptr.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "card/pkcs11_error.hpp"
#include "card/pkcs11_module.hpp"
#include "platform/error.hpp"

namespace tarvikvx {

// One slot with a token.
struct ReaderInfo {
    CK_SLOT_ID SlotID = 0;
    std::string Label;          // token label
    std::string ManufacturerID; // of the slot (the reader), not of the token
    bool HasToken = true;
};

class Pkcs11Library {
public:
    Pkcs11Library(std::unique_ptr<Pkcs11Module> ctx, std::string path);

    Pkcs11Module& ctx() const noexcept { return *ctx_; }
    // The file the module was loaded from, as given.
    const std::string& path() const noexcept { return path_; }

    // Slots holding a token, in the module's order. Slots whose slot or token information cannot be
    // read are left out. Fails with "slot_list_failed".
    platform::Result<std::vector<ReaderInfo>> ListReadersWithTokens() const;

    // Whether the last look at the token in `slotID` (a listing, or the watcher asking again) found
    // it present but its information unreadable. A driver that lost its token after an error (SoftHSM
    // after running out of file descriptors, for one) goes on reporting the slot as holding it; this
    // is how the card watcher learns that the card it shows can no longer be used.
    bool tokenUnreadable(CK_SLOT_ID slotID) const;
    void noteTokenReadable(CK_SLOT_ID slotID, bool readable) const;

private:
    std::unique_ptr<Pkcs11Module> ctx_;
    std::string path_;
    // Listings run under the aggregator's lock, but the library does not rely on its owner for that.
    mutable std::mutex unreadableMu_;
    mutable std::set<CK_SLOT_ID> unreadable_;
};

// Whether a present token is a card the user can work with. A blank (uninitialised) token holds
// neither key nor certificate; some modules (SoftHSM among them) always offer one to be initialised.
// The reader listing, the status count and the card watcher all decide with this one rule.
bool holdsCard(const TokenInfo& token) noexcept;

// Loads and initialises the module at `path`; fails with a Pkcs11Error "library_load_failed".
platform::Result<std::shared_ptr<Pkcs11Library>> NewPkcs11Library(const std::string& path);

// C_Initialize(NULL) on the already-loaded module instance behind `path`, through the symbol the file
// exports rather than the function list. CKR_OK and CKR_CRYPTOKI_ALREADY_INITIALIZED count as success.
platform::Status initializeWithNullArgs(std::string_view path);

// The PIN status after a failed C_Login: "locked", "final_try", "count_low" or "".
std::string pinStatusAfterLogin(const Pkcs11Library& library, CK_SLOT_ID slotID, const platform::Error& loginError);

// The answer to a refused C_Login, of the session's user or of a key before each use: "pin_incorrect"
// with the message and the PIN status of pinStatusAfterLogin.
platform::Error pinRefusedError(const Pkcs11Library& library, CK_SLOT_ID slotID, const platform::Error& loginError);

} // namespace tarvikvx
