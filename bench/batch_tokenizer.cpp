// Throughput of the batch request decoder on a 512 MiB body, beside memchr and memcpy over the same
// buffer as yardsticks measured in the same run.
//
//   bench_batch_tokenizer            (prints GB/s of each and the ratios)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/api_sign_batch.hpp"
#include "platform/json/tokenizer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// 512 MiB of a batch body: 16 items whose base64 texts nearly reach the per-item limit.
std::string makeBody()
{
    const std::size_t total = 512u << 20;
    const std::size_t items = 16;
    std::string body = R"({"slotId":0,"pin":"1234","items":[)";
    const std::size_t overhead = 200;
    const std::size_t each = ((total - body.size() - items * overhead) / items) / 4 * 4;
    std::string content(each, 'A');
    for (std::size_t i = 0; i < content.size(); i += 97)
        content[i] = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZn+/"[i % 46];
    for (std::size_t i = 0; i < items; ++i) {
        body += (i ? "," : "") + std::string(R"({"id":"doc-)") + std::to_string(i) + R"(","contentXmlBase64":")" +
            content + "\"}";
    }
    body += "]}";
    return body;
}

double bestSeconds(int runs, const std::function<void()>& f)
{
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

} // namespace

int main()
{
    const std::string body = makeBody();
    const double gb = static_cast<double>(body.size()) / 1e9;
    std::printf("body: %zu bytes\n", body.size());

    std::size_t sink = 0;
    const double decode = bestSeconds(3, [&] {
        tarvikvx::platform::json::StringSource src(body);
        auto batch = tarvikvx::decodeBatchSignRequest(src);
        if (!batch) {
            std::fprintf(stderr, "decode failed: %s\n", batch.error().message.c_str());
            std::exit(1);
        }
        sink += batch->signable.size();
    });
    // The tokenizer alone: every token pulled, strings scanned but not kept.
    const double tokens = bestSeconds(3, [&] {
        tarvikvx::platform::json::StringSource src(body);
        tarvikvx::platform::json::Tokenizer tok(src);
        if (!tok.skipValue()) {
            std::fprintf(stderr, "tokenizer failed\n");
            std::exit(1);
        }
        sink += tok.offset();
    });
    // What holding the texts costs by itself: a copy into fresh memory of the same size.
    const double freshCopy = bestSeconds(3, [&] {
        std::string fresh;
        fresh.resize(body.size());
        std::memcpy(fresh.data(), body.data(), body.size());
        sink += static_cast<unsigned char>(fresh[fresh.size() / 3]);
    });
    const double scan =
        bestSeconds(3, [&] { sink += std::memchr(body.data(), '\x01', body.size()) == nullptr ? 1 : 0; });
    std::vector<char> copy(body.size());
    const double memcopy = bestSeconds(3, [&] {
        std::memcpy(copy.data(), body.data(), body.size());
        sink += static_cast<unsigned char>(copy[copy.size() / 2]);
    });

    std::printf("tokenizer alone:        %6.2f GB/s (target >= 1 GB/s)\n", gb / tokens);
    std::printf("decodeBatchSignRequest: %6.2f GB/s (keeps all 16 texts: 512 MiB of fresh memory)\n", gb / decode);
    std::printf("copy into fresh memory: %6.2f GB/s  decoder/fresh copy = %.2f\n", gb / freshCopy, freshCopy / decode);
    std::printf("memchr:                 %6.2f GB/s  tokenizer/memchr = %.2f\n", gb / scan, scan / tokens);
    std::printf("memcpy (warm):          %6.2f GB/s  tokenizer/memcpy = %.2f\n", gb / memcopy, memcopy / tokens);
    std::printf("(sink %zu)\n", sink);
    return 0;
}
