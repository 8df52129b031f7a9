/*
 * Gets RSA PKCS #1 v1.5 signatures from a token's private key for a CAdES signer. NewPkcs11Signer
 * finds the key (by CKA_ID, else the first private key), takes a reference to the certificate and
 * its public key, and reads CKA_ALWAYS_AUTHENTICATE. The resulting Pkcs11Signer holds only a weak
 * pointer to the session state. Each Sign locks that state, runs C_SignInit, does a
 * context-specific login when the key asks for one, and then signs the digest prefixed by
 * digestPrefix.
 */
#include "card/pkcs11_signer.hpp"

#include <array>
#include <cctype>
#include <optional>
#include <utility>

#include <openssl/x509.h>

#include "smartlog/logger.hpp"

namespace tarvikvx {

namespace {

// DER DigestInfo prefixes of RFC 8017, section 9.2, note 1.
constexpr std::array<unsigned char, 15> kSha1Prefix{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                                    0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr std::array<unsigned char, 19> kSha256Prefix{0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                      0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// "SHA-256", "sha256", "SHA256" all name the same hash.
std::string normalisedHashName(std::string_view name)
{
    std::string out;
    for (char c : name) {
        // Drops '-' and '_' and upper-cases the rest, so "sha-256" becomes "SHA256" and "Sha_1"
        // becomes "SHA1"; the unsigned char cast keeps toupper defined for negative chars.
        if (c != '-' && c != '_')
            out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    return out;
}

} // namespace

// The spans point at namespace-scope constexpr arrays, so they stay valid after the call; any name
// other than SHA-1 or SHA-256 (SHA-384 for one) gives an empty span.
std::span<const unsigned char> digestPrefix(std::string_view hashName)
{
    const std::string n = normalisedHashName(hashName);
    if (n == "SHA256")
        return kSha256Prefix;
    if (n == "SHA1")
        return kSha1Prefix;
    return {};
}

Pkcs11Signer::Pkcs11Signer(std::weak_ptr<TokenSession::State> session, CK_OBJECT_HANDLE keyObj,
                           platform::crypto::X509Ptr cert, platform::crypto::EvpPkeyPtr publicKey, SecretPin contextPin,
                           bool alwaysAuthenticate)
    : session_(std::move(session)),
      keyObj_(keyObj),
      cert_(std::move(cert)),
      public_(std::move(publicKey)),
      contextPin_(std::move(contextPin)),
      alwaysAuthenticate_(alwaysAuthenticate)
{}

platform::Result<std::vector<unsigned char>> Pkcs11Signer::Sign(std::span<const unsigned char> digest,
                                                                std::string_view hashName)
{
    // The state is expired once the TokenSession is gone and has no lib once Close ran; either way
    // this fails before a stale handle reaches the module.
    const auto state = session_.lock();
    if (!state || !state->lib)
        return platform::fail(pkcs11Error(CardErrorCode::signInitFailed, "İmza başlatılamadı."));
    Pkcs11Module& m = state->lib->ctx();

    // SignInit uses only the first mechanism, so this list holds just the one.
    const std::array mechanisms{Mechanism{CKM_RSA_PKCS, {}}};
    if (auto st = m.SignInit(state->handle, mechanisms, keyObj_); !st)
        return platform::fail(pkcs11Error(CardErrorCode::signInitFailed, "İmza başlatılamadı.", st.error()));

    // The context-specific login follows C_SignInit because it authorises the operation just
    // started.
    if (alwaysAuthenticate_) {
        // A refused PIN here is answered as at the session's login, with the token's PIN status.
        if (auto login = m.Login(state->handle, CKU_CONTEXT_SPECIFIC, contextPin_.view()); !login)
            return platform::fail(pinRefusedError(*state->lib, state->slot, login.error()));
    }

    // The token pads (PKCS #1 v1.5) but does not hash: it signs the DigestInfo we hand it.
    const auto prefix = digestPrefix(hashName);
    // For SHA-256 this is 19 prefix bytes plus a 32-byte digest, 51 in all; an unknown hash name
    // adds no prefix and the digest alone is signed.
    std::vector<unsigned char> data;
    data.reserve(prefix.size() + digest.size());
    data.insert(data.end(), prefix.begin(), prefix.end());
    data.insert(data.end(), digest.begin(), digest.end());

    auto sig = m.Sign(state->handle, data);
    if (!sig)
        return platform::fail(pkcs11Error(CardErrorCode::signFailed, "İmza alınamadı.", sig.error()));
    return std::move(*sig);
}

namespace {

// The first private key the template finds: a handle, none, or the error of starting the search.
platform::Result<std::optional<CK_OBJECT_HANDLE>> firstPrivateKey(Pkcs11Module& m, CK_SESSION_HANDLE h,
                                                                  std::span<const Attribute> tmpl)
{
    if (auto st = m.FindObjectsInit(h, tmpl); !st)
        return platform::fail(pkcs11Error(CardErrorCode::findInitFailed, "Anahtar aranamadı.", st.error()));
    // One handle is enough: the first match is the key.
    auto found = m.FindObjects(h, 1);
    // C_FindObjectsFinal runs before any result is returned, as on every exit of the search.
    if (auto st = m.FindObjectsFinal(h); !st)
        smartlog::logger().Warning("pkcs11", "anahtar arama sonlandırılamadı", st.error().text());
    // A failed C_FindObjects counts as no match, not as an error; only a failed C_FindObjectsInit
    // is reported.
    if (!found || found->Handles.empty())
        return std::optional<CK_OBJECT_HANDLE>();
    return std::optional<CK_OBJECT_HANDLE>(found->Handles.front());
}

// CKA_ALWAYS_AUTHENTICATE; a module that does not know the attribute has no such keys.
bool needsPinPerUse(Pkcs11Module& m, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key)
{
    const std::array types{CKA_ALWAYS_AUTHENTICATE};
    auto attrs = m.GetAttributeValue(h, key, types);
    // Any read failure, or a value that is not exactly one CK_BBOOL, means the key is used without
    // a per-use PIN.
    if (!attrs || attrs->empty() || attrs->front().Value.size() != sizeof(CK_BBOOL))
        return false;
    return attrs->front().Value.front() != CK_FALSE;
}

} // namespace

platform::Result<std::unique_ptr<Pkcs11Signer>> NewPkcs11Signer(const TokenSession& session, X509* certificate,
                                                                std::span<const unsigned char> keyID,
                                                                std::string_view pin)
{
    if (!session.isOpen())
        return platform::fail(pkcs11Error(CardErrorCode::findInitFailed, "Anahtar aranamadı."));
    Pkcs11Module& m = session.library()->ctx();
    const CK_SESSION_HANDLE h = session.handle();

    std::optional<CK_OBJECT_HANDLE> key;
    if (!keyID.empty()) {
        const std::array byID{Attribute::ulong(CKA_CLASS, CKO_PRIVATE_KEY), Attribute::bytes(CKA_ID, keyID)};
        // TRY passes on a failed search start; an ID that matches no key leaves key empty and the
        // search falls back to any private key.
        key = TRY(firstPrivateKey(m, h, byID));
    }
    if (!key) {
        const std::array any{Attribute::ulong(CKA_CLASS, CKO_PRIVATE_KEY)};
        key = TRY(firstPrivateKey(m, h, any));
    }
    if (!key)
        return platform::fail(pkcs11Error(CardErrorCode::noPrivateKey, "Karta ait özel anahtar bulunamadı."));

    // Checked after the key search, so a token without a private key reports noPrivateKey even
    // when no certificate was passed.
    if (certificate == nullptr)
        return platform::fail(pkcs11Error(CardErrorCode::noCertificate, "Kartta sertifika bulunamadı."));
    // The extra reference is the one X509Ptr releases, so the caller's own reference stays intact.
    X509_up_ref(certificate);
    platform::crypto::X509Ptr cert(certificate);
    // X509_get_pubkey hands back a new reference, now owned by pub.
    platform::crypto::EvpPkeyPtr pub(X509_get_pubkey(cert.get()));
    if (!pub)
        return platform::fail(
            pkcs11Error(CardErrorCode::certParseFailed,
                        "Sertifika çözümlenemedi: " + platform::crypto::opensslError("public key").text()));
    const bool perUse = needsPinPerUse(m, h, *key);
    // The PIN is kept only for a per-use key; otherwise an empty SecretPin is stored and Sign
    // never logs in again.
    return std::make_unique<Pkcs11Signer>(session.borrow(), *key, std::move(cert), std::move(pub),
                                          perUse ? SecretPin(pin) : SecretPin(), perUse);
}

} // namespace tarvikvx
