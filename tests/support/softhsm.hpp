#pragma once

// A real PKCS #11 token for tests: SoftHSM2 with its token folder inside a test's temporary folder.
//
//   TempDir dir;
//   SoftHsm hsm(dir.path());                       // private copy of the module, softhsm2.conf, SOFTHSM2_CONF
//   TestCA ca = TestCA::create();
//   SoftToken t = hsm.addToken("KART 1", "1234", ca, "TEST KULLANICI");
//   // load hsm.modulePath() with the code under test; sign in slot t.slot with t.pin
//
// The module file is copied into the folder, so each SoftHsm is an independent module instance that
// reads its own configuration, even when many tests run in one process. SoftHSM's slot IDs are large
// numbers that change when a token is initialised; use SoftToken::slot.
//
// Everything is done through PKCS #11 calls on that copy: C_InitToken, C_InitPIN, C_GenerateKeyPair
// (RSA-2048, CKA_ID set, private key with CKA_SIGN) and C_CreateObject for the certificate, which is
// public (readable without login). Failures throw std::runtime_error.
//
// SOFTHSM2_CONF is set for the whole process when a SoftHsm is created: create one per test. Child
// processes (the real executable) need the same variable: see SoftHsm::conf().

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "platform/crypto/ossl.hpp"
#include "support/test_ca.hpp"

namespace tarvikvx::testsupport {

struct SoftToken {
    std::filesystem::path conf;   // the softhsm2.conf the module reads
    std::filesystem::path module; // the module copy to load
    CK_SLOT_ID slot = 0;
    std::string label;
    std::string pin;
    std::string soPin;
    std::vector<unsigned char> keyID; // CKA_ID of the key pair and the certificate
    platform::crypto::X509Ptr cert;   // the certificate stored on the token
    std::string certDer;              // its CKA_VALUE, byte for byte
    platform::crypto::X509Ptr caCert; // its issuer
};

// A key pair generated on a token after it was made.
struct TokenKeyPair {
    std::vector<unsigned char> keyID; // CKA_ID of both halves
    platform::crypto::EvpPkeyPtr publicKey;
};

class SoftHsm {
public:
    // `dir` must exist and belong to the test; the module copy, configuration and tokens go there.
    explicit SoftHsm(const std::filesystem::path& dir);

    const std::filesystem::path& modulePath() const { return module_; }
    const std::filesystem::path& conf() const { return conf_; }

    // A new token holding an RSA-2048 key pair and a certificate for it issued by `ca` with the given
    // subject common name (and the options' other subject fields).
    SoftToken addToken(const std::string& label, const std::string& pin, const TestCA& ca,
                       const std::string& subjectCN = "TEST KULLANICI");
    SoftToken addToken(const std::string& label, const std::string& pin, const TestCA& ca, CertOptions options);
    // The same, storing storedBytes(DER) as the certificate's value (for example a BER re-encoding).
    SoftToken addToken(const std::string& label, const std::string& pin, const TestCA& ca, CertOptions options,
                       const std::function<std::string(const std::string& der)>& storedBytes);

    // An initialised token without any object.
    SoftToken addEmptyToken(const std::string& label, const std::string& pin);

    // Further objects on an existing token, for cards with more than one key: an RSA-2048 pair without
    // a certificate, and a public certificate object with a given CKA_ID.
    TokenKeyPair addKeyPair(const SoftToken& token, const std::string& keyLabel);
    void addCertificate(const SoftToken& token, const std::vector<unsigned char>& keyID, X509* cert,
                        const std::string& certLabel);
    // The CKA_IDs of the token's objects of a class (CKO_PRIVATE_KEY, CKO_CERTIFICATE), in the order
    // the module lists them. SoftHSM keeps no creation order; the order holds while the module stays
    // initialised, so ask while the code under test has it loaded.
    std::vector<std::vector<unsigned char>> objectIDs(const SoftToken& token, CK_OBJECT_CLASS objectClass);

private:
    SoftToken makeToken(CK_FUNCTION_LIST* fn, const std::string& label, const std::string& pin, const TestCA& ca,
                        const CertOptions& options,
                        const std::function<std::string(const std::string& der)>& storedBytes);

    std::filesystem::path dir_;
    std::filesystem::path conf_;
    std::filesystem::path module_;
};

// The certificate with its outer SEQUENCE length written in four bytes: valid BER, not DER, as some
// cards hold their certificates.
std::string withLongOuterLength(const std::string& der);

// The path of the system's SoftHSM2 module (the build's TARVIKVX_SOFTHSM_MODULE); empty when not found.
std::string softHsmSystemModule();

} // namespace tarvikvx::testsupport
