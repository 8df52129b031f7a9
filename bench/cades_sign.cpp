// Signature file creation and co-signing with a software RSA-2048 key, beside OpenSSL's own
// CMS_sign (detached, CAdES signing-certificate-v2, same key and content) measured in the same run.
// Prints each pair's ratio at the end: ours / OpenSSL, lower is better, target at most 1.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <openssl/cms.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "cades/sign.hpp"
#include "cades/software_signer.hpp"
#include "platform/crypto/ossl.hpp"

namespace {

using namespace tarvikvx;
namespace crypto = platform::crypto;

// One signing identity: key, self-signed certificate, and that certificate's DER, which
// cades::Certificate::fromDer reads.
struct Holder {
    crypto::EvpPkeyPtr key;
    crypto::X509Ptr cert;
    std::vector<unsigned char> der;
};

// A self-signed RSA-2048 certificate; enough for signing, nothing here is verified.
Holder makeHolder(const char* cn, long serial)
{
    Holder h;
    h.key.reset(EVP_RSA_gen(2048));
    h.cert.reset(X509_new());
    X509_set_version(h.cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(h.cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(h.cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(h.cert.get()), 86400L * 365);
    X509_NAME* name = X509_get_subject_name(h.cert.get());
    X509_NAME_add_entry_by_txt(name, "C", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("TR"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // Issuer equals subject and the certificate is signed with its own key, so it is self-signed,
    // valid from now for 365 days.
    X509_set_issuer_name(h.cert.get(), name);
    X509_set_pubkey(h.cert.get(), h.key.get());
    X509_sign(h.cert.get(), h.key.get(), EVP_sha256());
    // With a null output pointer i2d_X509 allocates the buffer itself; its bytes are copied into
    // der and the buffer is freed with OPENSSL_free.
    unsigned char* out = nullptr;
    const int len = i2d_X509(h.cert.get(), &out);
    h.der.assign(out, out + len);
    OPENSSL_free(out);
    return h;
}

// Members initialise in declaration order, so a and b must stay above certA and certB, which read
// their DER.
struct Fixture {
    Holder a = makeHolder("Bench Signer A", 1001);
    Holder b = makeHolder("Bench Signer B", 1002);
    cades::Certificate certA = cades::Certificate::fromDer(a.der).value();
    cades::Certificate certB = cades::Certificate::fromDer(b.der).value();
    std::map<size_t, std::vector<unsigned char>> content;
    std::map<size_t, std::vector<unsigned char>> existingByB;

    // Random bytes are made the first time a size is asked for and reused after that, so every
    // benchmark at one size signs identical content; std::map keeps the returned reference valid
    // as other sizes are added.
    const std::vector<unsigned char>& contentOf(size_t size)
    {
        auto& c = content[size];
        if (c.empty()) {
            c.resize(size);
            RAND_bytes(c.data(), static_cast<int>(size));
        }
        return c;
    }
    // B's signature file over contentOf(size), made once so that BM_Ours_CoSign times only the
    // append.
    const std::vector<unsigned char>& existingOf(size_t size)
    {
        auto& e = existingByB[size];
        if (e.empty()) {
            // Extra reference for the EvpPkeyPtr handed to create, so b.key keeps its own.
            EVP_PKEY_up_ref(b.key.get());
            cades::SoftwareSigner signer = cades::SoftwareSigner::create(crypto::EvpPkeyPtr(b.key.get())).value();
            e = cades::SignCMS(contentOf(size), certB, signer).value();
        }
        return e;
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

// A signer over key A; the up-ref gives the signer's pointer a reference beside the one
// fixture().a.key holds.
cades::SoftwareSigner signerA()
{
    EVP_PKEY_up_ref(fixture().a.key.get());
    return cades::SoftwareSigner::create(crypto::EvpPkeyPtr(fixture().a.key.get())).value();
}

// state.range(0) is the content size, 1024 or 1048576; each iteration signs it afresh with A, and
// a failure marks the run errored so RatioReporter leaves it out.
void BM_Ours_Fresh(benchmark::State& state)
{
    const auto& content = fixture().contentOf(static_cast<size_t>(state.range(0)));
    cades::SoftwareSigner signer = signerA();
    for (auto _ : state) {
        auto out = cades::SignCMS(content, fixture().certA, signer);
        if (!out)
            state.SkipWithError(out.error().text().c_str());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Each iteration adds A as a signer to B's cached file over the same content.
void BM_Ours_CoSign(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    const auto& content = fixture().contentOf(size);
    const auto& existing = fixture().existingOf(size);
    cades::SoftwareSigner signer = signerA();
    for (auto _ : state) {
        auto out = cades::AppendSignerCMS(existing, content, fixture().certA, signer);
        if (!out)
            state.SkipWithError(out.error().text().c_str());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Each iteration includes the memory BIO and the DER encoding, so OpenSSL also ends with a
// serialized file, as SignCMS does.
void BM_OpenSSL_CMS_sign(benchmark::State& state)
{
    const auto& content = fixture().contentOf(static_cast<size_t>(state.range(0)));
    // CMS_BINARY signs the bytes without text conversion, CMS_DETACHED leaves the content out,
    // CMS_NOSMIMECAP omits the S/MIME capabilities attribute, and CMS_CADES adds
    // signing-certificate-v2.
    const unsigned flags = CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP | CMS_CADES;
    for (auto _ : state) {
        crypto::BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
        crypto::CmsPtr cms(CMS_sign(fixture().a.cert.get(), fixture().a.key.get(), nullptr, in.get(), flags));
        if (!cms)
            state.SkipWithError("CMS_sign failed");
        unsigned char* der = nullptr;
        const int len = i2d_CMS_ContentInfo(cms.get(), &der);
        benchmark::DoNotOptimize(len);
        OPENSSL_free(der);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The sizes must match the strings main looks up for the ratio table; of the five repetitions the
// reporter keeps the fastest.
BENCHMARK(BM_OpenSSL_CMS_sign)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_Ours_Fresh)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_Ours_CoSign)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->Repetitions(5);

// Keeps each run's time so that the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Aggregate rows (mean, median, stddev) and errored runs are skipped; the key, e.g.
    // BM_Ours_Fresh/1024, is the same string main builds for its lookups.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred)
                continue;
            // CPU time, least of the repetitions: the machine is shared, and wall time mostly
            // measures the other processes.
            const std::string name = r.run_name.function_name + "/" + r.run_name.args;
            // Per-iteration CPU time in the benchmark's unit, microseconds here.
            const double t = r.GetAdjustedCPUTime();
            const auto it = times.find(name);
            if (it == times.end() || t < it->second)
                times[name] = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

} // namespace

int main(int argc, char** argv)
{
    // Repetitions of all benchmarks in random order, so that a burst of load on the shared machine
    // does not land on one side only; flags given on the command line come later and win.
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    // args points into interleave, which lives to the end of main; argv[0] stays first as the
    // program name.
    std::vector<char*> args{argv[0], interleave.data()};
    args.insert(args.end(), argv + 1, argv + argc);
    int count = static_cast<int>(args.size());
    // Initialize removes the flags it knows and lowers count; anything left over is unknown and
    // ends the program with status 1.
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    fixture(); // key generation outside the timed runs
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nratio to OpenSSL CMS_sign, CPU time, best of the repetitions (ours / OpenSSL, lower is better):\n");
    for (const char* size : {"1024", "1048576"}) {
        // A size whose OpenSSL run was filtered out or errored gets no ratios. Example: 800.0 us
        // against 1000.0 us prints ratio 0.800.
        const auto yard = reporter.times.find(std::string("BM_OpenSSL_CMS_sign/") + size);
        if (yard == reporter.times.end())
            continue;
        for (const char* ours : {"BM_Ours_Fresh/", "BM_Ours_CoSign/"}) {
            const auto it = reporter.times.find(std::string(ours) + size);
            if (it != reporter.times.end())
                std::printf("  %-24s %10.1f us vs %10.1f us  ratio %.3f\n", (std::string(ours) + size).c_str(),
                            it->second, yard->second, it->second / yard->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}
