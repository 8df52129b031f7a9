#pragma once

// Errors as values. A fallible operation returns Result<T>; an Error carries its text, an optional
// wrapped cause (so a short context can be put in front of a lower layer's error) and an optional
// typed payload that callers can find anywhere in the chain:
//
//   Result<Session> s = open();
//   if (!s) return std::unexpected(Error::wrap("open session", s.error()));
//   ...
//   if (const auto* pe = errors::as<Pkcs11Error>(err)) { ... pe->Code ... }

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tarvikvx::platform {

class Error {
public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)) {}

    // An error whose text is the payload's own text and that carries the payload for errors::as<T>.
    template <typename T> static Error typed(std::string text, T payload)
    {
        Error e(std::move(text));
        e.payload_ = std::make_shared<const std::any>(std::move(payload));
        return e;
    }

    // "context: <cause text>", the cause kept for errors::as / errors::is.
    static Error wrap(std::string_view context, Error cause)
    {
        Error e(std::string(context) + ": " + cause.text_);
        e.cause_ = std::make_shared<const Error>(std::move(cause));
        return e;
    }

    // An error with a text of its own that still carries the cause for errors::as / errors::is,
    // for texts that do not simply put a context in front: "helper answered with status 500".
    static Error withCause(std::string text, Error cause)
    {
        Error e(std::move(text));
        e.cause_ = std::make_shared<const Error>(std::move(cause));
        return e;
    }

    const std::string& text() const noexcept { return text_; }
    const Error* cause() const noexcept { return cause_.get(); }
    const std::any* payload() const noexcept { return payload_.get(); }

    // A marker is an Error value compared by identity of its text; see errors::is.
    bool operator==(const Error& other) const noexcept { return text_ == other.text_ && !cause_ && !other.cause_; }

private:
    std::string text_;
    std::shared_ptr<const Error> cause_;
    std::shared_ptr<const std::any> payload_;
};

// std::expected<T, Error> that must be looked at: dropping a returned Result is a compiler warning
// (an error in builds with -Werror=unused-result). Where ignoring a failure is right, say why and
// cast to void. Everything std::expected offers works on it unchanged.
template <typename T> class [[nodiscard]] Result : public std::expected<T, Error> {
    using Base = std::expected<T, Error>;

public:
    using Base::Base;
    using Base::operator=;
    Result() = default;
    Result(const Base& other) : Base(other) {}
    Result(Base&& other) noexcept(std::is_nothrow_move_constructible_v<Base>) : Base(std::move(other)) {}
};

// Result<void> shorthand and the success value for it.
using Status = Result<void>;
inline Status ok() { return {}; }

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

namespace errors {

// The first payload of type T in the chain, or nullptr.
template <typename T> const T* as(const Error& err) noexcept
{
    for (const Error* e = &err; e != nullptr; e = e->cause()) {
        if (const std::any* p = e->payload()) {
            if (const T* v = std::any_cast<T>(p))
                return v;
        }
    }
    return nullptr;
}

// True when some error in the chain has exactly the marker's text and no cause of its own.
inline bool is(const Error& err, const Error& marker) noexcept
{
    for (const Error* e = &err; e != nullptr; e = e->cause()) {
        if (e->cause() == nullptr && e->text() == marker.text())
            return true;
    }
    return false;
}

} // namespace errors

} // namespace tarvikvx::platform

// Propagates the error of a Result-returning expression, otherwise yields its value.
#define TRY(expr)                                                                                                      \
    ({                                                                                                                 \
        auto _try_result = (expr);                                                                                     \
        if (!_try_result) [[unlikely]]                                                                                 \
            return std::unexpected(std::move(_try_result.error()));                                                    \
        std::move(_try_result).value();                                                                                \
    })
