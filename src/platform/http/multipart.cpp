/*
 * Turns a multipart/form-data request body into text values and files while the body is read,
 * never holding the whole body at once. readMultipartForm takes the boundary from Content-Type. A
 * Scanner then pulls the body through one buffer: skipPreamble first, then for each part
 * afterBoundary, readHeaders and readBody in that order, since each step consumes exactly what the
 * next one expects to start at. Text values share one byte budget. File contents stay in memory
 * within a second budget, and a part that would exceed it spills to a TempFile. A FormFile later
 * serves its bytes from memory or from that file, through readAll or a BodyReader from open.
 */
#include "platform/http/multipart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "platform/bytes.hpp"
#include "platform/fs.hpp"

namespace tarvikvx::platform::http {

namespace detail {

// A temporary file that is removed when its owner goes.
class TempFile {
public:
    // The constructor is private, so a TempFile only comes from here, always with an open
    // descriptor and the path it was made under.
    static Result<std::unique_ptr<TempFile>> create()
    {
        auto made = TRY(fs::makeTempFile("tarvikvx-upload-"));
        return std::unique_ptr<TempFile>(new TempFile(std::move(made.fd), std::move(made.path)));
    }

    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    // Only the name is removed here; the descriptor is closed afterwards, when fd_ is destroyed.
    ~TempFile() { ::unlink(path_.c_str()); }

    // Loops because write may take only part of the data. EINTR is retried, and a result of zero
    // also counts as failure, so the loop cannot spin on a file that accepts nothing.
    Status write(std::string_view data)
    {
        while (!data.empty()) {
            const ssize_t n = ::write(fd_.get(), data.data(), data.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return fail(fmt::format("write temporary file: {}", std::strerror(errno)));
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return ok();
    }

    // pread leaves the descriptor's offset alone, so each reader keeps its own position. A short
    // count is possible, and 0 means end of file.
    Result<std::size_t> readAt(std::uint64_t offset, std::span<char> out) const
    {
        for (;;) {
            const ssize_t n = ::pread(fd_.get(), out.data(), out.size(), static_cast<off_t>(offset));
            if (n >= 0)
                return static_cast<std::size_t>(n);
            if (errno != EINTR)
                return fail(fmt::format("read temporary file: {}", std::strerror(errno)));
        }
    }

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    TempFile(fs::UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    fs::UniqueFd fd_;
    std::filesystem::path path_;
};

} // namespace detail

namespace {

// Bytes requested from the request for each fill.
constexpr std::size_t kReadPiece = 64 * KiB;
// A part's header block may not grow past this while its terminating blank line hasn't been found.
constexpr std::size_t kMaxPartHeaderBytes = 16 * KiB;
// Spaces and tabs allowed after a boundary line before its CRLF.
constexpr std::size_t kMaxBoundaryPadding = 1024;
// One more part than this fails the whole form as too large.
constexpr std::size_t kMaxParts = 1000;
// Text values may use this much beyond the memory budget: for example, a 32 MiB budget allows 42
// MiB of values in total.
constexpr std::uint64_t kExtraValueBytes = 10 << 20;

// The typed payload carries the bare detail; the text adds a prefix for logs.
Error syntaxError(std::string detail)
{
    std::string text = "malformed multipart body: " + detail;
    return Error::typed(std::move(text), MultipartSyntaxError{std::move(detail)});
}

// Each char goes through unsigned char because tolower on a negative char is undefined.
std::string lower(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Only parseMediaType fills this, and it lower-cases the type and the parameter names; values keep
// their case.
struct MediaType {
    std::string type;                                        // lower case
    std::vector<std::pair<std::string, std::string>> params; // names in lower case

    // The first parameter of that name wins. `name` must already be lower case to match.
    std::optional<std::string> param(std::string_view name) const
    {
        for (const auto& [k, v] : params) {
            if (k == name)
                return v;
        }
        return std::nullopt;
    }
};

// "type; name=value; name="quoted \" value"" (RFC 2045 / RFC 6266 syntax).
std::optional<MediaType> parseMediaType(std::string_view s)
{
    // For example, `Form-Data; name="a\"b"; filename=x.txt` gives type "form-data" with name=a"b
    // and filename=x.txt. An empty type, a parameter without '=', an empty name or an unclosed
    // quote yields nullopt.
    MediaType m;
    const auto semi = s.find(';');
    // Without a ';', semi is npos and substr takes the whole string.
    m.type = lower(trim(s.substr(0, semi)));
    if (m.type.empty())
        return std::nullopt;
    std::string_view rest = semi == std::string_view::npos ? std::string_view{} : s.substr(semi + 1);
    for (;;) {
        rest = trim(rest);
        // Runs of ';' are skipped, so "a;;b=1" and a trailing ';' are accepted.
        while (!rest.empty() && rest.front() == ';')
            rest = trim(rest.substr(1));
        if (rest.empty())
            return m;
        const auto eq = rest.find('=');
        if (eq == std::string_view::npos)
            return std::nullopt;
        const std::string name = lower(trim(rest.substr(0, eq)));
        rest = trim(rest.substr(eq + 1));
        std::string value;
        if (!rest.empty() && rest.front() == '"') {
            std::size_t i = 1;
            bool closed = false;
            for (; i < rest.size(); ++i) {
                // A backslash takes the next character literally. A final backslash has nothing to
                // escape, so the quote stays unclosed.
                if (rest[i] == '\\' && i + 1 < rest.size()) {
                    value.push_back(rest[++i]);
                } else if (rest[i] == '"') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    value.push_back(rest[i]);
                }
            }
            if (!closed)
                return std::nullopt;
            // rest resumes right after the closing quote.
            rest = rest.substr(i);
        } else {
            // An unquoted value runs to the next ';' and is trimmed. rest keeps that ';', which
            // the loop's start strips.
            const auto end = rest.find(';');
            value = std::string(trim(rest.substr(0, end)));
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
        }
        if (name.empty())
            return std::nullopt;
        m.params.emplace_back(name, std::move(value));
    }
}

// RFC 5987 ext-value: charset'language'percent-encoded.
std::optional<std::string> decodeExtValue(std::string_view v)
{
    // For example, "UTF-8'en'a%20b.txt" decodes to "a b.txt". The language is ignored, only utf-8
    // and us-ascii are accepted, and the decoded bytes are not checked against the charset.
    const auto q1 = v.find('\'');
    const auto q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos)
        return std::nullopt;
    const std::string charset = lower(v.substr(0, q1));
    if (charset != "utf-8" && charset != "us-ascii")
        return std::nullopt;
    std::string out;
    for (std::size_t i = q2 + 1; i < v.size(); ++i) {
        if (v[i] == '%') {
            // '%' needs two hex digits after it; a short or non-hex escape rejects the whole
            // value.
            if (i + 2 >= v.size() || !std::isxdigit(static_cast<unsigned char>(v[i + 1])) ||
                !std::isxdigit(static_cast<unsigned char>(v[i + 2])))
                return std::nullopt;
            out.push_back(static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(v[i]);
        }
    }
    return out;
}

// Keeps what follows the last '/' or '\\': "../a.txt" and "C:\\x\\a.txt" both give "a.txt", and
// "dir/" gives an empty name.
std::string baseName(std::string_view name)
{
    if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    return std::string(name);
}

// The media type is compared lower-cased. A missing boundary, or one of 0 or more than 70
// characters, is reported as errNotMultipart just like another type.
Result<std::string> boundaryOf(std::string_view contentType)
{
    const auto media = parseMediaType(contentType);
    if (!media || media->type != "multipart/form-data")
        return fail(errNotMultipart());
    auto boundary = media->param("boundary");
    if (!boundary || boundary->empty() || boundary->size() > 70)
        return fail(errNotMultipart());
    return std::move(*boundary);
}

// Pulls the body through a buffer and finds the boundaries in it.
class Scanner {
public:
    // The first boundary may open the body directly (dashBoundary_). Every later one follows a
    // CRLF, so the delimiter includes that CRLF and it is not passed on as the previous part's
    // content.
    Scanner(Request& request, std::string boundary)
        : request_(request), dashBoundary_("--" + boundary), delimiter_("\r\n--" + boundary)
    {}

    Status skipPreamble()
    {
        // At the end of the body fillTo stops short without failing, and the search below then
        // decides.
        TRY(fillTo(dashBoundary_.size()));
        if (avail().starts_with(dashBoundary_)) {
            consume(dashBoundary_.size());
            return ok();
        }
        for (;;) {
            const auto a = avail();
            if (const auto at = a.find(delimiter_); at != std::string_view::npos) {
                consume(at + delimiter_.size());
                return ok();
            }
            // Keeps the last delimiter-size-minus-one bytes, since a delimiter may be split across
            // fills: with a 12-byte delimiter and 100 bytes available, 89 are dropped and 11 kept.
            if (a.size() >= delimiter_.size())
                consume(a.size() - (delimiter_.size() - 1));
            // Reaching the end of the body without any boundary is a syntax error.
            if (!TRY(fill()))
                return fail(syntaxError("no opening boundary"));
        }
    }

    // After a boundary: true when a part follows, false after the closing boundary.
    Result<bool> afterBoundary()
    {
        // A body that ends here leaves fewer than 2 bytes, and the checks below reject that.
        TRY(fillTo(2));
        if (avail().starts_with("--")) {
            consume(2); // the epilogue is not read
            return false;
        }
        // The limit is checked before each blank is consumed: 1024 blanks before the CRLF pass,
        // while 1025 fail even if a CRLF follows.
        for (std::size_t skipped = 0;; ++skipped) {
            TRY(fillTo(1));
            const auto a = avail();
            if (a.empty() || skipped > kMaxBoundaryPadding)
                return fail(syntaxError("unexpected end of body after a boundary"));
            if (a.front() == ' ' || a.front() == '\t') {
                consume(1);
                continue;
            }
            break;
        }
        TRY(fillTo(2));
        if (avail().starts_with("\r\n")) {
            consume(2);
            return true;
        }
        return fail(syntaxError("boundary line not followed by a line end"));
    }

    // An immediate CRLF means a part without headers. Otherwise the whole block up to CRLFCRLF
    // must be buffered; each line needs a non-empty name before ':', and both name and value are
    // trimmed of blanks.
    Result<Headers> readHeaders()
    {
        for (;;) {
            const auto a = avail();
            if (a.starts_with("\r\n")) {
                consume(2);
                return Headers{};
            }
            if (const auto end = a.find("\r\n\r\n"); end != std::string_view::npos) {
                Headers h;
                std::string_view block = a.substr(0, end);
                while (!block.empty()) {
                    const auto eol = block.find("\r\n");
                    const std::string_view line = block.substr(0, eol);
                    block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
                    const auto colon = line.find(':');
                    if (colon == std::string_view::npos || colon == 0)
                        return fail(syntaxError("part header line without a name"));
                    h.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
                }
                consume(end + 4);
                return h;
            }
            // The size is checked only while no terminator is buffered, so a block that arrives
            // complete in one fill passes even past the limit.
            if (a.size() > kMaxPartHeaderBytes)
                return fail(syntaxError("part header too large"));
            if (!TRY(fill()))
                return fail(syntaxError("unexpected end of body in a part header"));
        }
    }

    // Passes the part's content to sink and consumes the boundary that ends it.
    Status readBody(const std::function<Status(std::string_view)>& sink)
    {
        for (;;) {
            const auto a = avail();
            std::size_t searchFrom = 0;
            while (true) {
                const auto at = a.find(delimiter_, searchFrom);
                if (at == std::string_view::npos)
                    break;
                // The boundary only ends the part when "--", blanks or a line end follow it.
                if (a.size() < at + delimiter_.size() + 1)
                    break; // decide after more bytes arrive
                const char next = a[at + delimiter_.size()];
                // Any other following byte (as in "--boundaryX") makes the match content, and the
                // search resumes one byte further on.
                if (next == '-' || next == ' ' || next == '\t' || next == '\r') {
                    if (at > 0)
                        TRY(sink(a.substr(0, at)));
                    // Consumes the delimiter but not what follows it ("--", blanks, CRLF), which
                    // afterBoundary then reads.
                    consume(at + delimiter_.size());
                    return ok();
                }
                searchFrom = at + 1;
            }
            // Everything that cannot be the start of a boundary is content.
            const std::size_t keep = delimiter_.size();
            if (a.size() > keep) {
                TRY(sink(a.substr(0, a.size() - keep)));
                consume(a.size() - keep);
            }
            // A body that ends before the part's closing delimiter fails.
            if (!TRY(fill()))
                return fail(syntaxError("unexpected end of body in a part"));
        }
    }

private:
    std::string_view avail() const noexcept { return std::string_view(buf_).substr(pos_); }

    void consume(std::size_t n) noexcept { pos_ += n; }

    // Reads another piece; false at the end of the body.
    Result<bool> fill()
    {
        // Once the end has been seen, the request is not read again.
        if (eof_)
            return false;
        // Consumed bytes are erased before reading, so the buffer holds only what is still
        // unconsumed plus the new piece.
        if (pos_ > 0) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
        // Reads straight into the buffer's spare room: no zero-filling of a piece that a short read
        // (a body trickling in) would mostly leave unused.
        const std::size_t old = buf_.size();
        // n is declared outside the lambda so the read's result stays visible afterwards. The
        // lambda keeps only old + bytes read (old on failure), so the buffer never keeps unwritten
        // room.
        decltype(request_.read(std::span<char>())) n = std::size_t{0};
        buf_.resize_and_overwrite(old + kReadPiece, [&](char* data, std::size_t) {
            n = request_.read(std::span<char>(data + old, kReadPiece));
            return old + (n ? *n : 0);
        });
        if (!n)
            return fail(n.error());
        // A read of 0 marks the end of the body.
        if (*n == 0)
            eof_ = true;
        return *n > 0;
    }

    // Fills until n bytes are available or the body ends. Ending short is not an error here;
    // callers check avail() themselves.
    Status fillTo(std::size_t n)
    {
        while (avail().size() < n) {
            if (!TRY(fill()))
                return ok();
        }
        return ok();
    }

    Request& request_;
    const std::string dashBoundary_;
    const std::string delimiter_;
    std::string buf_;
    std::size_t pos_ = 0;
    bool eof_ = false;
};

// Reads from a view of the FormFile's memory_ string, so it is only usable while that string stays
// unchanged.
class MemoryReader final : public BodyReader {
public:
    explicit MemoryReader(std::string_view data) : data_(data) {}
    Result<std::size_t> read(std::span<char> buffer) override
    {
        const std::size_t n = std::min(buffer.size(), data_.size());
        std::memcpy(buffer.data(), data_.data(), n);
        data_.remove_prefix(n);
        return n;
    }

private:
    std::string_view data_;
};

// Reads the spilled file up to size_, keeping its own offset. A file that ends before size_ is an
// error rather than an end of body.
class FileReader final : public BodyReader {
public:
    FileReader(const detail::TempFile& file, std::uint64_t size) : file_(file), size_(size) {}
    Result<std::size_t> read(std::span<char> buffer) override
    {
        if (offset_ >= size_ || buffer.empty())
            return std::size_t{0};
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - offset_));
        const std::size_t n = TRY(file_.readAt(offset_, buffer.first(want)));
        if (n == 0)
            return fail("read temporary file: file is shorter than the part");
        offset_ += n;
        return n;
    }

private:
    const detail::TempFile& file_;
    const std::uint64_t size_;
    std::uint64_t offset_ = 0;
};

} // namespace

// A function-local static: every call returns the same object.
const Error& errNotMultipart()
{
    static const Error marker("request Content-Type isn't multipart/form-data");
    return marker;
}

const Error& errMultipartTooLarge()
{
    static const Error marker("multipart: message too large");
    return marker;
}

FormFile::FormFile(std::string fieldName, std::string filename, Headers headers)
    : fieldName_(std::move(fieldName)), filename_(std::move(filename)), headers_(std::move(headers))
{}
FormFile::FormFile(FormFile&&) noexcept = default;
FormFile& FormFile::operator=(FormFile&&) noexcept = default;
FormFile::~FormFile() = default;

// An empty path means the content is held in memory.
std::filesystem::path FormFile::path() const { return spill_ ? spill_->path() : std::filesystem::path{}; }

// From a spill file, all size_ bytes are read into one string, looping over short reads.
Result<std::string> FormFile::readAll() const
{
    if (!spill_)
        return memory_;
    std::string out;
    out.resize(static_cast<std::size_t>(size_));
    std::size_t done = 0;
    while (done < out.size()) {
        const std::size_t n = TRY(spill_->readAt(done, std::span<char>(out.data() + done, out.size() - done)));
        if (n == 0)
            return fail("read temporary file: file is shorter than the part");
        done += n;
    }
    return out;
}

std::unique_ptr<BodyReader> FormFile::open() const
{
    if (!spill_)
        return std::make_unique<MemoryReader>(memory_);
    return std::make_unique<FileReader>(*spill_, size_);
}

// The first value with that name. A missing name and an empty value both give an empty view;
// hasValue tells them apart.
std::string_view MultipartForm::value(std::string_view name) const
{
    for (const auto& [k, v] : values_) {
        if (k == name)
            return v;
    }
    return {};
}

bool MultipartForm::hasValue(std::string_view name) const
{
    return std::any_of(values_.begin(), values_.end(), [&](const auto& kv) { return kv.first == name; });
}

const FormFile* MultipartForm::file(std::string_view fieldName) const
{
    for (const auto& f : files_) {
        if (f.fieldName() == fieldName)
            return &f;
    }
    return nullptr;
}

Result<MultipartForm> readMultipartForm(Request& request, std::size_t memoryBudget)
{
    std::string boundary = TRY(boundaryOf(request.headers.get("Content-Type")));
    Scanner scanner(request, std::move(boundary));
    TRY(scanner.skipPreamble());

    MultipartForm form;
    // Separate budgets: for example, a 1 MiB budget gives 1 MiB for file contents kept in memory
    // and 11 MiB for all text values together.
    std::uint64_t fileBudget = memoryBudget;
    std::uint64_t valueBudget = memoryBudget + kExtraValueBytes;
    std::size_t parts = 0;
    while (TRY(scanner.afterBoundary())) {
        // The count is checked before headers are read, so part 1001 fails the form.
        if (++parts > kMaxParts)
            return fail(errMultipartTooLarge());
        Headers headers = TRY(scanner.readHeaders());

        std::string name;
        std::string filename;
        // A part without a form-data Content-Disposition keeps an empty name and is skipped below.
        if (const auto disposition = parseMediaType(headers.get("Content-Disposition"));
            disposition && disposition->type == "form-data") {
            name = disposition->param("name").value_or("");
            // filename* is used when it decodes, otherwise plain filename. Either way only the
            // last path component is kept.
            if (const auto ext = disposition->param("filename*"); ext && decodeExtValue(*ext))
                filename = baseName(*decodeExtValue(*ext));
            else
                filename = baseName(disposition->param("filename").value_or(""));
        }

        if (name.empty()) {
            // Not a form field: read past it.
            TRY(scanner.readBody([](std::string_view) -> Status { return ok(); }));
            continue;
        }

        // An empty filename, including one like "dir/" that baseName reduces to nothing, makes the
        // part a text value.
        if (filename.empty()) {
            std::string value;
            TRY(scanner.readBody([&](std::string_view piece) -> Status {
                // Checked before appending, so the budget is never exceeded. It is reduced only
                // once the value is complete: 11 MiB left and a 4 MiB value leave 7 MiB.
                if (value.size() + piece.size() > valueBudget)
                    return fail(errMultipartTooLarge());
                value.append(piece);
                return ok();
            }));
            valueBudget -= value.size();
            form.values_.emplace_back(std::move(name), std::move(value));
            continue;
        }

        FormFile file(std::move(name), std::move(filename), std::move(headers));
        TRY(scanner.readBody([&](std::string_view piece) -> Status {
            // size_ counts every byte, whether kept in memory or spilled.
            file.size_ += piece.size();
            // A part stays in memory while it fits the remaining file budget. The first piece that
            // doesn't fit moves what was held into a new temporary file, and that piece and all
            // later ones are written there.
            if (!file.spill_ && file.memory_.size() + piece.size() <= fileBudget) {
                file.memory_.append(piece);
                return ok();
            }
            if (!file.spill_) {
                file.spill_ = TRY(detail::TempFile::create());
                TRY(file.spill_->write(file.memory_));
                // Swapping with an empty string frees memory_'s buffer, which clear() would keep.
                std::string().swap(file.memory_);
            }
            return file.spill_->write(piece);
        }));
        // Only files kept in memory reduce the budget: with 1 MiB, a 300 KiB file leaves 724 KiB,
        // and a later 800 KiB file spills without costing any of it.
        if (!file.spill_)
            fileBudget -= file.memory_.size();
        form.files_.push_back(std::move(file));
    }
    return form;
}

} // namespace tarvikvx::platform::http
