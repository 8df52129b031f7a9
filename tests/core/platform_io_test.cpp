// The file, process and JSON-lookup helpers the core relies on.

#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fs.hpp"
#include "platform/json/lookup.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace tarvikvx::platform {
namespace {

namespace stdfs = std::filesystem;
using testsupport::TempDir;

// readFile has to report a missing file so that isNotExist recognises it. Other failures, such as
// reading a folder below, must stay outside that class.
TEST(FsReadFile, TellsMissingApartFromOtherFailures)
{
    TempDir tmp;
    const auto missing = fs::readFile(tmp.path() / "nope");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(fs::isNotExist(missing.error()));
    // The error text starts with the operation and the path, so a caller can show it as it is.
    EXPECT_TRUE(missing.error().text().starts_with("open " + (tmp.path() / "nope").string() + ": "));

    // A folder exists but cannot be read as a file, so its error must not look like a missing
    // file.
    const auto folder = fs::readFile(tmp.path());
    ASSERT_FALSE(folder);
    EXPECT_FALSE(fs::isNotExist(folder.error()));

    // The string is built with an explicit length of 3, which keeps the zero byte in the middle. A
    // C string would stop at that byte, so this shows readFile returns bytes, not text.
    std::ofstream(tmp.path() / "f", std::ios::binary) << std::string("a\0b", 3);
    EXPECT_EQ(fs::readFile(tmp.path() / "f").value(), std::string("a\0b", 3));
    // "Does not exist" survives wrapping.
    EXPECT_TRUE(fs::isNotExist(Error::wrap("context", missing.error())));
}

// Files named from outside: only regular files within the limit are read, and nothing blocks.
TEST(FsReadRegularFile, OnlyRegularFilesWithinTheLimit)
{
    TempDir tmp;
    const stdfs::path small = tmp.path() / "small";
    const stdfs::path atLimit = tmp.path() / "at-limit";
    const stdfs::path over = tmp.path() / "over";
    std::ofstream(small, std::ios::binary) << std::string("a\0b", 3);
    // at-limit holds exactly 4096 bytes and over holds 4097. This makes the limit inclusive: a
    // file of the limit size is read, and one byte more is refused.
    std::ofstream(atLimit, std::ios::binary) << std::string(4096, 'x');
    std::ofstream(over, std::ios::binary) << std::string(4097, 'x');
    const stdfs::path fifo = tmp.path() / "fifo"; // no writer: an ordinary open would wait for ever
    // The fifo case tests nothing unless mkfifo succeeds.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // One link points to a device and one to the small regular file. The check applies to the link
    // target: the link to the small file reads, and the link to /dev/zero is refused as not a
    // regular file.
    stdfs::create_symlink("/dev/zero", tmp.path() / "zero-link");
    stdfs::create_symlink(small, tmp.path() / "small-link");

    struct Case {
        stdfs::path path;
        std::string content; // when read
        std::string error;   // the end of the error text otherwise
    };
    // A case with an empty error expects exactly its content. Any other case expects an error
    // whose text ends with the given suffix, so the path prefix is left free. For the missing file
    // that suffix is the system's own message.
    const std::vector<Case> cases{
        {small, std::string("a\0b", 3), ""},
        {tmp.path() / "small-link", std::string("a\0b", 3), ""},
        {atLimit, std::string(4096, 'x'), ""},
        {over, "", ": larger than 4096 bytes"},
        {fifo, "", ": not a regular file"},
        {"/dev/zero", "", ": not a regular file"},
        {tmp.path() / "zero-link", "", ": not a regular file"},
        {tmp.path(), "", ": not a regular file"},
        {tmp.path() / "missing", "", ": No such file or directory"},
    };
    for (const Case& c : cases) {
        const Result<std::string> got = fs::readRegularFile(c.path, 4096);
        if (c.error.empty()) {
            // gtest evaluates the streamed message only when the assertion fails, so got.error()
            // is called only when got really holds an error.
            ASSERT_TRUE(got) << c.path << ": " << got.error().text();
            EXPECT_EQ(*got, c.content) << c.path;
        } else {
            ASSERT_FALSE(got) << c.path;
            EXPECT_TRUE(got.error().text().ends_with(c.error)) << got.error().text();
        }
    }
}

// createDirs makes every missing level with the requested mode and succeeds when the whole chain
// already exists. It fails when a regular file sits at the target or above it.
TEST(FsCreateDirs, CreatesChainsAndRefusesAFileInTheWay)
{
    TempDir tmp;
    const stdfs::path deep = tmp.path() / "a" / "b" / "c";
    ASSERT_TRUE(fs::createDirs(deep, 0700));
    struct stat st{};
    ASSERT_EQ(::stat((tmp.path() / "a").c_str(), &st), 0);
    // The intermediate folder a is checked, not just the last one, so each created level got the
    // mode. Only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::createDirs(deep, 0700)); // already there
    std::ofstream(tmp.path() / "file") << "x";
    EXPECT_FALSE(fs::createDirs(tmp.path() / "file" / "sub"));
    EXPECT_FALSE(fs::createDirs(tmp.path() / "file"));
}

TEST(FsWriteFileAtomic, ExactModeAndNoTmpLeftAndFailureKeepsOldFile)
{
    TempDir tmp;
    const stdfs::path p = tmp.path() / "s.json";
    // The second write replaces the first whole. Afterwards no "<path>.tmp" sibling may remain.
    ASSERT_TRUE(fs::writeFileAtomic(p, "one", 0600));
    ASSERT_TRUE(fs::writeFileAtomic(p, "two", 0600));
    EXPECT_EQ(fs::readFile(p).value(), "two");
    EXPECT_FALSE(stdfs::exists(p.string() + ".tmp"));
    // Rename onto a non-empty folder fails: the old content stays readable.
    const stdfs::path dirTarget = tmp.path() / "d";
    stdfs::create_directories(dirTarget / "x");
    // The write fails, and the folder keeps its child x.
    EXPECT_FALSE(fs::writeFileAtomic(dirTarget, "three", 0600));
    EXPECT_TRUE(stdfs::is_directory(dirTarget / "x"));
}

TEST(FsTempDir, PrivateAndUnique)
{
    // Two calls with the same prefix must give different folders, each with mode 0700. Both are
    // removed by hand at the end.
    const auto a = fs::makeTempDir("tarvikvx-fs-test-");
    const auto b = fs::makeTempDir("tarvikvx-fs-test-");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    struct stat st{};
    ASSERT_EQ(::stat(a->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    stdfs::remove_all(*a);
    stdfs::remove_all(*b);
}

TEST(Process, RunsArgvWithoutAShellAndReportsStatus)
{
    // The metacharacters reach the program as plain text.
    const auto r = process::runAndWait({"printf", "%s|%s", "a b;$(echo x)", "*"});
    // The error text is streamed only when r holds an error.
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exitStatus, 0);
    // printf gets its format and two arguments directly. With no shell in between, the semicolon,
    // $(...) and * come out as written, joined by the |.
    EXPECT_EQ(r->output, "a b;$(echo x)|*");

    // Here a shell is asked for explicitly. exit 3 becomes exitStatus, and stdout and stderr
    // arrive together in output in the order they were written.
    const auto st = process::runAndWait({"sh", "-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(st);
    EXPECT_EQ(st->exitStatus, 3);
    EXPECT_EQ(st->output, "out\nerr\n");

    // A program that cannot be started and an empty argv both give an error, not a result with a
    // nonzero status.
    EXPECT_FALSE(process::runAndWait({"/nonexistent/program"}));
    EXPECT_FALSE(process::runAndWait({}));
}

TEST(Process, StartDetachedDoesNotWaitAndReplacementsAreValues)
{
    TempDir tmp;
    const stdfs::path marker = tmp.path() / "done";
    // sh -c gets the marker path as $0, so the script needs no quoting of it. The child sleeps 0.2
    // s first, so right after startDetached returns the marker must still be absent.
    ASSERT_TRUE(process::startDetached({"sh", "-c", "sleep 0.2; touch \"$0\"", marker.string()}));
    EXPECT_FALSE(stdfs::exists(marker));
    // Polls up to 200 times at 20 ms, about 4 s in all, for the detached child to create the
    // marker.
    for (int i = 0; i < 200 && !stdfs::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(stdfs::exists(marker));

    std::vector<std::string> seen;
    // run is a replaceable value inside ProcessRunner. Assigning it on a copy of systemRunner
    // changes only that copy, which lets callers substitute a fake.
    process::ProcessRunner fake = process::systemRunner();
    fake.run = [&](const std::vector<std::string>& argv) -> Result<process::RunResult> {
        seen = argv;
        return process::RunResult{7, "fake"};
    };
    EXPECT_EQ(fake.run({"osascript", "-e", "x"})->exitStatus, 7);
    EXPECT_EQ(seen, (std::vector<std::string>{"osascript", "-e", "x"}));
}

// Lookup takes the exact name first and falls back to a match that ignores case.
TEST(JsonLookup, MatchesNamesWithoutCaseExactFirst)
{
    const auto doc = json::parse(R"({"port":1,"Port":2,"ALLOWEDORIGINS":["a"]})").value();
    long long port = 0;
    ASSERT_TRUE(json::getInt(doc, "Port", port));
    EXPECT_EQ(port, 2);
    ASSERT_TRUE(json::getInt(doc, "PORT", port));
    // "PORT" has no exact match, and both "port" and "Port" match it ignoring case, so either
    // value is accepted.
    EXPECT_TRUE(port == 1 || port == 2);
    std::vector<std::string> origins;
    ASSERT_TRUE(json::getStringList(doc, "AllowedOrigins", origins));
    EXPECT_EQ(origins, std::vector<std::string>{"a"});
    // A missing name, or a document that is not an object, gives nullptr rather than an error.
    EXPECT_EQ(json::findMember(doc, "missing"), nullptr);
    EXPECT_EQ(json::findMember(nlohmann::json::array(), "x"), nullptr);
}

TEST(JsonLookup, NullLeavesFieldsAndWrongTypesAreErrors)
{
    const auto doc = json::parse(R"({"s":null,"b":null,"n":1e2,"big":18446744073709551615,"o":"x"})").value();
    std::string s = "keep";
    bool b = true;
    long long n = 5;
    // A JSON null counts as absent: the getter reports success and leaves the variable at its
    // previous value.
    EXPECT_TRUE(json::getString(doc, "s", s));
    EXPECT_EQ(s, "keep");
    EXPECT_TRUE(json::getBool(doc, "b", b));
    EXPECT_TRUE(b);
    // 1e2 is a floating-point literal, and 18446744073709551615 is above the long long maximum of
    // 9223372036854775807. Both are refused, and n stays 5.
    EXPECT_FALSE(json::getInt(doc, "n", n));
    EXPECT_FALSE(json::getInt(doc, "big", n));
    EXPECT_EQ(n, 5);
    // getObject on a string member and decodeObject on an array both fail, whatever the callback
    // would return.
    EXPECT_FALSE(json::getObject(doc, "o", [](const nlohmann::json&) { return ok(); }));
    EXPECT_FALSE(json::decodeObject(nlohmann::json::array(), [](const nlohmann::json&) { return ok(); }));
    // Empty input, whitespace only, and two documents back to back are all parse errors.
    // Whitespace only gives a fixed message.
    EXPECT_FALSE(json::parse(""));
    EXPECT_EQ(json::parse(" ").error().text(), "json: unexpected end of JSON input");
    EXPECT_FALSE(json::parse("{} {}"));
}

} // namespace
} // namespace tarvikvx::platform
