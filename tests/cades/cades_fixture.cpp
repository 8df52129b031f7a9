/*
 * Builds the shared pieces for the signature tests. A process-wide test root issues certificates
 * whose keys are wrapped as software signers, and party caches one such holder per name and key
 * type behind a mutex, so slow key generation runs once. mustSign and the shallow-reader helpers
 * go through the library's own signing and parsing. OpenSslCli writes bytes into its own temporary
 * folder and runs the openssl command line over them as an independent verifier. opensslSign
 * instead builds files with OpenSSL's CMS API, and expectCadesError unpacks a failed result down
 * to its cades::Error code.
 */
#include "cades_fixture.hpp"

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sys/wait.h>

#include "cades/shallow.hpp"
#include "platform/der/der.hpp"

namespace tarvikvx::cades::testing {

namespace fs = std::filesystem;
using testsupport::KeyType;

// A function-local static, so the root is created on the first call and shared by every later
// caller in the process. Certificates and CRLs made from it in these tests chain to it.
const testsupport::TestCA& root()
{
    // An EC root keeps start-up quick; the signers are RSA like the cards.
    static const testsupport::TestCA ca = testsupport::TestCA::create("Tarvi Test Kök", KeyType::ecP256);
    return ca;
}

Party makeParty(const std::string& name, KeyType type)
{
    // The serial-number attribute comes from the name's hash: hash % 89999999999 lies in
    // 0..89999999998, so adding 10000000000 gives 10000000000..99999999998, always eleven digits.
    // The same name gives the same attribute within one process, which keeps the key-holder
    // identity when makeParty is called again for a name.
    testsupport::Issued issued =
        root().issue({.commonName = name,
                      .serialNumberAttr = std::to_string(10000000000 + std::hash<std::string>{}(name) % 89999999999),
                      .keyType = type});
    const std::string der = issued.certDer();
    // The certificate is re-read from its DER encoding, so the Certificate holds exactly the
    // issued bytes. A parse failure throws, since no test can go on without it.
    Result<Certificate> cert = Certificate::fromDer(toBytes(der));
    if (!cert)
        throw std::runtime_error(cert.error().text());
    // The signer takes ownership through EvpPkeyPtr while issued still holds the same key, so the
    // reference count is raised first. Without this, both owners would release the one key.
    EVP_PKEY_up_ref(issued.key.get());
    Result<SoftwareSigner> signer = SoftwareSigner::create(platform::crypto::EvpPkeyPtr(issued.key.get()));
    if (!signer)
        throw std::runtime_error(signer.error().text());
    return Party{std::move(issued), std::move(*cert), std::move(*signer)};
}

Party& party(const std::string& name, KeyType type)
{
    // Parties live behind unique_ptr, so references handed out stay valid as the map grows. The
    // key pairs name with key type, so one name can have an RSA and an EC party at once.
    static std::mutex mutex;
    static std::map<std::pair<std::string, KeyType>, std::unique_ptr<Party>> parties;
    std::lock_guard lock(mutex);
    // operator[] inserts an empty slot on the first lookup. It is filled while the lock is still
    // held, so concurrent first calls for one key build a single party.
    auto& slot = parties[{name, type}];
    if (!slot)
        slot = std::make_unique<Party>(makeParty(name, type));
    return *slot;
}

Bytes toBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Clock fixedClock(int y, unsigned mo, unsigned d, int h, int mi, int s)
{
    using namespace std::chrono;
    // With the defaults of 12, 0 and 0, the time point is noon of the given day, counted from the
    // system clock epoch. The lambda captures it by value, so every call of the clock returns that
    // same instant.
    const system_clock::time_point t = sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s);
    return [t] { return t; };
}

Bytes mustSign(std::span<const unsigned char> existing, std::span<const unsigned char> content, Party& who,
               const Clock& clock)
{
    // An error is recorded as a test failure rather than thrown, so the test continues. The caller
    // then gets an empty byte vector.
    Result<Bytes> out = SignOrAppend(existing, content, who.certificate, who.signer, clock);
    EXPECT_TRUE(out) << out.error().text();
    return out ? *out : Bytes{};
}

CommandResult run(const std::string& command)
{
    CommandResult result;
    // stderr is merged into the pipe so the captured output carries openssl's error messages. If
    // popen fails, the default status -1 and empty output are returned.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0)
        result.output.append(buf, n);
    const int status = ::pclose(pipe);
    // Only a normal exit yields its exit code. A process ended by a signal reports -1, the same
    // value as a failed popen.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

fs::path OpenSslCli::write(const std::string& name, std::span<const unsigned char> data) const
{
    const fs::path p = dir_.path() / name;
    // The file goes into this object's temporary folder and truncates any earlier file of that
    // name, so repeated calls on one OpenSslCli reuse the same paths.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return p;
}

fs::path OpenSslCli::write(const std::string& name, std::string_view data) const
{
    // The text overload reinterprets the characters as bytes and delegates, so both overloads
    // write identical contents.
    return write(name, std::span(reinterpret_cast<const unsigned char*>(data.data()), data.size()));
}

CommandResult OpenSslCli::verifyDetached(std::span<const unsigned char> file,
                                         std::span<const unsigned char> content) const
{
    const fs::path sig = write("file.p7s", file);
    const fs::path data = write("content.xml", content);
    const fs::path ca = write("root.pem", root().certPem());
    // -binary keeps the content bytes untranslated, so CRLF lines are hashed as written. -purpose
    // any lifts the usage checks on the signer's certificate, and the test root is the only trust
    // anchor given.
    return run("openssl cms -verify -binary -inform DER -in '" + sig.string() + "' -content '" + data.string() +
               "' -CAfile '" + ca.string() + "' -purpose any -out /dev/null");
}

CommandResult OpenSslCli::verifyAttached(std::span<const unsigned char> file) const
{
    const fs::path sig = write("file.p7s", file);
    const fs::path ca = write("root.pem", root().certPem());
    // Without -content, openssl takes the content from the signature file itself, so this passes
    // only for a file that carries it.
    return run("openssl cms -verify -binary -inform DER -in '" + sig.string() + "' -CAfile '" + ca.string() +
               "' -purpose any -out /dev/null");
}

CommandResult OpenSslCli::print(std::span<const unsigned char> file) const
{
    const fs::path sig = write("print.p7s", file);
    return run("openssl cms -cmsout -print -inform DER -in '" + sig.string() + "'");
}

Bytes opensslSign(std::span<const unsigned char> content, Party& who, const OpenSslSignOptions& o)
{
    // CMS_PARTIAL makes CMS_sign return an unfinished structure, so a signer, extra certificates
    // and CRLs can be added before CMS_final. CMS_NOSMIMECAP leaves the S/MIME capabilities
    // attribute out.
    unsigned flags = CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
    if (o.detached)
        flags |= CMS_DETACHED;
    if (o.keyId)
        flags |= CMS_USE_KEYID;
    if (o.noAttributes)
        flags |= CMS_NOATTR;
    platform::crypto::BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // No certificate or key is passed here. The signer is added next with the party's certificate,
    // key and chosen digest.
    platform::crypto::CmsPtr cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
    if (!cms || CMS_add1_signer(cms.get(), who.issued.cert.get(), who.issued.key.get(), o.md, flags) == nullptr)
        throw std::runtime_error("CMS_add1_signer failed");
    for (X509* c : o.extraCerts)
        CMS_add1_cert(cms.get(), c);
    for (X509_CRL* crl : o.crls)
        CMS_add1_crl(cms.get(), crl);
    // CMS_final reads the content through the memory BIO, computes the digests and signs. With
    // CMS_DETACHED set, the content is not embedded.
    if (CMS_final(cms.get(), in.get(), nullptr, flags) != 1)
        throw std::runtime_error("CMS_final failed");
    unsigned char* der = nullptr;
    // i2d allocates the encoding itself, so it is copied into a Bytes and the OpenSSL buffer
    // freed.
    const int len = i2d_CMS_ContentInfo(cms.get(), &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

std::vector<Bytes> signerInfosOf(std::span<const unsigned char> file)
{
    std::vector<Bytes> out;
    // A failed shallow parse is recorded as a test failure and yields an empty list instead of
    // throwing.
    const Result<ShallowSignedData> sd = parseSignedDataShallow(file);
    EXPECT_TRUE(sd) << sd.error().text();
    if (sd) {
        for (const auto& e : sd->SignerInfos)
            out.emplace_back(e.raw.begin(), e.raw.end());
    }
    return out;
}

std::vector<Bytes> certificatesOf(std::span<const unsigned char> file)
{
    std::vector<Bytes> out;
    const Result<ShallowSignedData> sd = parseSignedDataShallow(file);
    EXPECT_TRUE(sd) << sd.error().text();
    if (sd && sd->SignedData.Certificates) {
        // The certificates field is split into its top-level elements, and each raw encoding is
        // copied out.
        const auto elements = platform::der::splitASN1Elements(sd->SignedData.Certificates->content).value();
        for (const auto& e : elements)
            out.emplace_back(e.raw.begin(), e.raw.end());
    }
    return out;
}

void expectCadesError(const platform::Result<Bytes>& result, cades::ErrorCode code)
{
    // An ASSERT in a void helper returns only from the helper. The later checks are skipped, but
    // the calling test keeps running.
    ASSERT_FALSE(result) << "expected error " << static_cast<int>(code);
    // A null result means the error carries no cades::Error, and the next assertion then prints
    // the error's text.
    const cades::Error* e = platform::errors::as<cades::Error>(result.error());
    ASSERT_NE(e, nullptr) << result.error().text();
    EXPECT_EQ(e->Code, code) << e->Detail;
    // The top-level text must equal the cades::Error's Message, so these errors are expected with
    // no outer wrapping.
    EXPECT_EQ(result.error().text(), e->Message);
}

} // namespace tarvikvx::cades::testing
