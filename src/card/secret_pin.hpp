#pragma once

// The user's PIN while a signing session needs it. A key that asks for the PIN before every use
// (CKA_ALWAYS_AUTHENTICATE) makes the signer hold it for the session's life; its bytes are overwritten
// when the holder goes, so no freed block keeps it.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tarvikvx {

class SecretPin {
public:
    SecretPin() = default;
    explicit SecretPin(std::string_view pin);
    SecretPin(SecretPin&& other) noexcept;
    SecretPin& operator=(SecretPin&& other) noexcept;
    SecretPin(const SecretPin&) = delete;
    SecretPin& operator=(const SecretPin&) = delete;
    ~SecretPin();

    std::string_view view() const noexcept { return {bytes_.get(), size_}; }
    bool empty() const noexcept { return size_ == 0; }

private:
    void clear() noexcept;

    std::unique_ptr<char[]> bytes_;
    std::size_t size_ = 0;
};

// Overwrites the text's bytes and empties it: for the PIN of a request once the card work is done.
void wipePin(std::string& pin) noexcept;

} // namespace tarvikvx
