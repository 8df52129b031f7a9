/*
 * Keeps the loaded vendor bindings in start-up order and puts every driver call behind one mutex.
 * Request paths take the mutex through lockFor, which polls so that a deadline or a departed
 * requester can end the wait. The *Locked methods expect the caller to hold it already, and
 * signDocuments holds it over a whole batch. The card watcher calls scanSlots and
 * readSlotCertificate, which only try the lock and report when it was busy; they build a SlotMap
 * keyed by vendor ID and slot ID from the previous map. VendorList and loadedVendorIDs read the
 * bindings without the lock.
 */
#include "card/reader_aggregator.hpp"

#include <algorithm>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "dn/dn.hpp"
#include "smartlog/logger.hpp"

namespace tarvikvx {

namespace {

constexpr std::string_view kCategory = "pkcs11";

platform::Error noTokenError() { return pkcs11Error(CardErrorCode::noToken, "Bu slot için kart okuyucu bulunamadı."); }

// How often a requester waiting for the card tries the lock again.
constexpr auto kLockRetry = std::chrono::milliseconds(5);

platform::Error cardBusyError()
{
    return pkcs11Error(CardErrorCode::cardBusy,
                       "Kart şu anda başka bir işlemde kullanılıyor. Lütfen biraz sonra tekrar deneyin.");
}

// Only this one module's listing is checked; the same slot ID may belong to another module.
bool listsSlot(const std::vector<ReaderInfo>& readers, CK_SLOT_ID slotID)
{
    return std::any_of(readers.begin(), readers.end(), [&](const ReaderInfo& r) { return r.SlotID == slotID; });
}

} // namespace

platform::Error requestCanceledError() { return pkcs11Error(CardErrorCode::requestCanceled, "İstek iptal edildi."); }

const platform::Error& errVendorNotLoaded()
{
    // Built once on first use and returned by reference on every call.
    static const platform::Error e("vendor library not loaded");
    return e;
}

CertificateInfo certificateInfoFrom(CK_SLOT_ID slotID, const X509* cert)
{
    CertificateInfo info;
    info.SlotID = slotID;
    info.Subject = distinguishedNameText(X509_get_subject_name(cert));
    info.Issuer = distinguishedNameText(X509_get_issuer_name(cert));
    info.SerialNumber = serialNumberText(cert);
    info.ValidFrom = utcTimeText(X509_get0_notBefore(cert));
    info.ValidTo = utcTimeText(X509_get0_notAfter(cert));
    return info;
}

ReaderAggregator::ReaderAggregator(std::shared_ptr<CertWarningTracker> certAlerts) : certAlerts_(std::move(certAlerts))
{}

void ReaderAggregator::addBinding(Vendor vendor, std::shared_ptr<Pkcs11Library> lib)
{
    // No lock is taken. Binding order decides which library findLibraryForSlotLocked returns and
    // the order in which listings and scans run.
    libs_.push_back(VendorBinding{std::move(vendor), std::move(lib)});
}

platform::Result<CardLock> ReaderAggregator::lockFor(const CardLockWait& wait)
{
    using Clock = std::chrono::steady_clock;
    // A default-constructed time point means no deadline, so the loop runs until the lock frees or
    // the requester goes.
    const bool limited = wait.until != Clock::time_point{};
    CardLock lock(mu_, std::defer_lock);
    for (;;) {
        // Checked before every try, so a requester that has gone gets request_canceled even when
        // the lock happens to be free.
        if (wait.gone.stop_requested())
            return platform::fail(requestCanceledError());
        if (lock.try_lock())
            return lock;
        const Clock::time_point now = Clock::now();
        // Example: with the deadline 12 ms away, the sleeps are 5, 5 and 2 ms. One last try is
        // made at the deadline, and card_busy is returned if the lock is still held.
        if (limited && now >= wait.until)
            return platform::fail(cardBusyError());
        // Tried again in short slices rather than with a timed lock: the wait ends for a requester
        // that has gone without anyone waking it, and a card operation lasts far longer than a slice.
        std::this_thread::sleep_for(limited ? std::min<Clock::duration>(kLockRetry, wait.until - now) : kLockRetry);
    }
}

platform::Result<std::vector<ReaderResponseEntry>> ReaderAggregator::ListAllReaders(const CardLockWait& wait)
{
    const CardLock guard = TRY(lockFor(wait));
    std::vector<ReaderResponseEntry> out;
    for (const VendorBinding& b : libs_) {
        // A module whose listing fails adds nothing and raises no error, and the remaining modules
        // are still listed.
        auto readers = b.lib->ListReadersWithTokens();
        if (!readers)
            continue;
        for (ReaderInfo& r : *readers) {
            out.push_back(ReaderResponseEntry{r.SlotID, std::move(r.Label), std::move(r.ManufacturerID), true,
                                              b.vendor.ID, b.vendor.Name});
        }
    }
    return out;
}

std::shared_ptr<Pkcs11Library> ReaderAggregator::findLibraryForSlotLocked(CK_SLOT_ID slotID) const
{
    for (const VendorBinding& b : libs_) {
        // Every module is asked again on each call. Because slot IDs repeat across modules, the
        // first binding in order that lists the slot wins.
        auto readers = b.lib->ListReadersWithTokens();
        if (!readers) {
            smartlog::logger().Warning(kCategory, "kart okuyucular listelenemedi", readers.error().text());
            continue;
        }
        if (listsSlot(*readers, slotID))
            return b.lib;
    }
    return nullptr;
}

platform::Result<CertificateInfo> ReaderAggregator::ReadCertificate(CK_SLOT_ID slotID, std::string_view pin,
                                                                    const CardLockWait& wait)
{
    const CardLock guard = TRY(lockFor(wait));
    const auto lib = findLibraryForSlotLocked(slotID);
    if (!lib)
        return platform::fail(noTokenError());
    // On failure TRY returns the session error. Once the session is open, a later failing TRY
    // closes it through its destructor.
    TokenSession session = TRY(OpenTokenSession(lib, slotID, pin));
    const SigningCertificate signing = TRY(session.ReadSigningCertificate());
    CertificateInfo info = certificateInfoFrom(slotID, signing.cert.x509());
    // Closed before returning; info holds only text copies, so nothing refers to the session
    // afterwards.
    session.Close();
    return info;
}

platform::Result<SlotSession> ReaderAggregator::openSlotSessionLocked(CK_SLOT_ID slotID, std::string_view pin) const
{
    const auto lib = findLibraryForSlotLocked(slotID);
    if (!lib)
        return platform::fail(noTokenError());
    // Any failure below leaves through the session's destructor, which closes it.
    TokenSession session = TRY(OpenTokenSession(lib, slotID, pin));
    SigningCertificate signing = TRY(session.ReadSigningCertificate());
    // The signer borrows the session and keeps the PIN. It moves out together with the session, so
    // the caller must keep both and close the session while still holding the lock.
    std::unique_ptr<Pkcs11Signer> signer = TRY(NewPkcs11Signer(session, signing.cert.x509(), signing.id, pin));
    return SlotSession{std::move(session), std::move(signing.cert), std::move(signer)};
}

std::vector<VendorInfo> ReaderAggregator::VendorList() const
{
    std::vector<VendorInfo> out;
    // Catalogue vendors come first, in catalogue order, each taking the path of the first binding
    // with its ID. Non-catalogue bindings follow in binding order, each marked as loaded.
    for (const Vendor& v : vendorCatalogue()) {
        VendorInfo info{v.ID, v.Name, {}, false};
        const auto it =
            std::find_if(libs_.begin(), libs_.end(), [&](const VendorBinding& b) { return b.vendor.ID == v.ID; });
        if (it != libs_.end()) {
            info.Path = it->lib->path();
            info.Loaded = true;
        }
        out.push_back(std::move(info));
    }
    for (const VendorBinding& b : libs_) {
        if (!isCatalogueVendorID(b.vendor.ID))
            out.push_back(VendorInfo{b.vendor.ID, b.vendor.Name, b.lib->path(), true});
    }
    return out;
}

std::vector<std::string> ReaderAggregator::loadedVendorIDs() const
{
    std::vector<std::string> out;
    std::set<std::string, std::less<>> seen;
    for (const VendorBinding& b : libs_) {
        // Every "custom-..." ID collapses into a single "custom" entry, reported once, with
        // first-seen order kept.
        std::string id = b.vendor.ID.starts_with("custom-") ? std::string("custom") : b.vendor.ID;
        if (seen.insert(id).second)
            out.push_back(std::move(id));
    }
    return out;
}

std::size_t ReaderAggregator::readerCountLocked() const
{
    std::size_t n = 0;
    for (const VendorBinding& b : libs_) {
        // A failing listing adds 0.
        if (auto readers = b.lib->ListReadersWithTokens())
            n += readers->size();
    }
    return n;
}

std::optional<SlotMap> ReaderAggregator::scanSlots(const SlotMap& previous)
{
    // Only tries the lock. While a request holds it, the watcher gets nullopt and keeps its old
    // map instead of waiting behind a PIN entry or a signature.
    std::unique_lock guard(mu_, std::try_to_lock);
    if (!guard.owns_lock())
        return std::nullopt;
    SlotMap result;
    for (const VendorBinding& b : libs_) {
        if (auto scanned = scanLibrarySlots(b.vendor, *b.lib, previous)) {
            // merge leaves keys already in result untouched. Keys carry the vendor ID, so an
            // overlap happens only when two bindings share an ID, and then the first binding's
            // entry stays.
            result.merge(*scanned);
            continue;
        }
        // A failing module must not look like removed cards: keep what was known of it.
        for (const auto& [key, state] : previous) {
            if (key.vendorID == b.vendor.ID)
                result.insert_or_assign(key, state);
        }
    }
    return result;
}

std::optional<SlotMap> ReaderAggregator::scanLibrarySlots(const Vendor& vendor, const Pkcs11Library& library,
                                                          const SlotMap& previous)
{
    // If the slot list or the info of any one slot fails, the module's whole result is discarded,
    // and scanSlots then keeps the module's previous entries.
    auto slots = library.ctx().GetSlotList(false);
    if (!slots)
        return std::nullopt;
    SlotMap out;
    for (CK_SLOT_ID id : *slots) {
        auto info = library.ctx().GetSlotInfo(id);
        if (!info)
            return std::nullopt;
        SlotKey key{vendor.ID, id};
        const auto prev = previous.find(key);
        out.insert_or_assign(std::move(key),
                             slotStateFrom(library, id, prev == previous.end() ? nullptr : &prev->second, *info));
    }
    return out;
}

SlotState ReaderAggregator::slotStateFrom(const Pkcs11Library& library, CK_SLOT_ID slotID, const SlotState* previous,
                                          const SlotInfo& info)
{
    const bool present = (info.Flags & CKF_TOKEN_PRESENT) != 0;
    // An empty slot reports its reader name with no label and no token, whatever was known of it
    // before.
    if (!present)
        return SlotState{info.SlotDescription, {}, false};
    // A known token is not asked again, unless a listing has since found it unreadable.
    const bool known = previous != nullptr && previous->hasToken;
    // Example: a slot known with label "A" and not marked unreadable returns "A" without a
    // GetTokenInfo call. Once a listing marks it unreadable, the driver is asked again.
    if (known && !library.tokenUnreadable(slotID))
        return SlotState{info.SlotDescription, previous->label, true};
    auto token = library.ctx().GetTokenInfo(slotID);
    // Records on the library whether the token answered this time.
    library.noteTokenReadable(slotID, token.has_value());
    // A token the driver cannot describe cannot be used either: it is no card until it answers. It is
    // asked again at every scan, as a blank token is, so a card whose driver is slow to take it in
    // appears once it does.
    if (!token) {
        if (known)
            smartlog::logger().Warning(
                kCategory, "Sürücü takılı karta artık erişemiyor; kart çıkarılmış sayılıyor",
                fmt::format("slot={} reader={}: {}", slotID, info.SlotDescription, token.error().text()));
        return SlotState{info.SlotDescription, {}, false};
    }
    // A token that holdsCard rejects is reported like an empty slot.
    if (!holdsCard(*token))
        return SlotState{info.SlotDescription, {}, false};
    return SlotState{info.SlotDescription, token->Label, true};
}

SlotCertificateRead ReaderAggregator::readSlotCertificate(std::string_view vendorID, CK_SLOT_ID slotID)
{
    // Same try-only rule as scanSlots; attempted=false tells the watcher that nothing was asked.
    std::unique_lock guard(mu_, std::try_to_lock);
    if (!guard.owns_lock())
        return SlotCertificateRead{nullptr, false, std::nullopt};
    const auto it =
        std::find_if(libs_.begin(), libs_.end(), [&](const VendorBinding& b) { return b.vendor.ID == vendorID; });
    if (it == libs_.end())
        return SlotCertificateRead{nullptr, true, errVendorNotLoaded()};
    // The empty PIN opens the session without login, as ReadCertificate does for an empty PIN.
    auto session = OpenTokenSession(it->lib, slotID, {});
    if (!session)
        return SlotCertificateRead{nullptr, true, std::move(session.error())};
    auto signing = session->ReadSigningCertificate();
    // Closed before the read result is checked, so the session is closed on both the success and
    // the failure path.
    session->Close();
    if (!signing)
        return SlotCertificateRead{nullptr, true, std::move(signing.error())};
    // X509Ptr takes over one reference, so one is added first; the reference held through signing
    // stays with signing.
    X509_up_ref(signing->cert.x509());
    return SlotCertificateRead{platform::crypto::X509Ptr(signing->cert.x509()), true, std::nullopt};
}

} // namespace tarvikvx
