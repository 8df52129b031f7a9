#include "card/pkcs11_session.hpp"

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "smartlog/logger.hpp"

namespace tarvikvx {

namespace {

constexpr std::string_view kCategory = "pkcs11";

// Ends a find operation on every exit of the search that started it.
class FindGuard {
public:
    FindGuard(Pkcs11Module& module, CK_SESSION_HANDLE session, std::string_view warning)
        : module_(module), session_(session), warning_(warning)
    {}
    FindGuard(const FindGuard&) = delete;
    FindGuard& operator=(const FindGuard&) = delete;
    ~FindGuard()
    {
        if (auto st = module_.FindObjectsFinal(session_); !st)
            smartlog::logger().Warning(kCategory, warning_, st.error().text());
    }

private:
    Pkcs11Module& module_;
    CK_SESSION_HANDLE session_;
    std::string_view warning_;
};

platform::Error codeError(CardErrorCode code, std::string message) { return pkcs11Error(code, std::move(message)); }

platform::Error codeError(CardErrorCode code, std::string message, const platform::Error& cause)
{
    return pkcs11Error(code, std::move(message), cause);
}

} // namespace

TokenSession::TokenSession(std::shared_ptr<Pkcs11Library> lib, CK_SESSION_HANDLE handle, bool loggedIn, CK_SLOT_ID slot)
    : state_(std::make_shared<State>(State{std::move(lib), handle, loggedIn, slot}))
{}

TokenSession& TokenSession::operator=(TokenSession&& other) noexcept
{
    if (this != &other) {
        Close();
        state_ = std::move(other.state_);
    }
    return *this;
}

TokenSession::~TokenSession() { Close(); }

const std::shared_ptr<Pkcs11Library>& TokenSession::library() const noexcept
{
    static const std::shared_ptr<Pkcs11Library> none;
    return state_ ? state_->lib : none;
}

void TokenSession::Close()
{
    if (!state_ || !state_->lib)
        return;
    Pkcs11Module& m = state_->lib->ctx();
    if (state_->loggedIn) {
        if (auto st = m.Logout(state_->handle); !st)
            smartlog::logger().Warning(kCategory, "kart çıkışı yapılamadı (logout)", st.error().text());
    }
    if (auto st = m.CloseSession(state_->handle); !st)
        smartlog::logger().Warning(kCategory, "kart oturumu kapatılamadı", st.error().text());
    state_->lib.reset();
    state_->loggedIn = false;
}

platform::Result<TokenSession> OpenTokenSession(const std::shared_ptr<Pkcs11Library>& library, CK_SLOT_ID slotID,
                                                std::string_view pin)
{
    Pkcs11Module& m = library->ctx();
    auto handle = m.OpenSession(slotID, CKF_SERIAL_SESSION);
    if (!handle)
        return platform::fail(codeError(CardErrorCode::sessionOpenFailed, "Oturum açılamadı.", handle.error()));
    if (pin.empty())
        return TokenSession(library, *handle, false, slotID);

    if (auto login = m.Login(*handle, CKU_USER, pin); !login) {
        if (auto st = m.CloseSession(*handle); !st)
            smartlog::logger().Warning(kCategory, "başarısız giriş sonrası oturum kapatılamadı", st.error().text());
        return platform::fail(pinRefusedError(*library, slotID, login.error()));
    }
    return TokenSession(library, *handle, true, slotID);
}

bool hasNonRepudiation(const X509* cert)
{
    // Key usage is cached by the parser; without the extension every usage is allowed, which does
    // not mark a certificate as the signing one.
    const uint32_t usage = X509_get_key_usage(const_cast<X509*>(cert));
    return (X509_get_extension_flags(const_cast<X509*>(cert)) & EXFLAG_KUSAGE) != 0 &&
        (usage & KU_NON_REPUDIATION) != 0;
}

namespace {

// Cards hold a handful of certificates; more than this many are not looked at.
constexpr CK_ULONG kMaxCertificates = 64;

platform::Result<cades::Certificate> readCertificateValue(Pkcs11Module& m, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object)
{
    const std::array types{CKA_VALUE};
    auto attrs = m.GetAttributeValue(h, object, types);
    if (!attrs)
        return platform::fail(codeError(CardErrorCode::certReadFailed, "Sertifika okunamadı.", attrs.error()));
    if (attrs->empty())
        return platform::fail(codeError(CardErrorCode::certReadFailed, "Sertifika okunamadı."));
    // The bytes are kept as the card holds them: the signature file embeds them and hashes them.
    auto cert = cades::Certificate::fromDer(attrs->front().Value);
    if (!cert) {
        ERR_clear_error();
        return platform::fail(
            codeError(CardErrorCode::certParseFailed, fmt::format("Sertifika çözümlenemedi: {}", cert.error().text())));
    }
    return std::move(*cert);
}

// CKA_ID of an object; empty when the module has none to give.
std::vector<unsigned char> objectID(Pkcs11Module& m, CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object)
{
    const std::array types{CKA_ID};
    auto attrs = m.GetAttributeValue(h, object, types);
    if (!attrs || attrs->empty())
        return {};
    return std::move(attrs->front().Value);
}

} // namespace

platform::Result<SigningCertificate> TokenSession::ReadSigningCertificate() const
{
    if (!isOpen())
        return platform::fail(codeError(CardErrorCode::findInitFailed, "Sertifika aranamadı."));
    Pkcs11Module& m = state_->lib->ctx();
    const CK_SESSION_HANDLE h = state_->handle;

    const std::array tmpl{Attribute::ulong(CKA_CLASS, CKO_CERTIFICATE),
                          Attribute::ulong(CKA_CERTIFICATE_TYPE, CKC_X_509)};
    if (auto st = m.FindObjectsInit(h, tmpl); !st)
        return platform::fail(codeError(CardErrorCode::findInitFailed, "Sertifika aranamadı.", st.error()));

    // The search ends before any value is read: some modules refuse other calls during a search.
    std::vector<CK_OBJECT_HANDLE> handles;
    {
        FindGuard guard(m, h, "sertifika arama sonlandırılamadı");
        while (handles.size() < kMaxCertificates) {
            const CK_ULONG window = kMaxCertificates - handles.size();
            auto found = m.FindObjects(h, window);
            if (!found || found->Handles.empty())
                break;
            handles.insert(handles.end(), found->Handles.begin(), found->Handles.end());
            // A window not filled holds the last of them.
            if (found->Handles.size() < window)
                break;
        }
    }
    if (handles.empty())
        return platform::fail(codeError(CardErrorCode::noCertificate, "Kartta sertifika bulunamadı."));

    // Read in order until a non-repudiation certificate turns up; the first is the fallback, and
    // its read error is the answer when it is needed and unreadable.
    std::optional<platform::Result<cades::Certificate>> first;
    std::size_t chosen = 0;
    std::optional<cades::Certificate> signing;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        auto cert = readCertificateValue(m, h, handles[i]);
        if (cert && hasNonRepudiation(cert->x509())) {
            chosen = i;
            signing = std::move(*cert);
            break;
        }
        if (i == 0)
            first = std::move(cert);
    }
    if (!signing) {
        if (!*first)
            return platform::fail(std::move(first->error()));
        signing = std::move(**first);
    }
    return SigningCertificate{std::move(*signing), objectID(m, h, handles[chosen])};
}

} // namespace tarvikvx
