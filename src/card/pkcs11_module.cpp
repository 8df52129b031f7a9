/*
 * Wraps a module's PKCS#11 function list. Load opens the file and fetches the list; every other
 * method converts its C++ arguments into C structures, calls one or two list functions and returns
 * a Result or Status. A return other than CKR_OK becomes a platform::Error whose text names the
 * value and whose payload keeps the raw CK_RV for returnValueOf. Variable-length outputs (slot
 * lists, attribute values, signatures) first ask for a size, then allocate and fetch.
 */
#include "card/pkcs11_module.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>

namespace tarvikvx {

namespace {

// One entry of the name table: a return value paired with its symbolic name for error texts.
struct NamedRV {
    CK_RV rv;
    std::string_view name;
};

// returnValueName scans this table linearly. A value missing from it falls to the vendor-defined
// name or to "unknown".
constexpr NamedRV kReturnValueNames[] = {
    {CKR_OK, "CKR_OK"},
    {CKR_CANCEL, "CKR_CANCEL"},
    {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
    {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID"},
    {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
    {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
    {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
    {CKR_NO_EVENT, "CKR_NO_EVENT"},
    {CKR_NEED_TO_CREATE_THREADS, "CKR_NEED_TO_CREATE_THREADS"},
    {CKR_CANT_LOCK, "CKR_CANT_LOCK"},
    {CKR_ATTRIBUTE_READ_ONLY, "CKR_ATTRIBUTE_READ_ONLY"},
    {CKR_ATTRIBUTE_SENSITIVE, "CKR_ATTRIBUTE_SENSITIVE"},
    {CKR_ATTRIBUTE_TYPE_INVALID, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {CKR_ATTRIBUTE_VALUE_INVALID, "CKR_ATTRIBUTE_VALUE_INVALID"},
    {CKR_ACTION_PROHIBITED, "CKR_ACTION_PROHIBITED"},
    {CKR_DATA_INVALID, "CKR_DATA_INVALID"},
    {CKR_DATA_LEN_RANGE, "CKR_DATA_LEN_RANGE"},
    {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
    {CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY"},
    {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
    {CKR_ENCRYPTED_DATA_INVALID, "CKR_ENCRYPTED_DATA_INVALID"},
    {CKR_ENCRYPTED_DATA_LEN_RANGE, "CKR_ENCRYPTED_DATA_LEN_RANGE"},
    {CKR_FUNCTION_CANCELED, "CKR_FUNCTION_CANCELED"},
    {CKR_FUNCTION_NOT_PARALLEL, "CKR_FUNCTION_NOT_PARALLEL"},
    {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED"},
    {CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID"},
    {CKR_KEY_SIZE_RANGE, "CKR_KEY_SIZE_RANGE"},
    {CKR_KEY_TYPE_INCONSISTENT, "CKR_KEY_TYPE_INCONSISTENT"},
    {CKR_KEY_NOT_NEEDED, "CKR_KEY_NOT_NEEDED"},
    {CKR_KEY_CHANGED, "CKR_KEY_CHANGED"},
    {CKR_KEY_NEEDED, "CKR_KEY_NEEDED"},
    {CKR_KEY_INDIGESTIBLE, "CKR_KEY_INDIGESTIBLE"},
    {CKR_KEY_FUNCTION_NOT_PERMITTED, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
    {CKR_KEY_NOT_WRAPPABLE, "CKR_KEY_NOT_WRAPPABLE"},
    {CKR_KEY_UNEXTRACTABLE, "CKR_KEY_UNEXTRACTABLE"},
    {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID"},
    {CKR_MECHANISM_PARAM_INVALID, "CKR_MECHANISM_PARAM_INVALID"},
    {CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID"},
    {CKR_OPERATION_ACTIVE, "CKR_OPERATION_ACTIVE"},
    {CKR_OPERATION_NOT_INITIALIZED, "CKR_OPERATION_NOT_INITIALIZED"},
    {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
    {CKR_PIN_INVALID, "CKR_PIN_INVALID"},
    {CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE"},
    {CKR_PIN_EXPIRED, "CKR_PIN_EXPIRED"},
    {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
    {CKR_SESSION_CLOSED, "CKR_SESSION_CLOSED"},
    {CKR_SESSION_COUNT, "CKR_SESSION_COUNT"},
    {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
    {CKR_SESSION_PARALLEL_NOT_SUPPORTED, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"},
    {CKR_SESSION_READ_ONLY, "CKR_SESSION_READ_ONLY"},
    {CKR_SESSION_EXISTS, "CKR_SESSION_EXISTS"},
    {CKR_SESSION_READ_ONLY_EXISTS, "CKR_SESSION_READ_ONLY_EXISTS"},
    {CKR_SESSION_READ_WRITE_SO_EXISTS, "CKR_SESSION_READ_WRITE_SO_EXISTS"},
    {CKR_SIGNATURE_INVALID, "CKR_SIGNATURE_INVALID"},
    {CKR_SIGNATURE_LEN_RANGE, "CKR_SIGNATURE_LEN_RANGE"},
    {CKR_TEMPLATE_INCOMPLETE, "CKR_TEMPLATE_INCOMPLETE"},
    {CKR_TEMPLATE_INCONSISTENT, "CKR_TEMPLATE_INCONSISTENT"},
    {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
    {CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED"},
    {CKR_TOKEN_WRITE_PROTECTED, "CKR_TOKEN_WRITE_PROTECTED"},
    {CKR_UNWRAPPING_KEY_SIZE_RANGE, "CKR_UNWRAPPING_KEY_SIZE_RANGE"},
    {CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, "CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT"},
    {CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN"},
    {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
    {CKR_USER_PIN_NOT_INITIALIZED, "CKR_USER_PIN_NOT_INITIALIZED"},
    {CKR_USER_TYPE_INVALID, "CKR_USER_TYPE_INVALID"},
    {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN"},
    {CKR_USER_TOO_MANY_TYPES, "CKR_USER_TOO_MANY_TYPES"},
    {CKR_WRAPPED_KEY_INVALID, "CKR_WRAPPED_KEY_INVALID"},
    {CKR_WRAPPED_KEY_LEN_RANGE, "CKR_WRAPPED_KEY_LEN_RANGE"},
    {CKR_WRAPPING_KEY_HANDLE_INVALID, "CKR_WRAPPING_KEY_HANDLE_INVALID"},
    {CKR_WRAPPING_KEY_SIZE_RANGE, "CKR_WRAPPING_KEY_SIZE_RANGE"},
    {CKR_WRAPPING_KEY_TYPE_INCONSISTENT, "CKR_WRAPPING_KEY_TYPE_INCONSISTENT"},
    {CKR_RANDOM_SEED_NOT_SUPPORTED, "CKR_RANDOM_SEED_NOT_SUPPORTED"},
    {CKR_RANDOM_NO_RNG, "CKR_RANDOM_NO_RNG"},
    {CKR_DOMAIN_PARAMS_INVALID, "CKR_DOMAIN_PARAMS_INVALID"},
    {CKR_CURVE_NOT_SUPPORTED, "CKR_CURVE_NOT_SUPPORTED"},
    {CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL"},
    {CKR_SAVED_STATE_INVALID, "CKR_SAVED_STATE_INVALID"},
    {CKR_INFORMATION_SENSITIVE, "CKR_INFORMATION_SENSITIVE"},
    {CKR_STATE_UNSAVEABLE, "CKR_STATE_UNSAVEABLE"},
    {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
    {CKR_MUTEX_BAD, "CKR_MUTEX_BAD"},
    {CKR_MUTEX_NOT_LOCKED, "CKR_MUTEX_NOT_LOCKED"},
    {CKR_NEW_PIN_MODE, "CKR_NEW_PIN_MODE"},
    {CKR_NEXT_OTP, "CKR_NEXT_OTP"},
    {CKR_EXCEEDED_MAX_ITERATIONS, "CKR_EXCEEDED_MAX_ITERATIONS"},
    {CKR_FIPS_SELF_TEST_FAILED, "CKR_FIPS_SELF_TEST_FAILED"},
    {CKR_LIBRARY_LOAD_FAILED, "CKR_LIBRARY_LOAD_FAILED"},
    {CKR_PIN_TOO_WEAK, "CKR_PIN_TOO_WEAK"},
    {CKR_PUBLIC_KEY_INVALID, "CKR_PUBLIC_KEY_INVALID"},
    {CKR_FUNCTION_REJECTED, "CKR_FUNCTION_REJECTED"},
};

// Reads the loader's pending error, which also clears it. Callers call dlerror() first so the text
// belongs to their own dl call, and a null result gets a fixed fallback text.
std::string_view dlText()
{
    const char* e = dlerror();
    return e ? std::string_view(e) : std::string_view("unknown loader error");
}

Pkcs11Version versionOf(const CK_VERSION& v) { return {v.major, v.minor}; }

// Taking the array by reference makes N the field's declared size, so the whole padded field, for
// example a 32-byte token label, reaches trimPadded.
template <std::size_t N> std::string trimmed(const unsigned char (&field)[N])
{
    return trimPadded(std::span<const unsigned char>(field, N));
}

} // namespace

// Every value at or above CKR_VENDOR_DEFINED shares one name, because its meaning belongs to the
// module.
std::string_view returnValueName(CK_RV rv)
{
    for (const auto& n : kReturnValueNames) {
        if (n.rv == rv)
            return n.name;
    }
    if (rv >= CKR_VENDOR_DEFINED)
        return "CKR_VENDOR_DEFINED";
    return "unknown";
}

// The hex is upper-case: rv 0xA0 gives "pkcs11: 0xA0: CKR_PIN_INCORRECT". The payload keeps the
// number for returnValueOf.
platform::Error pkcs11CallError(CK_RV rv)
{
    return platform::Error::typed(fmt::format("pkcs11: 0x{:X}: {}", rv, returnValueName(rv)), Pkcs11ReturnValue{rv});
}

// The payload is found however many contexts were wrapped around it. An error without one reads as
// CKR_OK, which equals no failure code a caller tests for.
CK_RV returnValueOf(const platform::Error& err) noexcept
{
    const auto* p = platform::errors::as<Pkcs11ReturnValue>(err);
    return p ? p->rv : CKR_OK;
}

// Example: "Card" followed by 28 spaces gives "Card", and "AB" followed by a NUL gives "AB"
// whatever comes after. Leading spaces are kept, and an all-space field gives "".
std::string trimPadded(std::span<const unsigned char> field)
{
    // Some modules NUL-terminate instead of padding; stop at the first NUL as well.
    std::size_t end = 0;
    while (end < field.size() && field[end] != 0)
        ++end;
    while (end > 0 && field[end - 1] == ' ')
        --end;
    return std::string(reinterpret_cast<const char*>(field.data()), end);
}

// The value is stored at CK_ULONG's full width in host byte order, which is how a module reads a
// CK_ULONG attribute such as an object class.
Attribute Attribute::ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value)
{
    Attribute a{type, std::vector<unsigned char>(sizeof(CK_ULONG))};
    std::memcpy(a.Value.data(), &value, sizeof value);
    return a;
}

// A single CK_BBOOL byte, holding CK_TRUE or CK_FALSE.
Attribute Attribute::boolean(CK_ATTRIBUTE_TYPE type, bool value)
{
    return Attribute{type, std::vector<unsigned char>{static_cast<unsigned char>(value ? CK_TRUE : CK_FALSE)}};
}

// The bytes are copied, so the attribute owns its value independently of the caller's span.
Attribute Attribute::bytes(CK_ATTRIBUTE_TYPE type, std::span<const unsigned char> value)
{
    return Attribute{type, std::vector<unsigned char>(value.begin(), value.end())};
}

Pkcs11Module::Pkcs11Module(Private, std::string path, void* handle, CK_FUNCTION_LIST* functions)
    : path_(std::move(path)), handle_(handle), fn_(functions)
{}

Pkcs11Module::~Pkcs11Module() = default;

// Lazy binding with local symbols keeps the module's names out of other libraries' lookups. Every
// failure after dlopen closes the handle again; on success the returned module holds it.
platform::Result<std::unique_ptr<Pkcs11Module>> Pkcs11Module::Load(const std::string& path)
{
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr)
        return platform::fail(std::string(dlText()));
    dlerror();
    void* sym = dlsym(handle, "C_GetFunctionList");
    if (sym == nullptr) {
        // The text is built before dlclose, which could replace the loader error that dlText
        // reads.
        std::string why = fmt::format("{}: no C_GetFunctionList: {}", path, dlText());
        dlclose(handle);
        return platform::fail(std::move(why));
    }
    auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(sym);
    CK_FUNCTION_LIST* list = nullptr;
    const CK_RV rv = getFunctionList(&list);
    // A CKR_OK with a null list is refused as well, because every later call goes through the
    // list.
    if (rv != CKR_OK || list == nullptr) {
        dlclose(handle);
        if (rv != CKR_OK)
            return platform::fail(platform::Error::wrap("C_GetFunctionList", pkcs11CallError(rv)));
        return platform::fail("C_GetFunctionList returned no function list");
    }
    return std::make_unique<Pkcs11Module>(Private{}, path, handle, list);
}

// Clearing fn_ makes later calls through the macro fail with CKR_CRYPTOKI_NOT_INITIALIZED instead
// of calling unloaded code. A second call closes nothing.
void Pkcs11Module::Destroy()
{
    if (handle_ != nullptr)
        dlclose(handle_);
    handle_ = nullptr;
    fn_ = nullptr;
}

// Returns from the enclosing method. A cleared list fails without any call being made, and any
// value other than CKR_OK becomes a pkcs11CallError. The do/while(0) lets the macro stand as one
// statement.
#define TARVIKVX_P11_CALL(call)                                                                                        \
    do {                                                                                                               \
        if (fn_ == nullptr)                                                                                            \
            return platform::fail(pkcs11CallError(CKR_CRYPTOKI_NOT_INITIALIZED));                                      \
        const CK_RV rv_ = (call);                                                                                      \
        if (rv_ != CKR_OK)                                                                                             \
            return platform::fail(pkcs11CallError(rv_));                                                               \
    } while (0)

// CKR_CRYPTOKI_ALREADY_INITIALIZED is a failure here. NewPkcs11Library's fallback is what accepts
// it.
platform::Status Pkcs11Module::Initialize(CK_C_INITIALIZE_ARGS* args)
{
    TARVIKVX_P11_CALL(fn_->C_Initialize(args));
    return platform::ok();
}

platform::Result<std::vector<CK_SLOT_ID>> Pkcs11Module::GetSlotList(bool tokenPresent)
{
    const CK_BBOOL present = tokenPresent ? CK_TRUE : CK_FALSE;
    // The count may grow between the two calls when a reader is plugged in; ask again then.
    for (int attempt = 0;; ++attempt) {
        CK_ULONG count = 0;
        TARVIKVX_P11_CALL(fn_->C_GetSlotList(present, nullptr, &count));
        std::vector<CK_SLOT_ID> slots(count);
        // An empty list returns at once, without the second call.
        if (count == 0)
            return slots;
        const CK_RV rv = fn_->C_GetSlotList(present, slots.data(), &count);
        // Attempts 0 to 2 retry with a fresh count, giving at most four rounds; a fourth "too
        // small" answer is returned as an error. Example: count 2, a reader is plugged in, the
        // second call answers too small, and the next round asks for 3.
        if (rv == CKR_BUFFER_TOO_SMALL && attempt < 3)
            continue;
        if (rv != CKR_OK)
            return platform::fail(pkcs11CallError(rv));
        // The module may report fewer slots than it first counted, for example after a reader was
        // removed. The list is cut to that count and never grows past the buffer.
        slots.resize(std::min<CK_ULONG>(count, slots.size()));
        return slots;
    }
}

platform::Result<SlotInfo> Pkcs11Module::GetSlotInfo(CK_SLOT_ID slot)
{
    CK_SLOT_INFO info{};
    TARVIKVX_P11_CALL(fn_->C_GetSlotInfo(slot, &info));
    return SlotInfo{trimmed(info.slotDescription), trimmed(info.manufacturerID), info.flags,
                    versionOf(info.hardwareVersion), versionOf(info.firmwareVersion)};
}

platform::Result<TokenInfo> Pkcs11Module::GetTokenInfo(CK_SLOT_ID slot)
{
    // Zero-initialised, so fields a module leaves unset give empty strings and zero counts.
    CK_TOKEN_INFO info{};
    TARVIKVX_P11_CALL(fn_->C_GetTokenInfo(slot, &info));
    TokenInfo t;
    t.Label = trimmed(info.label);
    t.ManufacturerID = trimmed(info.manufacturerID);
    t.Model = trimmed(info.model);
    t.SerialNumber = trimmed(info.serialNumber);
    t.Flags = info.flags;
    t.MaxSessionCount = info.ulMaxSessionCount;
    t.SessionCount = info.ulSessionCount;
    t.MaxRwSessionCount = info.ulMaxRwSessionCount;
    t.RwSessionCount = info.ulRwSessionCount;
    t.MaxPinLen = info.ulMaxPinLen;
    t.MinPinLen = info.ulMinPinLen;
    t.TotalPublicMemory = info.ulTotalPublicMemory;
    t.FreePublicMemory = info.ulFreePublicMemory;
    t.TotalPrivateMemory = info.ulTotalPrivateMemory;
    t.FreePrivateMemory = info.ulFreePrivateMemory;
    t.HardwareVersion = versionOf(info.hardwareVersion);
    t.FirmwareVersion = versionOf(info.firmwareVersion);
    // A utcTime field filled with spaces gives an empty string.
    t.UTCTime = trimmed(info.utcTime);
    return t;
}

platform::Result<CK_SESSION_HANDLE> Pkcs11Module::OpenSession(CK_SLOT_ID slot, CK_FLAGS flags)
{
    CK_SESSION_HANDLE h = 0;
    // The session gets no notification callback and no application pointer; its flags come from
    // the caller.
    TARVIKVX_P11_CALL(fn_->C_OpenSession(slot, flags, nullptr, nullptr, &h));
    return h;
}

platform::Status Pkcs11Module::CloseSession(CK_SESSION_HANDLE session)
{
    TARVIKVX_P11_CALL(fn_->C_CloseSession(session));
    return platform::ok();
}

platform::Status Pkcs11Module::Login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, std::string_view pin)
{
    // The module only reads the PIN, but the interface takes a non-const pointer.
    std::vector<unsigned char> copy(pin.begin(), pin.end());
    // This call does not go through the macro, so the copy is wiped on every path, including a
    // cleared list. An empty PIN is passed as a null pointer with length 0.
    const CK_RV rv = fn_ ? fn_->C_Login(session, userType, copy.empty() ? nullptr : copy.data(), copy.size())
                         : CKR_CRYPTOKI_NOT_INITIALIZED;
    // A plain fill of a buffer about to be freed may be dropped by the optimiser; this one is not.
    OPENSSL_cleanse(copy.data(), copy.size());
    // The error keeps the CK_RV, so pinStatusAfterLogin can detect CKR_PIN_LOCKED.
    if (rv != CKR_OK)
        return platform::fail(pkcs11CallError(rv));
    return platform::ok();
}

platform::Status Pkcs11Module::Logout(CK_SESSION_HANDLE session)
{
    TARVIKVX_P11_CALL(fn_->C_Logout(session));
    return platform::ok();
}

platform::Status Pkcs11Module::FindObjectsInit(CK_SESSION_HANDLE session, std::span<const Attribute> tmpl)
{
    std::vector<CK_ATTRIBUTE> attrs;
    attrs.reserve(tmpl.size());
    for (const Attribute& a : tmpl) {
        // The C attributes point into the caller's values, which must outlive the call. The
        // const_cast only satisfies the C signature. An empty template, which matches every
        // object, is passed as a null pointer.
        attrs.push_back(CK_ATTRIBUTE{a.Type, const_cast<unsigned char*>(a.Value.data()), a.Value.size()});
    }
    TARVIKVX_P11_CALL(fn_->C_FindObjectsInit(session, attrs.empty() ? nullptr : attrs.data(), attrs.size()));
    return platform::ok();
}

platform::Result<FoundObjects> Pkcs11Module::FindObjects(CK_SESSION_HANDLE session, CK_ULONG maxCount)
{
    // At least one element is allocated, so data() is not null even when maxCount is 0.
    std::vector<CK_OBJECT_HANDLE> handles(maxCount == 0 ? 1 : maxCount);
    CK_ULONG found = 0;
    TARVIKVX_P11_CALL(fn_->C_FindObjects(session, handles.data(), maxCount, &found));
    handles.resize(std::min<CK_ULONG>(found, maxCount));
    // A full batch means another call may return more objects. Example: with maxCount 10, finding
    // 10 gives more=true and finding 4 gives false; with maxCount 0, more is always false.
    const bool more = maxCount > 0 && found == maxCount;
    return FoundObjects{std::move(handles), more};
}

platform::Status Pkcs11Module::FindObjectsFinal(CK_SESSION_HANDLE session)
{
    // Ends the search FindObjectsInit started. A session allows one search at a time, so this must
    // run before the next FindObjectsInit.
    TARVIKVX_P11_CALL(fn_->C_FindObjectsFinal(session));
    return platform::ok();
}

// The first call, with null value pointers, only asks for lengths. Buffers are then sized and a
// second call fills them, and the results follow the order of `types`.
platform::Result<std::vector<Attribute>> Pkcs11Module::GetAttributeValue(CK_SESSION_HANDLE session,
                                                                         CK_OBJECT_HANDLE object,
                                                                         std::span<const CK_ATTRIBUTE_TYPE> types)
{
    std::vector<CK_ATTRIBUTE> attrs;
    attrs.reserve(types.size());
    for (CK_ATTRIBUTE_TYPE t : types)
        attrs.push_back(CK_ATTRIBUTE{t, nullptr, 0});
    TARVIKVX_P11_CALL(fn_->C_GetAttributeValue(session, object, attrs.data(), attrs.size()));
    std::vector<Attribute> out;
    out.reserve(attrs.size());
    for (CK_ATTRIBUTE& a : attrs) {
        // An attribute reported as unavailable fails the whole request with
        // CKR_ATTRIBUTE_TYPE_INVALID, so the caller never gets a partial list.
        if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return platform::fail(pkcs11CallError(CKR_ATTRIBUTE_TYPE_INVALID));
        out.push_back(Attribute{a.type, std::vector<unsigned char>(a.ulValueLen)});
        // A zero-length value is passed as a null pointer with length 0.
        a.pValue = out.back().Value.empty() ? nullptr : out.back().Value.data();
    }
    TARVIKVX_P11_CALL(fn_->C_GetAttributeValue(session, object, attrs.data(), attrs.size()));
    for (std::size_t i = 0; i < attrs.size(); ++i) {
        if (attrs[i].ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return platform::fail(pkcs11CallError(CKR_ATTRIBUTE_TYPE_INVALID));
        // Each value is cut to the length from the second call and never grows past the size
        // allocated after the first.
        out[i].Value.resize(std::min<CK_ULONG>(attrs[i].ulValueLen, out[i].Value.size()));
    }
    return out;
}

// Only the first mechanism is used. An empty span fails with CKR_ARGUMENTS_BAD before the module
// is called, and an empty parameter is passed as a null pointer.
platform::Status Pkcs11Module::SignInit(CK_SESSION_HANDLE session, std::span<const Mechanism> mechanisms,
                                        CK_OBJECT_HANDLE key)
{
    if (mechanisms.empty())
        return platform::fail(pkcs11CallError(CKR_ARGUMENTS_BAD));
    const Mechanism& m = mechanisms.front();
    CK_MECHANISM mech{m.Type, m.Parameter.empty() ? nullptr : const_cast<unsigned char*>(m.Parameter.data()),
                      m.Parameter.size()};
    TARVIKVX_P11_CALL(fn_->C_SignInit(session, &mech, key));
    return platform::ok();
}

// The data is copied because C_Sign takes a non-const pointer. A first call with a null output
// asks for the length and the second writes the signature, both within the operation SignInit
// began. The result is cut to the second reported length.
platform::Result<std::vector<unsigned char>> Pkcs11Module::Sign(CK_SESSION_HANDLE session,
                                                                std::span<const unsigned char> data)
{
    std::vector<unsigned char> in(data.begin(), data.end());
    CK_ULONG len = 0;
    TARVIKVX_P11_CALL(fn_->C_Sign(session, in.empty() ? nullptr : in.data(), in.size(), nullptr, &len));
    std::vector<unsigned char> sig(len);
    TARVIKVX_P11_CALL(fn_->C_Sign(session, in.empty() ? nullptr : in.data(), in.size(), sig.data(), &len));
    sig.resize(std::min<CK_ULONG>(len, sig.size()));
    return sig;
}

#undef TARVIKVX_P11_CALL

} // namespace tarvikvx
