/*
 * Sets up a private SoftHSM2 installation in a test folder and fills its tokens through the
 * PKCS#11 function list of a copied module. The SoftHsm constructor copies the module, writes a
 * config and points SOFTHSM2_CONF at it. Each add or query method then gets the module's function
 * list and holds an InitScope and a logged-in SessionScope while it works; both undo themselves on
 * return or on a throw. Making a token finds a free slot, initialises it, sets the user PIN as
 * security officer, then generates an RSA key pair and stores a CA-issued certificate under one
 * shared CKA_ID. Any failing call throws std::runtime_error.
 */
#include "support/softhsm.hpp"

#include <dlfcn.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

namespace tarvikvx::testsupport {

namespace {

namespace fs = std::filesystem;

// Every failure in this file surfaces as a std::runtime_error prefixed with "softhsm: ".
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("softhsm: " + what); }

void check(CK_RV rv, const char* call)
{
    // For example, C_Login returning 0xA0 gives "softhsm: C_Login failed: 0xA0".
    if (rv != CKR_OK)
        fail(fmt::format("{} failed: 0x{:X}", call, rv));
}

// PKCS#11 token labels are fixed 32-byte fields padded with spaces and no terminator. "alice"
// becomes "alice" followed by 27 spaces, and longer labels are cut to their first n bytes.
std::string padded(const std::string& s, std::size_t n)
{
    std::string out = s.substr(0, n);
    out.resize(n, ' ');
    return out;
}

// The module copy, opened once per path and kept loaded: an initialised module must not go away.
CK_FUNCTION_LIST* functionsOf(const fs::path& module)
{
    // dlopen of a path that is already loaded returns the same handle, and no handle is ever
    // closed, so every call for one path yields the same function list. RTLD_LOCAL keeps the
    // module's symbols out of the global namespace.
    void* h = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr)
        fail(std::string("dlopen: ") + dlerror());
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
    if (get == nullptr)
        fail("no C_GetFunctionList");
    CK_FUNCTION_LIST* fn = nullptr;
    check(get(&fn), "C_GetFunctionList");
    return fn;
}

// Initialises the module for the duration of one piece of work; finalises it again only when this
// scope was the one that initialised it, so a module the code under test already uses stays as it is.
class InitScope {
public:
    explicit InitScope(CK_FUNCTION_LIST* fn) : fn_(fn)
    {
        // CKF_OS_LOCKING_OK lets the module use its own OS locks, since the code under test may
        // call it from several threads.
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        const CK_RV rv = fn_->C_Initialize(&args);
        if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
            check(rv, "C_Initialize");
        // An already-initialised module is left to whoever initialised it: owner_ stays false and
        // the destructor skips C_Finalize.
        owner_ = rv == CKR_OK;
    }
    ~InitScope()
    {
        if (owner_)
            fn_->C_Finalize(nullptr);
    }
    InitScope(const InitScope&) = delete;
    InitScope& operator=(const InitScope&) = delete;

private:
    CK_FUNCTION_LIST* fn_;
    bool owner_ = false;
};

class SessionScope {
public:
    // A read-write session is needed for C_InitPIN, C_GenerateKeyPair and C_CreateObject.
    SessionScope(CK_FUNCTION_LIST* fn, CK_SLOT_ID slot) : fn_(fn)
    {
        check(fn_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h_), "C_OpenSession");
    }
    // Logout comes before close, so the login state does not outlive this scope.
    ~SessionScope()
    {
        if (loggedIn_)
            fn_->C_Logout(h_);
        fn_->C_CloseSession(h_);
    }
    SessionScope(const SessionScope&) = delete;
    SessionScope& operator=(const SessionScope&) = delete;

    void login(CK_USER_TYPE who, const std::string& pin)
    {
        // Login state belongs to the whole application, not to one session, so a second login
        // without a logout would fail. This lets one scope switch from SO to user.
        if (loggedIn_) {
            fn_->C_Logout(h_);
            loggedIn_ = false;
        }
        // C_Login takes a non-const pointer, hence the copy.
        std::string copy = pin;
        check(fn_->C_Login(h_, who, reinterpret_cast<CK_UTF8CHAR*>(copy.data()), copy.size()), "C_Login");
        loggedIn_ = true;
    }
    CK_SESSION_HANDLE handle() const { return h_; }

private:
    CK_FUNCTION_LIST* fn_;
    CK_SESSION_HANDLE h_ = 0;
    bool loggedIn_ = false;
};

std::vector<CK_SLOT_ID> slotList(CK_FUNCTION_LIST* fn)
{
    CK_ULONG n = 0;
    // This uses the size-then-fill pattern. CK_FALSE also lists slots without an initialised
    // token, which freeSlot needs.
    check(fn->C_GetSlotList(CK_FALSE, nullptr, &n), "C_GetSlotList");
    std::vector<CK_SLOT_ID> slots(n);
    check(fn->C_GetSlotList(CK_FALSE, slots.data(), &n), "C_GetSlotList");
    // The second call may report fewer slots than the first, so the vector is trimmed to what was
    // actually filled.
    slots.resize(n);
    return slots;
}

CK_SLOT_ID freeSlot(CK_FUNCTION_LIST* fn)
{
    for (CK_SLOT_ID s : slotList(fn)) {
        CK_TOKEN_INFO info{};
        // The first slot whose token is not yet initialised is taken. Slots whose info cannot be
        // read are skipped.
        if (fn->C_GetTokenInfo(s, &info) == CKR_OK && !(info.flags & CKF_TOKEN_INITIALIZED))
            return s;
    }
    fail("no free slot");
}

CK_SLOT_ID slotWithLabel(CK_FUNCTION_LIST* fn, const std::string& label)
{
    // The label is compared in padded form over all 32 bytes, so "a" does not match "ab". A label
    // longer than 32 bytes matches by its first 32.
    const std::string want = padded(label, 32);
    for (CK_SLOT_ID s : slotList(fn)) {
        CK_TOKEN_INFO info{};
        if (fn->C_GetTokenInfo(s, &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED) &&
            std::memcmp(info.label, want.data(), 32) == 0)
            return s;
    }
    fail("token not found after C_InitToken: " + label);
}

CK_SLOT_ID initToken(CK_FUNCTION_LIST* fn, const std::string& label, const std::string& soPin, const std::string& pin)
{
    // The slot is looked up again by label after C_InitToken instead of reusing `free`, because
    // the token's slot number can change once it is initialised.
    const CK_SLOT_ID free = freeSlot(fn);
    std::string so = soPin;
    std::string lab = padded(label, 32);
    check(fn->C_InitToken(free, reinterpret_cast<CK_UTF8CHAR*>(so.data()), so.size(),
                          reinterpret_cast<CK_UTF8CHAR*>(lab.data())),
          "C_InitToken");
    const CK_SLOT_ID slot = slotWithLabel(fn, label);
    SessionScope s(fn, slot);
    // The user PIN can only be set from an SO login. The session logs out and closes when `s`
    // leaves the scope.
    s.login(CKU_SO, soPin);
    std::string p = pin;
    check(fn->C_InitPIN(s.handle(), reinterpret_cast<CK_UTF8CHAR*>(p.data()), p.size()), "C_InitPIN");
    return slot;
}

crypto::EvpPkeyPtr rsaPublicKey(std::span<const unsigned char> modulus, std::span<const unsigned char> exponent)
{
    using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
    // BN_bin2bn reads big-endian bytes, which matches how PKCS#11 returns CKA_MODULUS and
    // CKA_PUBLIC_EXPONENT.
    BnPtr n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr), &BN_free);
    BnPtr e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr), &BN_free);
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
    if (!n || !e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
        fail("RSA parameters");
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                   &OSSL_PARAM_free);
    // Building the key from named parameters is the OpenSSL 3 provider route. EVP_PKEY_PUBLIC_KEY
    // asks for a key with the public part only.
    crypto::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        fail("RSA public key");
    return crypto::EvpPkeyPtr(key);
}

std::vector<unsigned char> attributeBytes(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o,
                                          CK_ATTRIBUTE_TYPE type)
{
    // The first call, with pValue null, only fills ulValueLen. The second call fills a buffer of
    // exactly that size.
    CK_ATTRIBUTE a{type, nullptr, 0};
    check(fn->C_GetAttributeValue(s, o, &a, 1), "C_GetAttributeValue");
    std::vector<unsigned char> v(a.ulValueLen);
    a.pValue = v.data();
    check(fn->C_GetAttributeValue(s, o, &a, 1), "C_GetAttributeValue");
    v.resize(a.ulValueLen);
    return v;
}

std::vector<unsigned char> randomKeyID()
{
    // Eight random bytes serve as CKA_ID. The same ID on the key pair and the certificate is what
    // ties them together on the token.
    std::vector<unsigned char> id(8);
    RAND_bytes(id.data(), static_cast<int>(id.size()));
    return id;
}

// An RSA-2048 pair on the token (private key private, sensitive, for signing) with CKA_ID `id`.
crypto::EvpPkeyPtr generateKeyPair(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE s, std::string keyLabel,
                                   std::vector<unsigned char> id)
{
    // The templates below hold pointers to these locals and to `id` and `keyLabel`, which are
    // taken by value. All of them must live until C_GenerateKeyPair returns.
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    CK_ULONG bits = 2048;
    // The bytes 01 00 01 are 65537 in big-endian order.
    std::array<unsigned char, 3> exponent{0x01, 0x00, 0x01};
    std::array pubTmpl{
        CK_ATTRIBUTE{CKA_TOKEN, &yes, sizeof yes},
        CK_ATTRIBUTE{CKA_VERIFY, &yes, sizeof yes},
        CK_ATTRIBUTE{CKA_MODULUS_BITS, &bits, sizeof bits},
        CK_ATTRIBUTE{CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()},
        CK_ATTRIBUTE{CKA_ID, id.data(), id.size()},
        CK_ATTRIBUTE{CKA_LABEL, keyLabel.data(), keyLabel.size()},
    };
    std::array privTmpl{
        CK_ATTRIBUTE{CKA_TOKEN, &yes, sizeof yes},
        CK_ATTRIBUTE{CKA_PRIVATE, &yes, sizeof yes},
        CK_ATTRIBUTE{CKA_SENSITIVE, &yes, sizeof yes},
        CK_ATTRIBUTE{CKA_EXTRACTABLE, &no, sizeof no},
        CK_ATTRIBUTE{CKA_SIGN, &yes, sizeof yes},
        CK_ATTRIBUTE{CKA_ID, id.data(), id.size()},
        CK_ATTRIBUTE{CKA_LABEL, keyLabel.data(), keyLabel.size()},
    };
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub = 0;
    CK_OBJECT_HANDLE priv = 0;
    check(fn->C_GenerateKeyPair(s, &gen, pubTmpl.data(), pubTmpl.size(), privTmpl.data(), privTmpl.size(), &pub, &priv),
          "C_GenerateKeyPair");
    // The public key is read back from the token rather than built locally, so the certificate is
    // issued for exactly the key the token holds.
    const auto modulus = attributeBytes(fn, s, pub, CKA_MODULUS);
    const auto exp = attributeBytes(fn, s, pub, CKA_PUBLIC_EXPONENT);
    return rsaPublicKey(modulus, exp);
}

// A public X.509 certificate object whose value is `der` and whose CKA_ID is `id`.
void storeCertificate(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE s, std::vector<unsigned char> id, X509* cert,
                      const std::string& der, std::string certLabel)
{
    unsigned char* subj = nullptr;
    // With a null output pointer, i2d_X509_NAME allocates the buffer itself. It is copied and
    // released with OPENSSL_free right away.
    const int subjLen = i2d_X509_NAME(X509_get_subject_name(cert), &subj);
    if (subjLen <= 0)
        fail("subject encoding");
    // The subject comes from the parsed certificate even when `der` holds altered bytes, so
    // CKA_SUBJECT stays a plain DER name.
    std::vector<unsigned char> subject(subj, subj + subjLen);
    OPENSSL_free(subj);

    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL no = CK_FALSE;
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE certType = CKC_X_509;
    std::array certTmpl{
        CK_ATTRIBUTE{CKA_CLASS, &certClass, sizeof certClass},
        CK_ATTRIBUTE{CKA_CERTIFICATE_TYPE, &certType, sizeof certType},
        CK_ATTRIBUTE{CKA_TOKEN, &yes, sizeof yes},
        CK_ATTRIBUTE{CKA_PRIVATE, &no, sizeof no},
        CK_ATTRIBUTE{CKA_ID, id.data(), id.size()},
        CK_ATTRIBUTE{CKA_LABEL, certLabel.data(), certLabel.size()},
        CK_ATTRIBUTE{CKA_SUBJECT, subject.data(), subject.size()},
        CK_ATTRIBUTE{CKA_VALUE, const_cast<char*>(der.data()), der.size()},
    };
    // The object handle is not needed afterwards. The object stays on the token because CKA_TOKEN
    // is true.
    CK_OBJECT_HANDLE certObj = 0;
    check(fn->C_CreateObject(s, certTmpl.data(), certTmpl.size(), &certObj), "C_CreateObject");
}

} // namespace

// The module path is fixed at build time. An empty result means none was configured, and the
// SoftHsm constructor treats that as not installed.
std::string softHsmSystemModule()
{
#ifdef TARVIKVX_SOFTHSM_MODULE
    return TARVIKVX_SOFTHSM_MODULE;
#else
    return {};
#endif
}

SoftHsm::SoftHsm(const fs::path& dir) : dir_(dir)
{
    const std::string system = softHsmSystemModule();
    if (system.empty() || !fs::exists(system))
        fail("SoftHSM2 module not installed");
    fs::create_directories(dir_ / "tokens");
    fs::create_directories(dir_ / "module");
    module_ = dir_ / "module" / fs::path(system).filename();
    // The tests load the copy in dir_/module, not the system file. overwrite_existing lets a
    // second SoftHsm reuse the same folder.
    fs::copy_file(system, module_, fs::copy_options::overwrite_existing);
    conf_ = dir_ / "softhsm2.conf";
    {
        std::ofstream out(conf_);
        // File storage under this test's own tokens folder keeps tokens of the machine out of
        // sight. The log level keeps SoftHSM's output down to errors.
        out << "directories.tokendir = " << (dir_ / "tokens").string() << "\n"
            << "objectstore.backend = file\n"
            << "log.level = ERROR\n"
            << "slots.removable = false\n";
        // The stream is checked after all writes, so a failure at any point, including the open,
        // shows up here.
        if (!out)
            fail("cannot write " + conf_.string());
    }
    ::setenv("SOFTHSM2_CONF", conf_.c_str(), 1);
}

// SoftHSM numbers an initialised token's slot from its serial number when the module is initialised;
// until then the token keeps the number of the free slot it was made in. Ask again after a fresh start
// so the slot is the one the code under test will see.
namespace {
CK_SLOT_ID settledSlot(CK_FUNCTION_LIST* fn, const std::string& label)
{
    // This must run after any scope that created the token has ended, so that, unless the code
    // under test holds the module initialised, this is a fresh C_Initialize that renumbers the
    // slots.
    InitScope init(fn);
    return slotWithLabel(fn, label);
}
} // namespace

SoftToken SoftHsm::addEmptyToken(const std::string& label, const std::string& pin)
{
    CK_FUNCTION_LIST* fn = functionsOf(module_);
    SoftToken t;
    t.conf = conf_;
    t.module = module_;
    t.label = label;
    t.pin = pin;
    // The SO PIN is derived from the user PIN. For example, pin "1234" gives SO PIN "so-1234".
    t.soPin = "so-" + pin;
    {
        // The braces end this InitScope before settledSlot runs. The slot returned by initToken is
        // discarded in favour of the settled one.
        InitScope init(fn);
        initToken(fn, label, t.soPin, pin);
    }
    t.slot = settledSlot(fn, label);
    return t;
}

SoftToken SoftHsm::addToken(const std::string& label, const std::string& pin, const TestCA& ca,
                            const std::string& subjectCN)
{
    CertOptions options;
    options.commonName = subjectCN;
    return addToken(label, pin, ca, std::move(options));
}

SoftToken SoftHsm::addToken(const std::string& label, const std::string& pin, const TestCA& ca, CertOptions options)
{
    // The identity function stores the certificate's DER bytes exactly as issued.
    return addToken(label, pin, ca, std::move(options), [](const std::string& der) { return der; });
}

SoftToken SoftHsm::addToken(const std::string& label, const std::string& pin, const TestCA& ca, CertOptions options,
                            const std::function<std::string(const std::string& der)>& storedBytes)
{
    CK_FUNCTION_LIST* fn = functionsOf(module_);
    // makeToken's InitScope has already ended when it returns, so settledSlot below sees a fresh
    // initialisation.
    SoftToken t = makeToken(fn, label, pin, ca, options, storedBytes);
    t.slot = settledSlot(fn, label);
    return t;
}

std::string withLongOuterLength(const std::string& der)
{
    // The input must be a DER SEQUENCE, and the whole string after its length field is taken as
    // the content.
    if (der.size() < 2 || static_cast<unsigned char>(der[0]) != 0x30)
        fail("not a DER SEQUENCE");
    const auto first = static_cast<unsigned char>(der[1]);
    // The length is rewritten in the four-byte long form 0x84. For example, 30 82 01 F4 followed
    // by 500 content bytes (504 in all) gives lengthBytes 2 and contentLength 500, which becomes
    // 30 84 00 00 01 F4 and the same content. A short form such as 30 05 becomes 30 84 00 00 00
    // 05.
    const std::size_t lengthBytes = first < 0x80 ? 0 : first & 0x7F;
    const std::size_t contentLength = der.size() - 2 - lengthBytes;
    std::string out{'\x30', '\x84'};
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((contentLength >> shift) & 0xFF));
    return out + der.substr(2 + lengthBytes);
}

SoftToken SoftHsm::makeToken(CK_FUNCTION_LIST* fn, const std::string& label, const std::string& pin, const TestCA& ca,
                             const CertOptions& options,
                             const std::function<std::string(const std::string& der)>& storedBytes)
{
    // One InitScope covers token creation, key generation and certificate storage, so the slot
    // from initToken stays valid for the session below.
    InitScope init(fn);
    SoftToken t;
    t.conf = conf_;
    t.module = module_;
    t.label = label;
    t.pin = pin;
    t.soPin = "so-" + pin;
    t.slot = initToken(fn, label, t.soPin, pin);

    SessionScope s(fn, t.slot);
    s.login(CKU_USER, pin);

    t.keyID = randomKeyID();
    // The public key is generated on the token before issuing, so the CA signs a certificate for
    // the key the token holds.
    crypto::EvpPkeyPtr publicKey = generateKeyPair(fn, s.handle(), label + " key", t.keyID);
    Issued issued = ca.issueFor(publicKey.get(), options);
    // storedBytes may alter the encoding. The altered bytes are what the token stores and what
    // certDer reports, while `cert` keeps the parsed certificate.
    const std::string der = storedBytes(toDer(issued.cert.get()));
    storeCertificate(fn, s.handle(), t.keyID, issued.cert.get(), der, label + " cert");

    t.cert = std::move(issued.cert);
    t.certDer = der;
    // caCert takes ownership of one reference, so a reference is added first and the CA keeps its
    // own.
    X509_up_ref(ca.cert());
    t.caCert.reset(ca.cert());
    return t;
}

TokenKeyPair SoftHsm::addKeyPair(const SoftToken& token, const std::string& keyLabel)
{
    // Only a key pair is created here. A certificate can follow through addCertificate with the
    // returned keyID.
    CK_FUNCTION_LIST* fn = functionsOf(module_);
    InitScope init(fn);
    SessionScope s(fn, token.slot);
    s.login(CKU_USER, token.pin);
    TokenKeyPair pair;
    pair.keyID = randomKeyID();
    pair.publicKey = generateKeyPair(fn, s.handle(), keyLabel, pair.keyID);
    return pair;
}

void SoftHsm::addCertificate(const SoftToken& token, const std::vector<unsigned char>& keyID, X509* cert,
                             const std::string& certLabel)
{
    CK_FUNCTION_LIST* fn = functionsOf(module_);
    InitScope init(fn);
    SessionScope s(fn, token.slot);
    s.login(CKU_USER, token.pin);
    // The certificate is stored in its own DER encoding, unchanged, under the given keyID.
    storeCertificate(fn, s.handle(), keyID, cert, toDer(cert), certLabel);
}

std::vector<std::vector<unsigned char>> SoftHsm::objectIDs(const SoftToken& token, CK_OBJECT_CLASS objectClass)
{
    CK_FUNCTION_LIST* fn = functionsOf(module_);
    InitScope init(fn);
    SessionScope s(fn, token.slot);
    s.login(CKU_USER, token.pin);
    CK_OBJECT_CLASS cls = objectClass;
    CK_ATTRIBUTE tmpl{CKA_CLASS, &cls, sizeof cls};
    check(fn->C_FindObjectsInit(s.handle(), &tmpl, 1), "C_FindObjectsInit");
    // One C_FindObjects call with room for 16 handles, so at most 16 objects of the class are
    // reported.
    std::array<CK_OBJECT_HANDLE, 16> found{};
    CK_ULONG n = 0;
    const CK_RV rv = fn->C_FindObjects(s.handle(), found.data(), found.size(), &n);
    // The search is finalised before rv is checked, so a failed C_FindObjects still closes the
    // search before the session ends.
    fn->C_FindObjectsFinal(s.handle());
    check(rv, "C_FindObjects");
    std::vector<std::vector<unsigned char>> ids;
    for (CK_ULONG i = 0; i < n; ++i)
        ids.push_back(attributeBytes(fn, s.handle(), found[i], CKA_ID));
    return ids;
}

} // namespace tarvikvx::testsupport
