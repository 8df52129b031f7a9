/*
 * A gtest fixture that builds an Updater whose collaborators are all local. A FeedServer serves a
 * manifest signed with a test key pair, an environment map points the manifest URL variable at
 * that feed, and the callbacks record notes, started argv lists and exit requests under one mutex.
 * SetUp sends log entries to a 200-entry ring that the logged() helpers read back, and TearDown
 * puts a no-op logger in its place. The ops() lambdas read kind_, appImage_, selfPath_ and
 * startFails_ on every call, so tests can set them before or after make(); publish() puts the
 * artifacts, manifest and signature on the feed.
 */
#pragma once

// An Updater wired to a local signed feed, a test key pair, recording notifier and process starter,
// and a download folder of its own.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "feed_server.hpp"
#include "platform/fs.hpp"
#include "smartlog/logger.hpp"
#include "support/feed_signer.hpp"
#include "support/temp_dir.hpp"
#include "update/updater.hpp"
#include "updatefeed/digest.hpp"

namespace tarvikvx::update::testing {

// Checks the condition, then every 5 ms, and returns true as soon as it holds; it returns false
// only once the limit (30 s by default) has passed without it holding.
inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Masking with 07777 keeps only the permission, setuid, setgid and sticky bits; a stat failure
// returns 0, so a missing file reads as mode 0.
inline unsigned fileMode(const std::filesystem::path& p)
{
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

class UpdaterFixture : public ::testing::Test {
protected:
    struct Note {
        std::string title;
        std::string message;
    };
    struct Artifact {
        std::string body;
        // A non-empty sha256 is published as given, which lets a test announce a digest that does
        // not match the body.
        std::string sha256; // empty: the body's own digest
    };

    void SetUp() override
    {
        smartlog::setLogger(std::make_shared<smartlog::SmartLogger>(ring_, nullptr, nullptr));
        std::filesystem::create_directories(downloads());
        // getenv in ops() looks names up in this map only and returns an empty string for any
        // other name.
        env_["TARVIKVX_UPDATE_MANIFEST_URL"] = feed_.url("/feed/latest.json");
    }
    void TearDown() override { smartlog::setLogger(smartlog::NoOp()); }

    std::filesystem::path downloads() const { return tmp_.path() / "downloads"; }

    // The folders the updater created for downloads, with what is in them.
    std::vector<std::filesystem::path> downloadedFiles() const
    {
        std::vector<std::filesystem::path> files;
        // The listing is recursive, so it holds both the per-download folders and the files inside
        // them.
        for (const auto& e : std::filesystem::recursive_directory_iterator(downloads()))
            files.push_back(e.path());
        return files;
    }

    // Publishes a signed manifest naming these artifacts (served under /pkg/<kind>).
    std::string publish(const std::string& version, const std::map<std::string, Artifact>& artifacts)
    {
        std::string items;
        for (const auto& [kind, a] : artifacts) {
            feed_.put("/pkg/" + kind, a.body);
            const std::string sha = a.sha256.empty() ? updatefeed::Sha256Hex(a.body) : a.sha256;
            items += (items.empty() ? "" : ",") + std::string("\"") + kind + R"(":{"url":")" +
                feed_.url("/pkg/" + kind) + R"(","sha256":")" + sha + "\"}";
        }
        const std::string text =
            R"({"schema":1,"version":")" + version + R"(","date":"2024-05-01","artifacts":{)" + items + "}}";
        feed_.put("/feed/latest.json", text);
        // The signature covers the exact manifest text published above; a trailing newline is
        // added only to the .sig body.
        feed_.put("/feed/latest.json.sig", signer_.sign(text) + "\n");
        return text;
    }

    UpdaterOps ops()
    {
        UpdaterOps o;
        o.kind = [this] { return kind_; };
        o.notify = [this](std::string_view title, std::string_view message) {
            const std::lock_guard lock(mu_);
            notes_.push_back({std::string(title), std::string(message)});
        };
        o.get = platform::http::fetch;
        o.selfExecutable = [this]() -> platform::Result<std::filesystem::path> { return selfPath_; };
        o.readSelf = [this] { return platform::fs::readFile(selfPath_); };
        // mkdtemp replaces XXXXXX in place, so pattern then holds the new folder's path; each call
        // makes a fresh folder under downloads().
        o.makeDownloadDir = [this]() -> platform::Result<std::filesystem::path> {
            std::string pattern = (downloads() / "tarvikvx-update-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr)
                return platform::fail("mkdtemp failed");
            return std::filesystem::path(pattern);
        };
        // The argv list is recorded before startFails_ is checked, so a failed start still shows
        // up in started().
        o.start = [this](const std::vector<std::string>& argv) -> platform::Status {
            const std::lock_guard lock(mu_);
            started_.push_back(argv);
            if (startFails_)
                return platform::fail("start " + argv.front() + ": Permission denied");
            return platform::ok();
        };
        o.exitForInstall = [this] {
            const std::lock_guard lock(mu_);
            ++exits_;
        };
        o.getenv = [this](const char* name) {
            const auto it = env_.find(name);
            return it == env_.end() ? std::string() : it->second;
        };
        o.appImage = [this] { return appImage_; };
        o.manualUpdateText = "tarvikvx.example/indir adresinden güncelleyebilirsin.";
        return o;
    }

    std::unique_ptr<Updater> make(Config cfg = {}, UpdaterTimes times = {})
    {
        // Every Updater made here trusts the public key of the same signer_ that signs publish()'s
        // manifests.
        return std::make_unique<Updater>(std::move(cfg), signer_.publicKeyHex(), ops(), times);
    }

    std::vector<Note> notes() const
    {
        const std::lock_guard lock(mu_);
        return notes_;
    }
    std::vector<std::vector<std::string>> started() const
    {
        const std::lock_guard lock(mu_);
        return started_;
    }
    int exits() const
    {
        const std::lock_guard lock(mu_);
        return exits_;
    }

    // The technical text of the last log entry with this message; "<none>" when there is none.
    std::string logged(std::string_view message) const
    {
        // The loop keeps overwriting found, so the last matching entry that Recent() yields wins.
        std::string found = "<none>";
        for (const smartlog::Entry& e : ring_->Recent()) {
            if (e.UserMessage == message)
                found = e.Technical;
        }
        return found;
    }
    int loggedCount(std::string_view message) const
    {
        int n = 0;
        for (const smartlog::Entry& e : ring_->Recent())
            n += e.UserMessage == message ? 1 : 0;
        return n;
    }

    testsupport::FeedSigner signer_;
    FeedServer feed_;
    testsupport::TempDir tmp_;
    std::shared_ptr<smartlog::RingBuffer> ring_ = smartlog::NewRingBuffer(200);
    std::string kind_ = "linux-amd64-deb";
    std::map<std::string, std::string> env_;
    std::string appImage_; // the AppImage the helper runs from, as the updater is told
    // By default this is /proc/self/exe, so readSelf() reads the running test binary.
    std::filesystem::path selfPath_ = "/proc/self/exe";
    bool startFails_ = false;

    // mu_ guards the three records below, which the ops callbacks write and notes(), started() and
    // exits() read.
    mutable std::mutex mu_;
    std::vector<Note> notes_;
    std::vector<std::vector<std::string>> started_;
    int exits_ = 0;
};

} // namespace tarvikvx::update::testing
