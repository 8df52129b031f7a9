// A file deposit and its fetch: the query (intent and file name) and the body come from the input.
// The harness checks what the two routes promise: the answer the rules give for this query and body
// size, the bytes coming back unchanged exactly once, and a name header that is a clean path segment
// decoding to the cleaned name.
//
// Input: one byte choosing the body's size (as given, or grown to about 64 KiB, 1 MiB, exactly the
// 32 MiB limit or one byte over it) and the read piece size, the query up to the first line feed,
// then the body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "api/api_local_import.hpp"
#include "handoff/local_import.hpp"
#include "piece_reader.hpp"
#include "platform/codec/hex.hpp"
#include "platform/codec/url.hpp"

namespace {

namespace http = tarvikvx::platform::http;
namespace handoff = tarvikvx::handoff;
namespace codec = tarvikvx::platform::codec;

class Capture final : public http::ResponseWriter {
public:
    http::Headers& header() override { return headers; }
    void writeHeader(int s) override
    {
        if (status == 0)
            status = s;
    }
    tarvikvx::platform::Status write(std::string_view data) override
    {
        writeHeader(200);
        body.append(data);
        return tarvikvx::platform::ok();
    }
    tarvikvx::platform::Status flush() override { return tarvikvx::platform::ok(); }
    tarvikvx::platform::Status setReadDeadline(http::TimePoint) override { return tarvikvx::platform::ok(); }
    tarvikvx::platform::Status setWriteDeadline(http::TimePoint) override { return tarvikvx::platform::ok(); }

    http::Headers headers;
    int status = 0;
    std::string body;
};

void check(bool condition)
{
    if (!condition)
        std::abort();
}

std::string grown(std::string_view seed, std::size_t size)
{
    if (seed.empty())
        seed = "x";
    std::string out;
    out.reserve(size);
    while (out.size() + seed.size() <= size)
        out.append(seed);
    out.append(seed.substr(0, size - out.size()));
    return out;
}

bool pathSegmentClean(std::string_view s)
{
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
        if (c == '%') {
            if (i + 2 >= s.size() || codec::hexDigitValue(s[i + 1]) < 0 || codec::hexDigitValue(s[i + 2]) < 0)
                return false;
            if ((s[i + 1] >= 'a' && s[i + 1] <= 'f') || (s[i + 2] >= 'a' && s[i + 2] <= 'f'))
                return false; // upper-case digits only
            i += 2;
        } else if (!kept) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::size_t mode = data[0] % 5;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t eol = rest.find('\n');
    const std::string query(rest.substr(0, eol));
    const std::string_view given = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);

    constexpr std::size_t kLimit = handoff::kLocalImportMaxBytes;
    const std::size_t sizes[] = {given.size(), 64 * 1024, 1024 * 1024, kLimit, kLimit + 1};
    std::string body = mode == 0 ? std::string(given) : grown(given, sizes[mode]);
    const std::size_t piece = (mode == 0 ? 1 : 4096) + data[0] / 5 % 64;
    const std::size_t bodySize = body.size();

    auto store = std::make_shared<handoff::LocalImportStore>();
    http::Headers headers;
    headers.set("Content-Type", "application/octet-stream");
    http::Request deposit("POST", "/api/local-import?" + query, std::move(headers),
                          std::make_unique<tarvikvx::fuzz::PieceReader>(body, piece));
    Capture put;
    tarvikvx::LocalImportHandler(store)(put, deposit);

    const auto intent = codec::queryFirst(query, "intent");
    const bool intentOk = intent && handoff::isLocalImportIntent(*intent);
    const int want = !intentOk ? 400 : bodySize > kLimit ? 413 : bodySize == 0 ? 400 : 200;
    check(put.status == want);
    if (want != 200) {
        check(store->size() == 0);
        return 0;
    }

    // {"token":"<64 hex>"}\n
    constexpr std::string_view open = "{\"token\":\"";
    check(put.body.size() == open.size() + 64 + 3 && put.body.starts_with(open) && put.body.ends_with("\"}\n"));
    const std::string token = put.body.substr(open.size(), 64);
    for (const char c : token)
        check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));

    const http::Handler fetch = tarvikvx::LocalImportFileHandler(store);
    http::Request get = http::Request::fromString("GET", "/api/local-import/" + token, {}, "");
    Capture got;
    fetch(got, get);
    check(got.status == 200);
    check(got.body == body);
    check(got.headers.get("X-Tarvikvx-Intent") == *intent);

    const std::string expectedName = handoff::localImportName(codec::queryFirst(query, "name").value_or(""));
    check(expectedName.size() <= handoff::kLocalImportMaxNameBytes);
    check(handoff::localImportName(expectedName) == expectedName);
    check(expectedName.find_first_of("/\\") == std::string::npos);
    const std::string_view header = got.headers.get("X-Tarvikvx-File-Name");
    check(pathSegmentClean(header));
    check(codec::percentDecode(header, false) == expectedName);

    http::Request again = http::Request::fromString("GET", "/api/local-import/" + token, {}, "");
    Capture none;
    fetch(none, again);
    check(none.status == 404);
    return 0;
}
