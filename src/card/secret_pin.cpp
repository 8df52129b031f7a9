/*
 * Keeps a PIN copy in its own heap block and overwrites the bytes with OPENSSL_cleanse before the
 * block is freed, on destruction and on move-assignment. wipePin does the same for a std::string.
 */
#include "card/secret_pin.hpp"

#include <cstring>
#include <utility>

#include <openssl/crypto.h>

namespace tarvikvx {

// make_unique zero-fills the extra byte, so the copy also ends in a terminator.
SecretPin::SecretPin(std::string_view pin) : bytes_(std::make_unique<char[]>(pin.size() + 1)), size_(pin.size())
{
    std::memcpy(bytes_.get(), pin.data(), pin.size());
}

SecretPin::SecretPin(SecretPin&& other) noexcept : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0))
{}

SecretPin& SecretPin::operator=(SecretPin&& other) noexcept
{
    if (this != &other) {
        // This object's own PIN is wiped before it takes over the other's block.
        clear();
        bytes_ = std::move(other.bytes_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SecretPin::~SecretPin() { clear(); }

void SecretPin::clear() noexcept
{
    if (bytes_)
        OPENSSL_cleanse(bytes_.get(), size_);
    bytes_.reset();
    size_ = 0;
}

void wipePin(std::string& pin) noexcept
{
    // The whole capacity: a PIN that was once longer left its tail behind the terminator.
    OPENSSL_cleanse(pin.data(), pin.capacity());
    pin.clear();
}

} // namespace tarvikvx
