#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/http/multipart.hpp"

namespace tarvikvx::platform::http {
namespace {

namespace fs = std::filesystem;

// Hands out the body in pieces of a fixed size, so boundaries fall across reads.
class PieceReader final : public BodyReader {
public:
    PieceReader(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
    Result<std::size_t> read(std::span<char> buffer) override
    {
        const std::size_t n = std::min({buffer.size(), piece_, data_.size() - offset_});
        std::copy_n(data_.data() + offset_, n, buffer.data());
        offset_ += n;
        return n;
    }

private:
    std::string data_;
    std::size_t piece_;
    std::size_t offset_ = 0;
};

Request formRequest(std::string body, std::size_t piece = 1 << 20,
                    std::string contentType = "multipart/form-data; boundary=XyZ")
{
    Headers h;
    h.add("Content-Type", contentType);
    return Request("POST", "/upload", h, std::make_unique<PieceReader>(std::move(body), piece));
}

std::string part(std::string_view disposition, std::string_view content, std::string_view extraHeaders = "")
{
    return "--XyZ\r\nContent-Disposition: " + std::string(disposition) + "\r\n" + std::string(extraHeaders) + "\r\n" +
        std::string(content) + "\r\n";
}

std::string readThrough(BodyReader& r)
{
    std::string out;
    char buf[5];
    for (;;) {
        auto n = r.read(buf);
        if (!n || *n == 0)
            return out;
        out.append(buf, *n);
    }
}

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "tarvikvx-mp-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
        const char* old = std::getenv("TMPDIR");
        old_ = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("TMPDIR", path_.c_str(), 1);
    }
    ~TempDir()
    {
        if (old_)
            ::setenv("TMPDIR", old_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        fs::remove_all(path_);
    }
    const fs::path& path() const { return path_; }
    std::size_t entries() const
    {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(path_), fs::directory_iterator()));
    }

private:
    fs::path path_;
    std::optional<std::string> old_;
};

TEST(HttpMultipart, ValuesAndFilesAreKeptApartWhateverTheReadSizes)
{
    const std::string tricky = "line\r\n--XyZa is not a boundary\r\n--Xy\r\nend\r\n";
    const std::string body = "preamble to ignore\r\n" + part(R"(form-data; name="mode")", "sign") +
        part(R"(form-data; name="mode")", "again") +
        part(R"(form-data; name="sig"; filename="C:\\dir\\belge.kvx.sgn")", tricky,
             "Content-Type: application/octet-stream\r\n") +
        part(R"(form-data; name="empty"; filename="")", "as value") +
        part(R"(form-data; filename="no-name.bin")", "dropped") +
        part(R"(form-data; name="utf"; filename*=UTF-8''%C3%B6rnek.xml)", "") + "--XyZ--\r\nepilogue";
    for (const std::size_t piece : {1u, 3u, 7u, 64u, 1u << 20}) {
        auto req = formRequest(body, piece);
        auto form = readMultipartForm(req, 1 << 20);
        ASSERT_TRUE(form.has_value()) << piece << ": " << form.error().text();
        ASSERT_EQ(form->values().size(), 3u) << piece;
        EXPECT_EQ(form->value("mode"), "sign");
        EXPECT_EQ(form->values()[1].second, "again");
        EXPECT_EQ(form->value("empty"), "as value");
        EXPECT_FALSE(form->hasValue("sig"));

        ASSERT_EQ(form->files().size(), 2u) << piece;
        const FormFile* sig = form->file("sig");
        ASSERT_NE(sig, nullptr);
        EXPECT_EQ(sig->filename(), "belge.kvx.sgn");
        EXPECT_EQ(sig->headers().get("content-type"), "application/octet-stream");
        EXPECT_EQ(sig->size(), tricky.size());
        EXPECT_TRUE(sig->inMemory());
        EXPECT_EQ(sig->readAll().value_or("?"), tricky) << piece;
        EXPECT_EQ(readThrough(*sig->open()), tricky);

        const FormFile* utf = form->file("utf");
        ASSERT_NE(utf, nullptr);
        EXPECT_EQ(utf->filename(), "\xC3\xB6rnek.xml");
        EXPECT_EQ(utf->size(), 0u);
    }
}

TEST(HttpMultipart, FilePartsPastTheBudgetGoToPrivateTempFilesRemovedWithTheForm)
{
    TempDir tmp;
    const std::string big(300 * 1024, 'B');
    const std::string body = part(R"(form-data; name="a"; filename="a")", "12345678") + // 8 of 10
        part(R"(form-data; name="b"; filename="b")", "abcde") +                         // 13 > 10: disk
        part(R"(form-data; name="c"; filename="c")", "xy") +                            // 10: memory
        part(R"(form-data; name="d"; filename="d")", big) +                             // disk
        "--XyZ--\r\n";
    fs::path spilledB;
    fs::path spilledD;
    {
        auto req = formRequest(body, 4096);
        auto form = readMultipartForm(req, 10);
        ASSERT_TRUE(form.has_value()) << form.error().text();
        const FormFile* a = form->file("a");
        const FormFile* b = form->file("b");
        const FormFile* c = form->file("c");
        const FormFile* d = form->file("d");
        ASSERT_TRUE(a && b && c && d);
        EXPECT_TRUE(a->inMemory());
        EXPECT_FALSE(b->inMemory());
        EXPECT_TRUE(c->inMemory());
        EXPECT_FALSE(d->inMemory());
        EXPECT_EQ(b->readAll().value_or("?"), "abcde");
        EXPECT_EQ(d->size(), big.size());
        EXPECT_EQ(readThrough(*d->open()), big);
        EXPECT_EQ(c->readAll().value_or("?"), "xy");

        spilledB = b->path();
        spilledD = d->path();
        EXPECT_EQ(spilledB.parent_path(), tmp.path());
        struct stat st{};
        ASSERT_EQ(::stat(spilledD.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(static_cast<std::size_t>(st.st_size), big.size());
        EXPECT_EQ(tmp.entries(), 2u);
    }
    EXPECT_FALSE(fs::exists(spilledB));
    EXPECT_FALSE(fs::exists(spilledD));
    EXPECT_EQ(tmp.entries(), 0u);

    // A form that fails half way leaves nothing behind either.
    {
        auto req = formRequest(part(R"(form-data; name="d"; filename="d")", big).substr(0, 200 * 1024), 4096);
        EXPECT_FALSE(readMultipartForm(req, 10).has_value());
    }
    EXPECT_EQ(tmp.entries(), 0u);
}

TEST(HttpMultipart, ContentTypeMustBeAFormWithABoundary)
{
    const char* refused[] = {"",
                             "application/json",
                             "multipart/form-data",
                             "multipart/form-data; boundary=",
                             "multipart/mixed; boundary=XyZ",
                             "text/plain; boundary=XyZ"};
    for (const char* ct : refused) {
        auto req = formRequest(part(R"(form-data; name="a")", "1") + "--XyZ--\r\n", 1 << 20, ct);
        auto form = readMultipartForm(req, 1024);
        ASSERT_FALSE(form.has_value()) << ct;
        EXPECT_TRUE(errors::is(form.error(), errNotMultipart())) << ct;
    }
    auto req = formRequest(part(R"(form-data; name="a")", "1") + "--XyZ--\r\n", 1 << 20,
                           R"(Multipart/Form-Data; charset=utf-8; BOUNDARY="XyZ")");
    auto form = readMultipartForm(req, 1024);
    ASSERT_TRUE(form.has_value()) << form.error().text();
    EXPECT_EQ(form->value("a"), "1");
}

TEST(HttpMultipart, MalformedBodiesAndPassedThroughLimits)
{
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {
        {"no boundary at all", "just text"},
        {"empty body", ""},
        {"no closing boundary", part(R"(form-data; name="a")", "1")},
        {"cut in a part", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc"},
        {"cut in headers", "--XyZ\r\nContent-Disposition: form-data"},
        {"header line without colon", "--XyZ\r\nbroken header\r\n\r\nx\r\n--XyZ--\r\n"},
        {"junk after boundary", "--XyZjunk\r\n\r\nx\r\n--XyZ--\r\n"},
        {"endless header", "--XyZ\r\nX-Long: " + std::string(20000, 'h')},
    };
    for (const auto& c : cases) {
        auto req = formRequest(c.body, 100);
        auto form = readMultipartForm(req, 1024);
        ASSERT_FALSE(form.has_value()) << c.name;
        const auto* syntax = errors::as<MultipartSyntaxError>(form.error());
        ASSERT_NE(syntax, nullptr) << c.name << ": " << form.error().text();
        EXPECT_TRUE(form.error().text().starts_with("malformed multipart body: ")) << form.error().text();
    }

    // The request's own limit shows through unchanged.
    auto limited =
        formRequest(part(R"(form-data; name="f"; filename="f")", std::string(5000, 'x')) + "--XyZ--\r\n", 512);
    limited.setBodyLimit(1000);
    auto form = readMultipartForm(limited, 1 << 20);
    ASSERT_FALSE(form.has_value());
    EXPECT_TRUE(errors::is(form.error(), errBodyTooLarge()));

    // Plain fields beyond the budget plus their 10 MiB allowance.
    auto huge = formRequest(part(R"(form-data; name="v")", std::string((10 << 20) + 2, 'v')) + "--XyZ--\r\n");
    form = readMultipartForm(huge, 1);
    ASSERT_FALSE(form.has_value());
    EXPECT_TRUE(errors::is(form.error(), errMultipartTooLarge()));
}

} // namespace
} // namespace tarvikvx::platform::http
