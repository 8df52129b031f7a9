/*
 * Fills buffers from OpenSSL's RAND_bytes; randomHex builds hexadecimal text on top of it.
 */
#include "platform/crypto/random.hpp"

#include <climits>
#include <vector>

#include <openssl/rand.h>

#include "platform/codec/hex.hpp"
#include "platform/crypto/ossl.hpp"

namespace tarvikvx::platform::crypto {

Status randomBytes(std::span<unsigned char> out)
{
    while (!out.empty()) {
        // RAND_bytes takes an int count, so a larger buffer is filled in chunks of at most INT_MAX
        // bytes.
        const std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
        if (RAND_bytes(out.data(), static_cast<int>(n)) != 1)
            return fail(opensslError("random bytes"));
        out = out.subspan(n);
    }
    return ok();
}

Result<std::string> randomHex(std::size_t n)
{
    std::vector<unsigned char> bytes(n);
    TRY(randomBytes(bytes));
    return codec::hexEncode(bytes);
}

} // namespace tarvikvx::platform::crypto
