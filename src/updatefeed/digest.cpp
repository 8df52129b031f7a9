/*
 * Computes SHA-256 through an OpenSSL digest context held by Sha256Stream, which both Sha256Hex
 * and FileSha256Hex drive. Bytes go in through update, and finishHex produces the hex text and
 * then reinitialises the context so the same stream can be fed again. FileSha256Hex reads the file
 * in 64 KiB pieces, so memory use does not grow with file size.
 */
#include "updatefeed/digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/evp.h>

#include "platform/codec/hex.hpp"
#include "platform/crypto/ossl.hpp"
#include "platform/fs.hpp"

namespace tarvikvx::updatefeed {

struct Sha256Stream::State {
    platform::crypto::EvpMdCtxPtr ctx{EVP_MD_CTX_new()};
    // Runs at construction and after every finish, because a finalised OpenSSL context accepts no
    // further updates until it is initialised again.
    void reset() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) { state_->reset(); }
Sha256Stream::~Sha256Stream() = default;
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;

void Sha256Stream::update(std::string_view bytes)
{
    // An empty piece is skipped; the digest would be the same either way.
    if (!bytes.empty())
        EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size());
}

std::string Sha256Stream::finishHex()
{
    // len receives the size OpenSSL wrote (32 for SHA-256), so only those bytes of the larger
    // buffer are encoded.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(state_->ctx.get(), md, &len);
    state_->reset();
    return platform::codec::hexEncode(std::span<const unsigned char>(md, len));
}

std::string Sha256Hex(std::string_view bytes)
{
    Sha256Stream s;
    s.update(bytes);
    return s.finishHex();
}

platform::Result<std::string> FileSha256Hex(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return platform::fail(platform::fs::sysError("open", path, errno));
    Sha256Stream s;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0)
            break;
        // EINTR retries the read. Any other failure saves errno before close, which may change it,
        // then returns the error.
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int code = errno;
            ::close(fd);
            return platform::fail(platform::fs::sysError("read", path, code));
        }
        s.update(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return s.finishHex();
}

} // namespace tarvikvx::updatefeed
