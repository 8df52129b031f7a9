// The PIN's copies: the request's text is overwritten in place, and the signer's own copy travels
// with the signer and nowhere else.

#include <gtest/gtest.h>

#include <string>

#include "card/secret_pin.hpp"

namespace tarvikvx {
namespace {

TEST(SecretPin, TheRequestPinIsOverwrittenWhereItLies)
{
    std::string pin = "12345678901234567890"; // longer than the short-string buffer: on the heap
    pin = "123456";                           // a shorter PIN leaves the old tail behind the terminator
    const char* bytes = pin.data();
    const std::size_t capacity = pin.capacity();
    wipePin(pin);
    EXPECT_TRUE(pin.empty());
    ASSERT_EQ(pin.data(), bytes); // the same storage, still owned by the string
    for (std::size_t i = 0; i < capacity; ++i)
        EXPECT_EQ(bytes[i], '\0') << i;
}

TEST(SecretPin, MovesWithItsOwner)
{
    SecretPin held("4321");
    EXPECT_EQ(held.view(), "4321");
    SecretPin moved(std::move(held));
    EXPECT_EQ(moved.view(), "4321");
    EXPECT_TRUE(held.empty()); // NOLINT(bugprone-use-after-move): the moved-from holder is empty
    SecretPin assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.view(), "4321");
    EXPECT_TRUE(moved.empty()); // NOLINT(bugprone-use-after-move)
}

} // namespace
} // namespace tarvikvx
