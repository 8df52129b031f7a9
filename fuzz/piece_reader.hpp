#pragma once

// A request body handed out in pieces of a chosen size, so that a parser meets every way its input
// can be split across reads.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/types.hpp"

namespace tarvikvx::fuzz {

class PieceReader final : public platform::http::BodyReader {
public:
    PieceReader(std::string data, std::size_t piece) : data_(std::move(data)), piece_(std::max<std::size_t>(piece, 1))
    {}

    platform::Result<std::size_t> read(std::span<char> buffer) override
    {
        const std::size_t n = std::min({buffer.size(), piece_, data_.size() - offset_});
        if (n > 0)
            std::memcpy(buffer.data(), data_.data() + offset_, n);
        offset_ += n;
        return n;
    }

private:
    std::string data_;
    std::size_t piece_;
    std::size_t offset_ = 0;
};

} // namespace tarvikvx::fuzz
