/*
 * Loads a card-driver module and wraps it as a Pkcs11Library. NewPkcs11Library has
 * Pkcs11Module::Load open the file, initialises the module with OS locking, and falls back to
 * C_Initialize(NULL) through the exported symbol before handing the module to a shared library
 * object. The library lists slots whose token is present and initialised, and under its own mutex
 * it records which slots last failed a token-information read. After a refused login, the PIN
 * status comes from the return value or the token flags and becomes a pin_incorrect error.
 */
#include "card/pkcs11_library.hpp"

#include <dlfcn.h>

#include <utility>

#include <fmt/format.h>

namespace tarvikvx {

namespace {

// Opens the file again with immediate binding. The dynamic loader hands back the instance that is
// already loaded, so this initialises the same module the function list belongs to; some modules
// reject locking arguments but accept a null argument pointer through their exported entry point.
CK_RV init_with_null_args(const char* path)
{
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        return CKR_FUNCTION_FAILED;
    void* sym = dlsym(handle, "C_Initialize");
    if (sym == nullptr) {
        dlclose(handle);
        return CKR_FUNCTION_FAILED;
    }
    const CK_RV rv = reinterpret_cast<CK_C_Initialize>(sym)(nullptr);
    // The first handle keeps the module loaded; this one only balances the count.
    dlclose(handle);
    return rv;
}

} // namespace

Pkcs11Library::Pkcs11Library(std::unique_ptr<Pkcs11Module> ctx, std::string path)
    : ctx_(std::move(ctx)), path_(std::move(path))
{}

platform::Status initializeWithNullArgs(std::string_view path)
{
    // The copy guarantees the NUL terminator that dlopen needs, which a string_view does not
    // promise.
    const std::string copy(path);
    const CK_RV rv = init_with_null_args(copy.c_str());
    // Accepting CKR_CRYPTOKI_ALREADY_INITIALIZED lets a module that is already initialised in this
    // process still load.
    if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED)
        return platform::ok();
    // For example, rv 5 gives "C_Initialize(NULL) returned 0x5".
    return platform::fail(fmt::format("C_Initialize(NULL) returned 0x{:x}", rv));
}

platform::Result<std::shared_ptr<Pkcs11Library>> NewPkcs11Library(const std::string& path)
{
    auto loaded = Pkcs11Module::Load(path);
    if (!loaded)
        return platform::fail(
            pkcs11Error(CardErrorCode::libraryLoadFailed, fmt::format("PKCS#11 kütüphanesi yüklenemedi: {}", path)));
    std::unique_ptr<Pkcs11Module> module = std::move(*loaded);

    // The mutex callbacks are null and only CKF_OS_LOCKING_OK is set, so the module may use the
    // operating system's own locking for calls from several threads.
    CK_C_INITIALIZE_ARGS args{};
    args.CreateMutex = nullptr;
    args.DestroyMutex = nullptr;
    args.LockMutex = nullptr;
    args.UnlockMutex = nullptr;
    args.flags = CKF_OS_LOCKING_OK;
    args.pReserved = nullptr;
    const auto primary = module->Initialize(&args);
    // Any primary failure, CKR_CRYPTOKI_ALREADY_INITIALIZED included, tries the fallback. Only
    // when both attempts fail is the load refused, and the message then carries both error texts.
    if (!primary) {
        const auto fallback = initializeWithNullArgs(path);
        if (!fallback) {
            // This unloads the module so a failed load keeps no handle open. After it, calls
            // through the module fail instead of reaching unloaded code.
            module->Destroy();
            return platform::fail(pkcs11Error(CardErrorCode::libraryLoadFailed,
                                              fmt::format("PKCS#11 init başarısız (primary: {}, fallback: {})",
                                                          primary.error().text(), fallback.error().text())));
        }
    }
    return std::make_shared<Pkcs11Library>(std::move(module), path);
}

bool holdsCard(const TokenInfo& token) noexcept { return (token.Flags & CKF_TOKEN_INITIALIZED) != 0; }

platform::Result<std::vector<ReaderInfo>> Pkcs11Library::ListReadersWithTokens() const
{
    auto slots = ctx_->GetSlotList(true);
    if (!slots)
        return platform::fail(
            pkcs11Error(CardErrorCode::slotListFailed, "Kart okuyucular listelenemedi.", slots.error()));
    std::vector<ReaderInfo> readers;
    readers.reserve(slots->size());
    for (CK_SLOT_ID id : *slots) {
        auto slotInfo = ctx_->GetSlotInfo(id);
        if (!slotInfo)
            continue;
        auto tokenInfo = ctx_->GetTokenInfo(id);
        // The outcome is recorded before the skip, so a slot whose token information failed is
        // marked for the watcher even though the listing leaves it out.
        noteTokenReadable(id, tokenInfo.has_value());
        if (!tokenInfo)
            continue;
        // A blank token counts as readable and is only left out of the listing.
        if (!holdsCard(*tokenInfo))
            continue;
        readers.push_back(ReaderInfo{id, std::move(tokenInfo->Label), std::move(slotInfo->ManufacturerID), true});
    }
    return readers;
}

bool Pkcs11Library::tokenUnreadable(CK_SLOT_ID slotID) const
{
    const std::lock_guard guard(unreadableMu_);
    return unreadable_.contains(slotID);
}

void Pkcs11Library::noteTokenReadable(CK_SLOT_ID slotID, bool readable) const
{
    const std::lock_guard guard(unreadableMu_);
    if (readable)
        unreadable_.erase(slotID);
    else
        unreadable_.insert(slotID);
}

std::string pinStatusAfterLogin(const Pkcs11Library& library, CK_SLOT_ID slotID, const platform::Error& loginError)
{
    // A CKR_PIN_LOCKED return settles the status without asking the token again.
    if (returnValueOf(loginError) == CKR_PIN_LOCKED)
        return std::string(pinstatus::Locked);
    auto info = library.ctx().GetTokenInfo(slotID);
    if (!info)
        return {};
    // When several flags are set, the most severe one wins: locked, then final try, then count
    // low. For example, FINAL_TRY together with COUNT_LOW gives "final_try".
    if (info->Flags & CKF_USER_PIN_LOCKED)
        return std::string(pinstatus::Locked);
    if (info->Flags & CKF_USER_PIN_FINAL_TRY)
        return std::string(pinstatus::FinalTry);
    if (info->Flags & CKF_USER_PIN_COUNT_LOW)
        return std::string(pinstatus::CountLow);
    return {};
}

platform::Error pinRefusedError(const Pkcs11Library& library, CK_SLOT_ID slotID, const platform::Error& loginError)
{
    // An empty status, when the token could not be read, still yields the plain wrong-PIN message.
    std::string status = pinStatusAfterLogin(library, slotID, loginError);
    std::string message(pinStatusMessage(status));
    return pkcs11Error(CardErrorCode::pinIncorrect, std::move(message), std::move(status));
}

} // namespace tarvikvx
