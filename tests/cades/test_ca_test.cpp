// The test CA is what every signature and card test trusts, so its chains must verify in OpenSSL's
// own path validation and its certificates must carry what signature certificates carry.

#include <gtest/gtest.h>

#include <openssl/x509v3.h>

#include "support/test_ca.hpp"

namespace tarvikvx::testsupport {
namespace {

// Verifies `leaf` against `root` with `untrusted` intermediates; returns the OpenSSL verdict text.
std::string verifyChain(X509* root, X509* leaf, std::vector<X509*> untrusted = {})
{
    // Only `root` goes into the trusted store, while `untrusted` goes into a separate stack. A
    // leaf under an intermediate therefore verifies only when that intermediate is passed in.
    crypto::X509StorePtr store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), root);
    crypto::X509StackPtr chain(sk_X509_new_null());
    for (X509* c : untrusted) {
        X509_up_ref(c);
        sk_X509_push(chain.get(), c);
    }
    crypto::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    X509_STORE_CTX_init(ctx.get(), store.get(), leaf, chain.get());
    // On failure, the context's error code is turned into OpenSSL's readable message. A failing
    // EXPECT then shows why the chain was rejected, not just that it was.
    if (X509_verify_cert(ctx.get()) == 1)
        return "ok";
    return X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

TEST(TestCA, ChainsVerifyForEveryKeyType)
{
    // Each key type signs as a root, as an intermediate and as a leaf somewhere below.
    const struct {
        // The three rows rotate the same three key types, so each type signs once as a root, once
        // as an intermediate and once as a leaf.
        KeyType root, sub, leaf;
    } cases[] = {
        {KeyType::rsa2048, KeyType::ecP256, KeyType::ed25519},
        {KeyType::ecP256, KeyType::ed25519, KeyType::rsa2048},
        {KeyType::ed25519, KeyType::rsa2048, KeyType::ecP256},
    };
    for (const auto& c : cases) {
        // KeyType values print as integers, which tells which row of `cases` failed.
        SCOPED_TRACE(testing::Message() << int(c.root) << "/" << int(c.sub) << "/" << int(c.leaf));
        const TestCA root = TestCA::create("Kök", c.root);
        const TestCA sub = root.intermediate({.commonName = "Ara", .keyType = c.sub});
        const Issued direct = root.issue({.commonName = "Ayşe", .keyType = c.leaf});
        EXPECT_EQ(verifyChain(root.cert(), direct.cert.get()), "ok");
        // The returned private key must match the public key inside the certificate.
        EXPECT_EQ(X509_check_private_key(direct.cert.get(), direct.key.get()), 1);
        const Issued viaSub = sub.issue({.commonName = "Ali", .keyType = c.leaf});
        EXPECT_EQ(verifyChain(root.cert(), viaSub.cert.get(), {sub.cert()}), "ok");
        // The same leaf without its intermediate must fail, because OpenSSL cannot build a path
        // from it up to the root.
        EXPECT_NE(verifyChain(root.cert(), viaSub.cert.get()), "ok");
        const TestCA other = TestCA::create("Başka", KeyType::ecP256);
        // An unrelated root, even one of a valid key type, must not vouch for a certificate it did
        // not sign.
        EXPECT_NE(verifyChain(other.cert(), direct.cert.get()), "ok");
    }
}

TEST(TestCA, SubjectExtensionsAndOptions)
{
    const TestCA root = TestCA::create();
    // Every option is set away from its default here, so each check below proves that one option
    // reached the certificate.
    const Issued leaf = root.issue({.commonName = "Çağrı Öztürk",
                                    .serialNumberAttr = "12345678901",
                                    .signatureDigest = EVP_sha1(),
                                    .serial = 4242,
                                    .extraSubject = {{"O", "Tarvi"}},
                                    .nonRepudiation = true});
    // The buffer is large enough for the short serialNumber attribute that is read back below.
    char buf[512];
    X509_NAME_get_text_by_NID(X509_get_subject_name(leaf.cert.get()), NID_serialNumber, buf, sizeof buf);
    EXPECT_STREQ(buf, "12345678901");
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(leaf.cert.get())), 4242);
    // The signature algorithm follows the issuer's key. This expects the default root to hold an
    // RSA key and the requested SHA-1 digest to be honoured.
    EXPECT_EQ(X509_get_signature_nid(leaf.cert.get()), NID_sha1WithRSAEncryption);
    EXPECT_TRUE(X509_get_key_usage(leaf.cert.get()) & KU_NON_REPUDIATION);
    // X509_check_ca gives 0 for a certificate that cannot act as a CA, and non-zero for the root.
    EXPECT_EQ(X509_check_ca(leaf.cert.get()), 0);
    EXPECT_NE(X509_check_ca(root.cert()), 0);
    EXPECT_NE(X509_get0_subject_key_id(leaf.cert.get()), nullptr);
    ASSERT_NE(X509_get0_authority_key_id(leaf.cert.get()), nullptr);
    // The leaf's authority key id must equal the root's subject key id, which is what links the
    // leaf to its issuer.
    EXPECT_EQ(ASN1_OCTET_STRING_cmp(X509_get0_authority_key_id(leaf.cert.get()), X509_get0_subject_key_id(root.cert())),
              0);
    // rfind with position 0 only matches at the start, so this checks that the PEM begins with the
    // certificate header.
    EXPECT_EQ(leaf.certPem().rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    // Searching for "PRIVATE KEY" accepts any PEM private key header, whatever key format is
    // written.
    EXPECT_NE(leaf.keyPem().find("PRIVATE KEY"), std::string::npos);

    const Issued other = root.issue({.commonName = "B"});
    // Without an explicit serial, a new certificate still gets a positive serial distinct from the
    // 4242 given above.
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(leaf.cert.get()), X509_get0_serialNumber(other.cert.get())), 0);
    EXPECT_GT(ASN1_INTEGER_get(X509_get0_serialNumber(other.cert.get())), 0);
}

TEST(TestCA, IssueForExistingPublicKey)
{
    const TestCA root = TestCA::create();
    const crypto::EvpPkeyPtr key = generateKey(KeyType::ecP256);
    // issueFor certifies a key the caller already holds, as for a token whose private key never
    // leaves it.
    const Issued issued = root.issueFor(key.get(), {.commonName = "Token"});
    EXPECT_EQ(X509_check_private_key(issued.cert.get(), key.get()), 1);
    EXPECT_EQ(verifyChain(root.cert(), issued.cert.get()), "ok");
}

} // namespace
} // namespace tarvikvx::testsupport
