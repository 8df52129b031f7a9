#pragma once

// A thin caller over one PKCS #11 module file: the file is opened with the dynamic loader and every
// call goes through the function list that its C_GetFunctionList hands out. A failed call returns an
// Error whose text is "pkcs11: 0x<RV>: <CKR_ name>" and whose payload is Pkcs11ReturnValue, so callers
// can compare the CK_RV with a CKR_ constant (see returnValueOf).

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "platform/error.hpp"

namespace tarvikvx {

// Payload of a failed PKCS #11 call.
struct Pkcs11ReturnValue {
    CK_RV rv = CKR_OK;
};

// The CKR_ constant's name ("CKR_PIN_INCORRECT"), "CKR_VENDOR_DEFINED" for the vendor range,
// "unknown" otherwise.
std::string_view returnValueName(CK_RV rv);

// The error of a failed call: "pkcs11: 0xA0: CKR_PIN_INCORRECT".
platform::Error pkcs11CallError(CK_RV rv);

// The CK_RV of the first failed PKCS #11 call in the chain, or CKR_OK when there is none.
CK_RV returnValueOf(const platform::Error& err) noexcept;

// Fixed-width PKCS #11 text (blank-padded, not NUL-terminated) without its trailing blanks.
std::string trimPadded(std::span<const unsigned char> field);

struct Pkcs11Version {
    unsigned major = 0;
    unsigned minor = 0;
};

struct SlotInfo {
    std::string SlotDescription; // trailing blanks removed
    std::string ManufacturerID;  // trailing blanks removed
    CK_FLAGS Flags = 0;
    Pkcs11Version HardwareVersion;
    Pkcs11Version FirmwareVersion;
};

struct TokenInfo {
    std::string Label;          // trailing blanks removed
    std::string ManufacturerID; // trailing blanks removed
    std::string Model;          // trailing blanks removed
    std::string SerialNumber;   // trailing blanks removed
    CK_FLAGS Flags = 0;
    CK_ULONG MaxSessionCount = 0;
    CK_ULONG SessionCount = 0;
    CK_ULONG MaxRwSessionCount = 0;
    CK_ULONG RwSessionCount = 0;
    CK_ULONG MaxPinLen = 0;
    CK_ULONG MinPinLen = 0;
    CK_ULONG TotalPublicMemory = 0;
    CK_ULONG FreePublicMemory = 0;
    CK_ULONG TotalPrivateMemory = 0;
    CK_ULONG FreePrivateMemory = 0;
    Pkcs11Version HardwareVersion;
    Pkcs11Version FirmwareVersion;
    std::string UTCTime;
};

// One attribute of a template or a result. Integer-valued attributes (CKA_CLASS, ...) are stored as
// the bytes of a CK_ULONG in the machine's order; see Attribute::ulong.
struct Attribute {
    CK_ATTRIBUTE_TYPE Type = 0;
    std::vector<unsigned char> Value;

    static Attribute ulong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    static Attribute boolean(CK_ATTRIBUTE_TYPE type, bool value);
    static Attribute bytes(CK_ATTRIBUTE_TYPE type, std::span<const unsigned char> value);
};

struct FoundObjects {
    std::vector<CK_OBJECT_HANDLE> Handles;
    bool More = false; // the module filled the whole window; more objects may remain
};

struct Mechanism {
    CK_MECHANISM_TYPE Type = 0;
    std::vector<unsigned char> Parameter;
};

class Pkcs11Module {
public:
    // Opens the file with lazy binding and fetches its function list. The error text names the
    // loader's complaint; callers put their own user-facing text on top.
    static platform::Result<std::unique_ptr<Pkcs11Module>> Load(const std::string& path);

    Pkcs11Module(const Pkcs11Module&) = delete;
    Pkcs11Module& operator=(const Pkcs11Module&) = delete;
    // Leaves the module file loaded: an initialised module may hold threads and global state that
    // must not disappear under them. Destroy() unloads explicitly.
    ~Pkcs11Module();

    const std::string& path() const noexcept { return path_; }

    // C_Initialize through the function list; args may be null.
    platform::Status Initialize(CK_C_INITIALIZE_ARGS* args);
    // Unloads the module file. Only for a module whose initialisation failed.
    void Destroy();

    platform::Result<std::vector<CK_SLOT_ID>> GetSlotList(bool tokenPresent);
    platform::Result<SlotInfo> GetSlotInfo(CK_SLOT_ID slot);
    platform::Result<TokenInfo> GetTokenInfo(CK_SLOT_ID slot);
    platform::Result<CK_SESSION_HANDLE> OpenSession(CK_SLOT_ID slot, CK_FLAGS flags);
    platform::Status CloseSession(CK_SESSION_HANDLE session);
    platform::Status Login(CK_SESSION_HANDLE session, CK_USER_TYPE userType, std::string_view pin);
    platform::Status Logout(CK_SESSION_HANDLE session);
    platform::Status FindObjectsInit(CK_SESSION_HANDLE session, std::span<const Attribute> tmpl);
    platform::Result<FoundObjects> FindObjects(CK_SESSION_HANDLE session, CK_ULONG maxCount);
    platform::Status FindObjectsFinal(CK_SESSION_HANDLE session);
    // Asks for the lengths first, then for the values. An attribute the module cannot give fails the call.
    platform::Result<std::vector<Attribute>> GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                                               std::span<const CK_ATTRIBUTE_TYPE> types);
    // The first mechanism of the list is used; an empty list is an argument error.
    platform::Status SignInit(CK_SESSION_HANDLE session, std::span<const Mechanism> mechanisms, CK_OBJECT_HANDLE key);
    // Asks for the signature length first, then for the signature.
    platform::Result<std::vector<unsigned char>> Sign(CK_SESSION_HANDLE session, std::span<const unsigned char> data);

private:
    struct Private {};

public:
    // Only through Load.
    Pkcs11Module(Private, std::string path, void* handle, CK_FUNCTION_LIST* functions);

private:
    std::string path_;
    void* handle_ = nullptr;
    CK_FUNCTION_LIST* fn_ = nullptr;
};

} // namespace tarvikvx
