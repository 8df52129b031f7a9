/*
 * Builds the root and intermediate certificate pools from trust data held in memory. LoadPools
 * first checks the deposit bytes against the expected SHA-256 and parses the deposit as XML. It
 * decodes each mValue with the strict base64 decoder and parses it as DER, then parses the extra
 * files with ParseCertificateFile in name order. The deposit must hold at least one root, but its
 * intermediates may be empty. Each error is wrapped with its step and position, so a message leads
 * from the pool down to the failing certificate.
 */
#include "trustroots/loader.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <pugixml.hpp>

#include "platform/codec/hex.hpp"

namespace tarvikvx::trustroots {

using platform::Error;
using platform::Result;
using platform::crypto::BioPtr;
using platform::crypto::X509Ptr;

namespace {

std::string sha256Hex(std::span<const unsigned char> bytes)
{
    // The array is sized for the largest digest OpenSSL supports; len receives the real length, 32
    // for SHA-256, so only those bytes are hex-encoded.
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr);
    return platform::codec::hexEncode(std::span<const unsigned char>(md.data(), len));
}

// Standard base64 alphabet: A is 0, a is 26, 0 is 52, and + and / are 62 and 63. Anything else
// gives -1, which the decoder rejects.
int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

Result<X509Ptr> parseCert(std::span<const unsigned char> der)
{
    auto r = ParseCertificateDer(der);
    if (!r)
        return std::unexpected(Error::wrap("parse", r.error()));
    return r;
}

// "cert %d: ..." for the first mValue of `listName`/`itemName` that fails.
Result<std::vector<X509Ptr>> depositCerts(const pugi::xml_node& root, const char* listName, const char* itemName)
{
    std::vector<X509Ptr> out;
    int index = 0;
    // index runs over every matching item in every list and grows only after a certificate is
    // added. So "cert 3" is the fourth certificate in document order, counted across lists.
    for (const pugi::xml_node& list : root.children(listName)) {
        for (const pugi::xml_node& item : list.children(itemName)) {
            const std::string_view text = item.child("mValue").text().as_string();
            auto der = DecodeDepositBase64(text);
            if (!der)
                return std::unexpected(Error::wrap(fmt::format("cert {}", index), Error::wrap("decode", der.error())));
            auto cert = parseCert(*der);
            if (!cert)
                return std::unexpected(Error::wrap(fmt::format("cert {}", index), cert.error()));
            out.push_back(std::move(*cert));
            ++index;
        }
    }
    return out;
}

// The vector is taken by value, so sorting reorders only this copy of the pointers, ordered by
// file name as plain strings.
Result<std::vector<X509Ptr>> extraCerts(std::vector<const TrustFile*> files)
{
    std::ranges::sort(files, {}, &TrustFile::name);
    std::vector<X509Ptr> out;
    for (const TrustFile* f : files) {
        auto cert = ParseCertificateFile(f->bytes);
        if (!cert)
            return std::unexpected(Error::wrap(fmt::format("trustroots: parse {}", f->name), cert.error()));
        out.push_back(std::move(*cert));
    }
    return out;
}

// The pointers point into the caller's vector, so they are valid only while that TrustData lives
// unchanged.
std::vector<const TrustFile*> pointers(const std::vector<TrustFile>& files)
{
    std::vector<const TrustFile*> out;
    for (const TrustFile& f : files)
        out.push_back(&f);
    return out;
}

} // namespace

Result<std::vector<unsigned char>> DecodeDepositBase64(std::string_view text)
{
    std::vector<unsigned char> out;
    // Every four symbols give at most three bytes, so one allocation covers the output.
    out.reserve(text.size() / 4 * 3);
    unsigned int acc = 0;
    int bits = 0;
    int symbols = 0; // alphabet characters and padding, which must come in groups of four
    int padding = 0;
    // Worked example for "TWE=": the bit count runs 6, then 12 (one byte out, 4 left), then 10 (a
    // second byte out, 2 left). The '=' comes at group position 3, which is allowed, and closes
    // the group at four symbols with two bytes out.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n')
            continue;
        if (c == '=') {
            // Padding only closes the last group: "xx==" or "xxx=".
            if (symbols % 4 < 2 || ++padding > 2)
                return platform::fail(fmt::format("illegal base64 data at input byte {}", i));
            ++symbols;
            continue;
        }
        const int v = base64Value(c);
        // Any alphabet character after padding fails, so padding can only end the text.
        if (v < 0 || padding > 0)
            return platform::fail(fmt::format("illegal base64 data at input byte {}", i));
        // Older bits shift out of the unsigned accumulator harmlessly; only the low byte at the
        // current bit offset is ever taken.
        acc = (acc << 6) | static_cast<unsigned int>(v);
        bits += 6;
        ++symbols;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
        }
    }
    // A final group shorter than four symbols fails, reported at the end of the text. Bits left
    // below a full byte are dropped.
    if (symbols % 4 != 0)
        return platform::fail(fmt::format("illegal base64 data at input byte {}", text.size()));
    return out;
}

Result<X509Ptr> ParseCertificateDer(std::span<const unsigned char> der)
{
    const unsigned char* p = der.data();
    // d2i_X509 advances p past the bytes it consumed; the check below compares p with the end of
    // the input.
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert)
        return std::unexpected(platform::crypto::opensslError("x509"));
    // A valid certificate followed by any extra byte is rejected, so each input holds exactly one
    // certificate.
    if (p != der.data() + der.size())
        return platform::fail("x509: trailing data");
    return cert;
}

Result<X509Ptr> ParseCertificateFile(std::span<const unsigned char> bytes)
{
    static constexpr std::string_view kBegin = "-----BEGIN ";
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Any text before the first "-----BEGIN " is skipped; the BIO starts at the marker.
    if (const std::size_t at = text.find(kBegin); at != std::string_view::npos) {
        BioPtr bio(BIO_new_mem_buf(text.data() + at, static_cast<int>(text.size() - at)));
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        // PEM_read_bio takes the first block, whatever its label, and returns its decoded body in
        // data. All three buffers are freed after parsing, whether or not it succeeds. A block
        // whose body is not a certificate fails here, with no fallback to DER.
        if (bio && PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
            auto cert = ParseCertificateDer({data, static_cast<std::size_t>(len)});
            OPENSSL_free(name);
            OPENSSL_free(header);
            OPENSSL_free(data);
            return cert;
        }
        // A marker that does not form a readable block leaves errors in OpenSSL's queue. They are
        // cleared before the DER attempt, so only that attempt's errors remain.
        ERR_clear_error();
    }
    return ParseCertificateDer(bytes);
}

Result<Pools> LoadPools(const TrustData& data, std::string_view expectedSha256)
{
    // The checksum is checked before any parsing, so mismatched deposit bytes are never parsed.
    // The comparison is exact, so expectedSha256 must use the same letter case as hexEncode.
    const std::string got = sha256Hex(data.deposit);
    if (got != expectedSha256)
        return platform::fail(fmt::format("trustroots: embedded SertifikaDeposu.xml checksum mismatch: got {}, want {}",
                                          got, expectedSha256));

    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(data.deposit.data(), data.deposit.size());
    if (!parsed)
        return platform::fail(
            fmt::format("trustroots: parse deposit xml: {} at offset {}", parsed.description(), parsed.offset));
    const pugi::xml_node root = doc.document_element();

    auto roots = depositCerts(root, "koksertifikalar", "koksertifika");
    if (!roots)
        return std::unexpected(Error::wrap("trustroots: root certs", roots.error()));
    // Only an empty root list fails; the intermediates may come out empty.
    if (roots->empty())
        return platform::fail("trustroots: no root certificates found in deposit xml");
    auto extraRoots = extraCerts(pointers(data.extraRoots));
    // Errors from the extra files already name the file, so they are returned as they are.
    if (!extraRoots)
        return std::unexpected(extraRoots.error());

    auto intermediates = depositCerts(root, "sertifikalar", "sertifika");
    if (!intermediates)
        return std::unexpected(Error::wrap("trustroots: intermediate certs", intermediates.error()));
    auto extraIntermediates = extraCerts(pointers(data.extraIntermediates));
    if (!extraIntermediates)
        return std::unexpected(extraIntermediates.error());

    Pools pools;
    // Deposit certificates go in before extra ones, and add keeps only the first copy of an
    // encoding. So an extra file that repeats a deposit certificate adds nothing.
    for (const auto* list : {&*roots, &*extraRoots})
        for (const X509Ptr& c : *list)
            pools.roots.add(c.get());
    for (const auto* list : {&*intermediates, &*extraIntermediates})
        for (const X509Ptr& c : *list)
            pools.intermediates.add(c.get());
    return pools;
}

} // namespace tarvikvx::trustroots
