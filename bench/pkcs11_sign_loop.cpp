// The yardstick of bench/pcsc_batch.sh: N signatures made straight through a PKCS #11 module, the
// way a minimal program would make them in one logged-in session (C_SignInit, the context-specific
// login for a key that wants the PIN before every use, C_Sign over a SHA-256 DigestInfo), with no
// HTTP, JSON or CMS around them. Prints the wall time in seconds.
//
//   bench_pkcs11_sign_loop MODULE SLOT PIN KEY_ID_HEX COUNT

#include <dlfcn.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/sha.h>
#include <p11-kit/pkcs11.h>

namespace {

// Prints the message and the PKCS #11 return code in hex, then exits with status 1; calls with no
// return code to report print CKR_OK.
[[noreturn]] void die(const char* what, CK_RV rv = CKR_OK)
{
    std::fprintf(stderr, "pkcs11_sign_loop: %s (0x%lX)\n", what, static_cast<unsigned long>(rv));
    std::exit(1);
}

void check(CK_RV rv, const char* what)
{
    if (rv != CKR_OK)
        die(what, rv);
}

// Reads two hex digits at a time with strtoul; an odd trailing digit is ignored.
std::vector<unsigned char> fromHex(const std::string& hex)
{
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6)
        die("usage: bench_pkcs11_sign_loop MODULE SLOT PIN KEY_ID_HEX COUNT");
    // RTLD_NOW resolves all of the module's symbols at load, so a missing one fails here rather
    // than mid-run.
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr)
        die("cannot load the module");
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
    if (getList == nullptr)
        die("no C_GetFunctionList");
    CK_FUNCTION_LIST* fn = nullptr;
    check(getList(&fn), "C_GetFunctionList");
    check(fn->C_Initialize(nullptr), "C_Initialize");

    // Base 0 accepts decimal, 0x-prefixed hex or leading-zero octal slot numbers.
    const CK_SLOT_ID slot = std::strtoul(argv[2], nullptr, 0);
    std::string pin = argv[3];
    std::vector<unsigned char> id = fromHex(argv[4]);
    // atoi gives 0 for a non-number, and then the loop makes no signatures.
    const int count = std::atoi(argv[5]);

    CK_SESSION_HANDLE s = 0;
    check(fn->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s), "C_OpenSession");
    check(fn->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()), "C_Login");
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    std::array tmpl{CK_ATTRIBUTE{CKA_CLASS, &cls, sizeof cls}, CK_ATTRIBUTE{CKA_ID, id.data(), id.size()}};
    check(fn->C_FindObjectsInit(s, tmpl.data(), tmpl.size()), "C_FindObjectsInit");
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    // At most one handle is asked for, so found is 0 or 1; with several matching keys the first
    // one returned is used.
    check(fn->C_FindObjects(s, &key, 1, &found), "C_FindObjects");
    fn->C_FindObjectsFinal(s);
    if (found != 1)
        die("no private key with that CKA_ID");
    CK_BBOOL always = CK_FALSE;
    CK_ATTRIBUTE alwaysAttr{CKA_ALWAYS_AUTHENTICATE, &always, sizeof always};
    // A key whose CKA_ALWAYS_AUTHENTICATE cannot be read is treated as not needing the
    // per-signature login.
    if (fn->C_GetAttributeValue(s, key, &alwaysAttr, 1) != CKR_OK)
        always = CK_FALSE;

    constexpr std::array<unsigned char, 19> prefix{0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                   0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    // Timing starts after login and key lookup; it covers per-document hashing, C_SignInit, the
    // optional context login and C_Sign.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        // 51 bytes: the 19-byte prefix followed by the 32-byte SHA-256 of a document that differs
        // on every pass.
        std::array<unsigned char, 51> data{};
        std::copy(prefix.begin(), prefix.end(), data.begin());
        const std::string doc = "<kvx belge=\"" + std::to_string(i) + "\"/>";
        SHA256(reinterpret_cast<const unsigned char*>(doc.data()), doc.size(), data.data() + prefix.size());
        CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
        check(fn->C_SignInit(s, &mech, key), "C_SignInit");
        // The context-specific login comes after C_SignInit and before C_Sign, once for each
        // signature.
        if (always)
            check(fn->C_Login(s, CKU_CONTEXT_SPECIFIC, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()),
                  "C_Login (context)");
        // 512 bytes holds an RSA signature of up to 4096 bits; sigLen goes in as the buffer size
        // and comes back as the signature length.
        std::array<unsigned char, 512> sig{};
        CK_ULONG sigLen = sig.size();
        check(fn->C_Sign(s, data.data(), data.size(), sig.data(), &sigLen), "C_Sign");
    }
    // Stopped before logout and close, which stay out of the figure.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    fn->C_Logout(s);
    fn->C_CloseSession(s);
    std::printf("%.4f\n", seconds);
    return 0;
}
