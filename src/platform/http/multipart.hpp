#pragma once

// multipart/form-data over a request's body reader, with a memory budget:
//
//   auto form = readMultipartForm(request, 32 << 20);
//   if (!form && errors::is(form.error(), errNotMultipart())) ... // 400: not a form upload
//   std::string_view mode = form->value("mode");
//   if (const FormFile* f = form->file("signature")) {
//       auto bytes = f->readAll();            // the whole file part
//       auto reader = f->open();              // or piece by piece, whatever its size
//   }
//
// Plain fields are kept apart from file parts (parts whose Content-Disposition has a non-empty
// filename). File parts are kept in memory while the whole form's file bytes fit in the budget; a
// file part that would go past it is written to a temporary file (mode 0600, under $TMPDIR or /tmp)
// instead, so a large upload never needs its size in memory. Temporary files go with the form.
// Plain fields may use the budget plus 10 MiB in all.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/http/types.hpp"

namespace tarvikvx::platform::http {

// The request's Content-Type is not multipart/form-data or has no boundary.
const Error& errNotMultipart();
// Plain fields exceed their share of memory, or the form has too many parts.
const Error& errMultipartTooLarge();

// Payload of a malformed body's error: errors::as<MultipartSyntaxError>(err).
struct MultipartSyntaxError {
    std::string detail;
};

namespace detail {
class TempFile;
}

class FormFile {
public:
    FormFile(std::string fieldName, std::string filename, Headers headers);
    FormFile(FormFile&&) noexcept;
    FormFile& operator=(FormFile&&) noexcept;
    ~FormFile();

    const std::string& fieldName() const noexcept { return fieldName_; }
    // The file name as sent, without any folder part.
    const std::string& filename() const noexcept { return filename_; }
    const Headers& headers() const noexcept { return headers_; }
    std::uint64_t size() const noexcept { return size_; }
    bool inMemory() const noexcept { return !spill_; }
    // The temporary file holding the content, or empty when it is in memory.
    std::filesystem::path path() const;

    Result<std::string> readAll() const;
    // A reader over the content from its start; the form must outlive it.
    std::unique_ptr<BodyReader> open() const;

private:
    friend Result<class MultipartForm> readMultipartForm(Request&, std::size_t);

    std::string fieldName_;
    std::string filename_;
    Headers headers_;
    std::uint64_t size_ = 0;
    std::string memory_;
    std::unique_ptr<detail::TempFile> spill_;
};

class MultipartForm {
public:
    // Plain fields in arrival order (a name may repeat).
    const std::vector<std::pair<std::string, std::string>>& values() const noexcept { return values_; }
    // The first value of the field, or empty.
    std::string_view value(std::string_view name) const;
    bool hasValue(std::string_view name) const;

    const std::vector<FormFile>& files() const noexcept { return files_; }
    // The first file part of the field, or nullptr.
    const FormFile* file(std::string_view fieldName) const;

private:
    friend Result<MultipartForm> readMultipartForm(Request&, std::size_t);

    std::vector<std::pair<std::string, std::string>> values_;
    std::vector<FormFile> files_;
};

// Reads the whole form from the request body. Errors of the body reader (errBodyTooLarge, time
// limits) pass through as they are.
Result<MultipartForm> readMultipartForm(Request& request, std::size_t memoryBudget);

} // namespace tarvikvx::platform::http
