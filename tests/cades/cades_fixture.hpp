#pragma once

// Shared pieces of the signature tests: a test CA with signers, a fixed clock, the openssl command
// line as an independent verifier, and an OpenSSL-made signature file for co-signing input.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <openssl/cms.h>

#include "cades/certificate.hpp"
#include "cades/sign.hpp"
#include "cades/software_signer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tarvikvx::cades::testing {

using Bytes = std::vector<unsigned char>;
using platform::Result;

// A certificate holder with its key as a software signer.
struct Party {
    testsupport::Issued issued;
    Certificate certificate;
    SoftwareSigner signer;
};

// One root per test process; parties are made on first use, since RSA key generation is slow.
const testsupport::TestCA& root();
Party& party(const std::string& name, testsupport::KeyType type = testsupport::KeyType::rsa2048);
// A second certificate of party(name)'s key-holder name but with another key and serial.
Party makeParty(const std::string& name, testsupport::KeyType type);

Bytes toBytes(std::string_view s);
// The bytes a DER view points into, as an owned copy.
inline Bytes view(platform::der::ByteView v) { return Bytes(v.begin(), v.end()); }
Clock fixedClock(int year, unsigned month, unsigned day, int hour = 12, int minute = 0, int second = 0);

// Signs with `who`, failing the test on error.
Bytes mustSign(std::span<const unsigned char> existing, std::span<const unsigned char> content, Party& who,
               const Clock& clock = fixedClock(2026, 12, 16));

struct CommandResult {
    int status = -1;
    std::string output; // stdout and stderr
};
CommandResult run(const std::string& command);

// Files of one test in a temp folder, and the openssl command line over them.
class OpenSslCli {
public:
    std::filesystem::path write(const std::string& name, std::span<const unsigned char> data) const;
    std::filesystem::path write(const std::string& name, std::string_view data) const;

    // `openssl cms -verify` of a detached file against `content` with the test root as the only anchor.
    CommandResult verifyDetached(std::span<const unsigned char> file, std::span<const unsigned char> content) const;
    // The same for a file that carries its content.
    CommandResult verifyAttached(std::span<const unsigned char> file) const;
    // `openssl cms -cmsout -print`.
    CommandResult print(std::span<const unsigned char> file) const;

private:
    testsupport::TempDir dir_;
};

// A signature file made by OpenSSL's own CMS code, for the shapes that we never produce.
struct OpenSslSignOptions {
    const EVP_MD* md = EVP_sha256();
    bool detached = true;
    bool keyId = false; // name the signer by subject key identifier
    bool noAttributes = false;
    std::vector<X509*> extraCerts;
    std::vector<X509_CRL*> crls;
};
Bytes opensslSign(std::span<const unsigned char> content, Party& who, const OpenSslSignOptions& options = {});

// The SignerInfos and certificates of a file as raw encodings (via our shallow reader).
std::vector<Bytes> signerInfosOf(std::span<const unsigned char> file);
std::vector<Bytes> certificatesOf(std::span<const unsigned char> file);

// Expects an error carrying a cades::Error with this code.
void expectCadesError(const platform::Result<Bytes>& result, cades::ErrorCode code);

} // namespace tarvikvx::cades::testing
