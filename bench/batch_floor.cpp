// The floor for a batch of documents: read their base64 texts from a file, base64-decode and SHA-256
// hash each, in-process. bench/batch_http.sh compares the batch signed over HTTP with this.
//
//   bench_batch_floor FILE     (one base64 document per line; prints the best of 3 in seconds)

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/codec/base64.hpp"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    double best = 1e9;
    std::size_t docs = 0;
    for (int run = 0; run < 3; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        // One read of the whole file, then each line decoded in place and hashed.
        std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
        std::string all(static_cast<std::size_t>(in.tellg()), '\0');
        in.seekg(0);
        in.read(all.data(), static_cast<std::streamsize>(all.size()));
        docs = 0;
        std::size_t start = 0;
        while (start < all.size()) {
            std::size_t end = all.find('\n', start);
            if (end == std::string::npos)
                end = all.size();
            std::string line = all.substr(start, end - start);
            start = end + 1;
            if (!tarvikvx::platform::codec::base64DecodeInPlace(line)) {
                std::fprintf(stderr, "not base64\n");
                return 1;
            }
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int len = 0;
            EVP_Digest(line.data(), line.size(), digest, &len, EVP_sha256(), nullptr);
            ++docs;
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::printf("%.4f\n", best);
    std::fprintf(stderr, "floor: %zu documents\n", docs);
    return 0;
}
