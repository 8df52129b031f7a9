// Signature inspection of a two-signer file over 1 MiB of content, beside OpenSSL's own CMS_verify
// of the same file in the same run (the yardstick: the same parser, digests and chain checks without
// our per-signer bookkeeping). Prints both figures and the ratio.

#include <chrono>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/cms.h>
#include <openssl/x509v3.h>

#include "cades/certificate.hpp"
#include "cades/sign.hpp"
#include "cades/software_signer.hpp"
#include "cmsverify/cmsverify.hpp"
#include "platform/crypto/ossl.hpp"

namespace {

namespace crypto = tarvikvx::platform::crypto;
using Bytes = std::vector<unsigned char>;

// Turns a failed OpenSSL step during fixture setup into an exception carrying OpenSSL's error
// text; fixture() runs in main outside any try, so such a failure ends the program before any
// benchmark.
void need(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(crypto::opensslError(what).text());
}

void addExt(X509* cert, X509* issuer, int nid, const char* value)
{
    // The context names the issuer and subject certificates without a config database, and the
    // value string is parsed as an OpenSSL extension line.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    need(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "extension");
    // X509_add_ext stores its own copy, so the local extension is freed once it has been added.
    X509_EXTENSION_free(ext);
}

// With a null issuer the certificate names itself as issuer and builds its extensions against
// itself, which with issuerKey equal to key gives a self-signed root. Validity runs from a day
// before now to a year after. ca picks CA:TRUE with keyCertSign and cRLSign, otherwise a leaf with
// digitalSignature and nonRepudiation.
crypto::X509Ptr makeCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuerKey, bool ca)
{
    crypto::X509Ptr cert(X509_new());
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 365);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer ? issuer : cert.get()));
    X509_set_pubkey(cert.get(), key);
    addExt(cert.get(), issuer ? issuer : cert.get(), NID_basic_constraints,
           ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    addExt(cert.get(), issuer ? issuer : cert.get(), NID_key_usage,
           ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,nonRepudiation");
    need(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "X509_sign");
    return cert;
}

// One P-256 root issues two RSA-2048 leaves with serials 10 and 11; rootKey is declared before
// root so it exists when root is signed. file starts empty and each pass feeds the previous result
// back in, so the second signer joins the first's file; BM_ParseCmsSigners expects exactly two
// signers.
struct Fixture {
    std::string content = std::string(1u << 20, 'x');
    crypto::EvpPkeyPtr rootKey{EVP_EC_gen("P-256")};
    crypto::X509Ptr root = makeCert(rootKey.get(), "Bench Root", 1, nullptr, rootKey.get(), true);
    Bytes file;

    Fixture()
    {
        for (int i = 0; i < 2; ++i) {
            crypto::EvpPkeyPtr key(EVP_RSA_gen(2048));
            crypto::X509Ptr cert =
                makeCert(key.get(), i == 0 ? "BIRINCI" : "IKINCI", 10 + i, root.get(), rootKey.get(), false);
            auto c = tarvikvx::cades::Certificate::fromX509(cert.get());
            auto s = tarvikvx::cades::SoftwareSigner::create(std::move(key));
            need(c && s, "signer");
            const std::span<const unsigned char> data(reinterpret_cast<const unsigned char*>(content.data()),
                                                      content.size());
            auto out = tarvikvx::cades::SignOrAppend(file, data, *c, *s);
            if (!out)
                throw std::runtime_error(out.error().text());
            file = std::move(*out);
        }
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

// The root is the only trust anchor and the intermediate pool is empty, since both leaves are
// issued straight by the root; the lambdas return copies of these pools on each call. An iteration
// that does not find exactly two valid signers marks the run errored.
void BM_ParseCmsSigners(benchmark::State& state)
{
    Fixture& f = fixture();
    tarvikvx::trustroots::CertPool roots;
    roots.add(f.root.get());
    tarvikvx::cmsverify::Options options;
    options.RootPoolFunc = [roots] { return tarvikvx::platform::Result<tarvikvx::trustroots::CertPool>(roots); };
    options.IntermediatePoolFunc = [] {
        return tarvikvx::platform::Result<tarvikvx::trustroots::CertPool>(tarvikvx::trustroots::CertPool());
    };
    const std::span<const unsigned char> content(reinterpret_cast<const unsigned char*>(f.content.data()),
                                                 f.content.size());
    for (auto _ : state) {
        auto r = tarvikvx::cmsverify::ParseCmsSigners(f.file, content, options);
        if (!r || r->size() != 2 || !(*r)[0].Valid || !(*r)[1].Valid)
            state.SkipWithError("inspection did not find two valid signers");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.content.size()));
}

// Each iteration parses the DER and makes a fresh content BIO, as the other side also starts from
// raw bytes; with no extra certificates passed, CMS_verify takes the signers' certificates from
// the file and chains them to the root in store.
void BM_OpenSSL_CMS_verify(benchmark::State& state)
{
    Fixture& f = fixture();
    crypto::X509StorePtr store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), f.root.get());
    for (auto _ : state) {
        const unsigned char* p = f.file.data();
        crypto::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(f.file.size())));
        crypto::BioPtr data(BIO_new_mem_buf(f.content.data(), static_cast<int>(f.content.size())));
        if (!cms || CMS_verify(cms.get(), nullptr, store.get(), data.get(), nullptr, CMS_BINARY) != 1)
            state.SkipWithError("CMS_verify failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.content.size()));
}

BENCHMARK(BM_ParseCmsSigners)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenSSL_CMS_verify)->Unit(benchmark::kMicrosecond);

// Records per-iteration CPU seconds for every plain run, e.g. 0.5 s accumulated over 250
// iterations gives 0.002 s, which main prints as 2000.0 us.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                perIteration_[r.benchmark_name()] = r.cpu_accumulated_time / static_cast<double>(r.iterations);
        ConsoleReporter::ReportRuns(runs);
    }
    // Returns 0 when a benchmark did not run, for instance when filtered out, and main then prints
    // no ratio.
    double of(const std::string& name) const
    {
        auto it = perIteration_.find(name);
        return it == perIteration_.end() ? 0 : it->second;
    }

private:
    std::map<std::string, double> perIteration_;
};

} // namespace

int main(int argc, char** argv)
{
    // Key generation and both signatures happen here, before any timing starts.
    fixture();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double ours = reporter.of("BM_ParseCmsSigners");
    const double openssl = reporter.of("BM_OpenSSL_CMS_verify");
    if (ours > 0 && openssl > 0)
        // CPU time: the build machines are shared, and wall time there mostly measures the neighbours.
        std::printf("inspection of a two-signer file over 1 MiB (CPU time): ours %.1f us, OpenSSL CMS_verify %.1f us, "
                    "ratio %.2f\n",
                    ours * 1e6, openssl * 1e6, ours / openssl);
    benchmark::Shutdown();
    return 0;
}
