// Base64 text from request bodies: decoding must reject or decode, never read or write out of
// bounds, and what it decodes must come back unchanged through the encoder.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/codec/base64.hpp"

namespace codec = tarvikvx::platform::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto decoded = codec::base64Decode(text);
    std::string inPlace(text);
    const auto inPlaceStatus = codec::base64DecodeInPlace(inPlace);
    // The two decoders must agree on what is valid and on the bytes.
    if (decoded.has_value() != inPlaceStatus.has_value())
        std::abort();
    if (decoded && *decoded != inPlace)
        std::abort();
    if (decoded) {
        const std::string again = codec::base64Encode(*decoded);
        if (again.size() != codec::base64EncodedSize(decoded->size()))
            std::abort();
        const auto back = codec::base64Decode(again);
        if (!back || *back != *decoded)
            std::abort();
    }

    // Any bytes survive the round trip.
    const std::string encoded = codec::base64Encode(text);
    const auto roundTrip = codec::base64Decode(encoded);
    if (!roundTrip || *roundTrip != text)
        std::abort();
    return 0;
}
