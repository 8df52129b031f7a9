#pragma once

// All loaded card-driver modules behind one object and one lock. Every use of a module's slots and
// sessions happens under the lock; the card watcher only ever tries it, so it never queues behind a
// PIN entry or a batch signature.

#include <algorithm>
#include <chrono>
#include <compare>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "cades/certificate.hpp"
#include "cades/signer.hpp"
#include "card/pkcs11_error.hpp"
#include "card/pkcs11_library.hpp"
#include "card/pkcs11_session.hpp"
#include "card/pkcs11_signer.hpp"
#include "card/pkcs11_vendor.hpp"
#include "platform/crypto/ossl.hpp"
#include "platform/error.hpp"

namespace tarvikvx {

class CertWarningTracker;

struct VendorBinding {
    tarvikvx::Vendor vendor;
    std::shared_ptr<Pkcs11Library> lib;
};

// A slot with a token, as the API reports it ("slotId", "label", "manufacturerId", "hasToken",
// "vendorId", "vendorName").
struct ReaderResponseEntry {
    CK_SLOT_ID SlotID = 0;
    std::string Label;
    std::string ManufacturerID;
    bool HasToken = true;
    std::string VendorID;
    std::string VendorName;
};

// Summary of a token's certificate ("slotId", "subject", "issuer", "serialNumber", "validFrom", "validTo").
struct CertificateInfo {
    CK_SLOT_ID SlotID = 0;
    std::string Subject;
    std::string Issuer;
    std::string SerialNumber;
    std::string ValidFrom; // "YYYY-MM-DDThh:mm:ssZ"
    std::string ValidTo;
};

// One entry of the vendor list ("id", "name", "path" (left out when empty), "loaded").
struct VendorInfo {
    std::string ID;
    std::string Name;
    std::string Path;
    bool Loaded = false;
};

// A slot across modules: slot IDs are unique only within one module.
struct SlotKey {
    std::string vendorID;
    CK_SLOT_ID slotID = 0;

    // Vendor ID byte-wise, then slot ID.
    auto operator<=>(const SlotKey&) const = default;
    bool operator==(const SlotKey&) const = default;
};

struct SlotState {
    std::string reader; // slot description
    std::string label;  // token label; empty without a token or when it could not be read
    bool hasToken = false;

    bool operator==(const SlotState&) const = default;
};

using SlotMap = std::map<SlotKey, SlotState>;

// The signing session of one slot (signDocuments is its one user): the caller closes `session` (or
// lets it go out of scope) before releasing the lock. `signer` borrows the session. `cert` holds the card's certificate
// bytes as read.
struct SlotSession {
    TokenSession session;
    cades::Certificate cert;
    std::unique_ptr<Pkcs11Signer> signer;
};

// The watcher's certificate read of one slot.
struct SlotCertificateRead {
    platform::crypto::X509Ptr cert;
    bool attempted = false; // false: the lock was busy, nothing was tried
    std::optional<platform::Error> error;
};

// The card error "request_canceled": the requester went away before the card was asked.
platform::Error requestCanceledError();

// Returned by readSlotCertificate for a vendor ID without a binding; compare with errors::is.
const platform::Error& errVendorNotLoaded();

// How long a card request waits for the card while another one has it: at most until `until` (none:
// no limit), and not once the requester has gone (`gone`). Waiting ends before any driver call.
struct CardLockWait {
    std::chrono::steady_clock::time_point until{};
    std::stop_token gone;
};

using CardLock = std::unique_lock<std::mutex>;

// The certificate fields as the API writes them, for the slot asked for.
CertificateInfo certificateInfoFrom(CK_SLOT_ID slotID, const X509* cert);

class ReaderAggregator {
public:
    explicit ReaderAggregator(std::shared_ptr<CertWarningTracker> certAlerts = nullptr);

    // Only while the server starts, before any request or watcher tick.
    void addBinding(Vendor vendor, std::shared_ptr<Pkcs11Library> lib);
    const std::vector<VendorBinding>& bindings() const noexcept { return libs_; }
    std::size_t vendorCount() const noexcept { return libs_.size(); }

    const std::shared_ptr<CertWarningTracker>& certAlerts() const noexcept { return certAlerts_; }
    void setCertAlerts(std::shared_ptr<CertWarningTracker> tracker) { certAlerts_ = std::move(tracker); }

    // The one lock. Take it for the whole of a card operation (session, login, signing, close).
    CardLock lock() { return CardLock(mu_); }
    // The lock, for a requester that cannot wait for ever: fails with the card codes "card_busy"
    // when the wait runs out and "request_canceled" when the requester has gone.
    platform::Result<CardLock> lockFor(const CardLockWait& wait);

    // Takes the lock. Bindings whose listing fails are skipped; the only errors are those of lockFor.
    platform::Result<std::vector<ReaderResponseEntry>> ListAllReaders(const CardLockWait& wait = {});
    // Takes the lock. An empty PIN reads without login.
    platform::Result<CertificateInfo> ReadCertificate(CK_SLOT_ID slotID, std::string_view pin,
                                                      const CardLockWait& wait = {});
    // No lock: reads only the bindings.
    std::vector<VendorInfo> VendorList() const;
    std::vector<std::string> loadedVendorIDs() const;

    // Slots with a token over all bindings, a failing listing counting 0. The caller holds the lock.
    std::size_t readerCountLocked() const;
    // The first library, in binding order, listing a token in `slotID`. The caller holds the lock.
    std::shared_ptr<Pkcs11Library> findLibraryForSlotLocked(CK_SLOT_ID slotID) const;
    // Session (logged in for a non-empty PIN), certificate and signer of a slot. The caller holds the lock.
    platform::Result<SlotSession> openSlotSessionLocked(CK_SLOT_ID slotID, std::string_view pin) const;

    // Card watcher: none when the lock is held by someone else (nothing was scanned).
    std::optional<SlotMap> scanSlots(const SlotMap& previous);
    static std::optional<SlotMap> scanLibrarySlots(const Vendor& vendor, const Pkcs11Library& library,
                                                   const SlotMap& previous);
    // `previous` null: the slot was not known. A known token keeps its label without asking the
    // driver again, unless a listing has found it unreadable since; a token the driver cannot
    // describe counts as no card (and a known one lost so is logged once, as a warning).
    static SlotState slotStateFrom(const Pkcs11Library& library, CK_SLOT_ID slotID, const SlotState* previous,
                                   const SlotInfo& info);
    SlotCertificateRead readSlotCertificate(std::string_view vendorID, CK_SLOT_ID slotID);

private:
    std::mutex mu_;
    std::vector<VendorBinding> libs_;
    std::shared_ptr<CertWarningTracker> certAlerts_;
};

} // namespace tarvikvx
