/*
 * Implements header storage, first-cause-wins cancellation, the error markers and Request, which
 * splits its target into host, path and query when constructed and meters body reads. A Request
 * pulls bytes through its BodyReader: read() enforces the limit set by setBodyLimit and remembers
 * an overrun, and readAll() loops over read() with a cap of its own. fromString wraps an in-memory
 * string body for handler tests.
 */
#include "platform/http/types.hpp"

#include <algorithm>
#include <cstring>

namespace tarvikvx::platform::http {

namespace {

// Only ASCII letters fold; every other byte, non-ASCII included, must match exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

class StringBody final : public BodyReader {
public:
    explicit StringBody(std::string data) : data_(std::move(data)) {}

    Result<std::size_t> read(std::span<char> buffer) override
    {
        // offset_ never passes data_.size(), so the subtraction cannot wrap; once everything has
        // been copied, n is 0, which is the end of the body.
        const std::size_t n = std::min(buffer.size(), data_.size() - offset_);
        std::memcpy(buffer.data(), data_.data() + offset_, n);
        offset_ += n;
        return n;
    }

private:
    std::string data_;
    std::size_t offset_ = 0;
};

// Splits "scheme://authority/path?query" (absolute form) or "/path?query" (origin form).
void splitTarget(std::string_view target, std::string& authority, std::string& path, std::string& query)
{
    if (const auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with('/')) {
        const std::string_view rest = target.substr(scheme + 3);
        const auto end = rest.find_first_of("/?");
        authority = std::string(rest.substr(0, end));
        // Credentials in the authority are not part of the host.
        if (const auto at = authority.rfind('@'); at != std::string::npos)
            authority.erase(0, at + 1);
        target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    const auto q = target.find('?');
    path = std::string(target.substr(0, q));
    query = q == std::string_view::npos ? std::string{} : std::string(target.substr(q + 1));
    if (path.empty() && !authority.empty())
        path.push_back('/');
}

} // namespace

std::string_view Headers::get(std::string_view name) const
{
    // Returns the first match in arrival order; an empty result cannot tell a missing field from
    // an empty value, which is what has() is for.
    for (const auto& [key, value] : fields_) {
        if (equalsIgnoreCase(key, name))
            return value;
    }
    return {};
}

bool Headers::has(std::string_view name) const
{
    return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
}

void Headers::set(std::string_view name, std::string_view value)
{
    // The first matching field keeps its place and its name spelling and takes the new value;
    // every later field with the same name is dropped.
    auto first =
        std::find_if(fields_.begin(), fields_.end(), [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
    if (first == fields_.end()) {
        fields_.emplace_back(std::string(name), std::string(value));
        return;
    }
    first->second = std::string(value);
    const auto index = static_cast<std::size_t>(first - fields_.begin());
    std::erase_if(fields_, [&, i = std::size_t{0}](const auto& f) mutable {
        return i++ > index && equalsIgnoreCase(f.first, name);
    });
}

void Headers::add(std::string_view name, std::string_view value)
{
    fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name)
{
    std::erase_if(fields_, [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
}

void Cancellation::cancel(CancelCause cause) noexcept
{
    if (cause == CancelCause::none)
        return;
    CancelCause expected = CancelCause::none;
    // The exchange succeeds only while the cause is still none, so the first cause sticks and stop
    // is requested once: deadlineExceeded after canceled leaves canceled.
    if (cause_.compare_exchange_strong(expected, cause, std::memory_order_acq_rel))
        source_.request_stop();
}

const Error& errIoTimeout()
{
    static const Error marker("i/o timeout");
    return marker;
}

const Error& errBodyTooLarge()
{
    static const Error marker("http: request body too large");
    return marker;
}

Request::Request(std::string m, std::string t, Headers h, std::unique_ptr<BodyReader> body)
    : method(std::move(m)), target(std::move(t)), headers(std::move(h)), body_(std::move(body))
{
    std::string authority;
    splitTarget(target, authority, path, query);
    // An authority from an absolute target wins over the Host header.
    host = authority.empty() ? std::string(headers.get("Host")) : std::move(authority);
}

Result<std::size_t> Request::read(std::span<char> buffer)
{
    // A Request without a body reader, such as a default-constructed one, reads as an empty body.
    if (!body_ || buffer.empty())
        return std::size_t{0};
    // After one overrun every later read fails, even if the reader has reached its end.
    if (overLimit_)
        return fail(errBodyTooLarge());
    // Ask for one byte past the limit so that a body of exactly the limit still ends cleanly.
    const std::uint64_t allowed = bodyLimit_ - std::min(bodyLimit_, bodyRead_);
    const std::size_t want = allowed >= buffer.size() ? buffer.size() : static_cast<std::size_t>(allowed) + 1;
    const std::size_t n = TRY(body_->read(buffer.first(want)));
    // Limit 10 with 8 read and a 100-byte buffer: allowed 2, want 3; three bytes back means an
    // overrun, while two leave allowed 0, and the next read asks for 1 and ends cleanly on 0.
    if (n > allowed) {
        overLimit_ = true;
        return fail(errBodyTooLarge());
    }
    // Bytes past the limit are never counted here.
    bodyRead_ += n;
    return n;
}

Result<std::string> Request::readAll(std::uint64_t limit)
{
    std::string out;
    char chunk[16 * 1024];
    for (;;) {
        const std::size_t n = TRY(read(chunk));
        if (n == 0)
            return out;
        // This cap is separate from setBodyLimit, and either one fails with errBodyTooLarge; a
        // body of exactly limit bytes passes, since the test is strict.
        if (out.size() + n > limit)
            return fail(errBodyTooLarge());
        out.append(chunk, n);
    }
}

Request Request::fromString(std::string method, std::string target, Headers headers, std::string body)
{
    return Request(std::move(method), std::move(target), std::move(headers),
                   std::make_unique<StringBody>(std::move(body)));
}

} // namespace tarvikvx::platform::http
