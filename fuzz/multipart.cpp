// multipart/form-data bodies come from any web page. The harness reads a form with a memory budget of
// a few dozen bytes, so file parts go to temporary files as well as to memory, and checks what the
// reader promises: sizes match contents, a file reads the same whole and in pieces, and temporary
// files go with the form.
//
// Input: one byte choosing the read piece size, the Content-Type value up to the first line feed,
// then the body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "piece_reader.hpp"
#include "platform/http/multipart.hpp"

namespace http = tarvikvx::platform::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::size_t piece = 1 + data[0] % 64;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t eol = rest.find('\n');
    const std::string_view contentType = rest.substr(0, eol);
    const std::string_view body = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);

    http::Headers headers;
    headers.set("Content-Type", contentType);
    http::Request request("POST", "/api/upload", std::move(headers),
                          std::make_unique<tarvikvx::fuzz::PieceReader>(std::string(body), piece));

    std::vector<std::filesystem::path> spilled;
    {
        auto form = http::readMultipartForm(request, 48);
        if (!form)
            return 0;
        std::uint64_t inMemory = 0;
        for (const http::FormFile& f : form->files()) {
            if (f.filename().find('/') != std::string::npos)
                std::abort(); // a folder part must never survive
            const auto whole = f.readAll();
            if (!whole || whole->size() != f.size())
                std::abort();
            auto reader = f.open();
            std::string pieces;
            char buf[7];
            for (;;) {
                auto n = reader->read(buf);
                if (!n)
                    std::abort();
                if (*n == 0)
                    break;
                pieces.append(buf, *n);
            }
            if (pieces != *whole)
                std::abort();
            if (f.inMemory()) {
                inMemory += f.size();
            } else {
                spilled.push_back(f.path());
                if (!std::filesystem::exists(f.path()))
                    std::abort();
            }
            if (form->file(f.fieldName()) == nullptr)
                std::abort();
        }
        if (inMemory > 48)
            std::abort(); // memory use beyond the budget
        for (const auto& [name, value] : form->values())
            if (!form->hasValue(name))
                std::abort();
    }
    for (const auto& p : spilled)
        if (std::filesystem::exists(p))
            std::abort(); // a temporary file outlived its form
    return 0;
}
