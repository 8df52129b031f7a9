// A helper killed while it saves a state file (power loss, a forced quit, the system killing it at
// log-out) must leave the old file or the new one, never a torn one: a child process rewrites the
// file in a loop and is killed with SIGKILL at random moments.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/prefs.hpp"
#include "core/state_files.hpp"
#include "support/json_text.hpp"
#include "support/temp_dir.hpp"

namespace tarvikvx {
namespace {

// A document large enough that writing it takes many system calls, so a kill lands inside a write.
std::string bigDocument(int version)
{
    nlohmann::json doc;
    doc["version"] = version;
    doc["filler"] = std::string(std::size_t{512} * 1024, static_cast<char>('a' + version % 26));
    return doc.dump();
}

struct CrashCase {
    const char* name;
    // Runs in the child: rewrites the file forever, calling `started` once after the first save.
    std::function<void(const std::filesystem::path&, const std::function<void()>& started)> rewrite;
    // Every whole file the child can leave behind.
    std::function<bool(const std::string&)> isWholeVersion;
};

std::vector<CrashCase> crashCases()
{
    return {
        {"prefs_store",
         [](const std::filesystem::path& path, const std::function<void()>& started) {
             prefsStore store(path);
             for (unsigned i = 0;; ++i) {
                 store.update([i](userPrefs& p) {
                     p.TelemetryOff = (i & 1) != 0;
                     p.ShellMenuOff = (i & 2) != 0;
                 });
                 if (i == 0)
                     started();
             }
         },
         [](const std::string& text) {
             std::set<std::string> whole;
             for (const bool t : {false, true})
                 for (const bool s : {false, true})
                     whole.insert(encodeJSON(userPrefs{.TelemetryOff = t, .ShellMenuOff = s}));
             return whole.contains(text);
         }},
        {"write_json_file_large",
         [](const std::filesystem::path& path, const std::function<void()>& started) {
             for (int i = 1;; ++i) {
                 if (!writeJSONFile(path, std::string_view(bigDocument(i % 2))))
                     _exit(3);
                 if (i == 1)
                     started();
             }
         },
         [](const std::string& text) { return text == bigDocument(0) || text == bigDocument(1); }},
    };
}

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class StateFileCrash : public ::testing::TestWithParam<CrashCase> {};

TEST_P(StateFileCrash, KilledMidWriteLeavesWholeJson)
{
    const CrashCase& c = GetParam();
    testsupport::TempDir dir;
    const std::filesystem::path file = dir.path() / "TarviKvx" / "settings.json";
    std::mt19937 random(20261216);
    std::uniform_int_distribution<int> delayMicros(0, 20000);

    for (int round = 0; round < 100; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            c.rewrite(file, [&] {
                const char b = 1;
                (void)!::write(ready[1], &b, 1);
                ::close(ready[1]);
            });
            _exit(0);
        }
        ::close(ready[1]);
        char b = 0;
        const bool started = ::read(ready[0], &b, 1) == 1;
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(started) << "the child never saved the file (exit status " << status << ")";
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << status;

        const std::string text = testsupport::readText(file);
        ASSERT_FALSE(testsupport::parseJsonOrDiscarded(text).is_discarded())
            << "round " << round << ": torn file of " << text.size() << " bytes";
        ASSERT_TRUE(c.isWholeVersion(text)) << "round " << round << ": not a version the writer saved";
        // The store reads back what the killed process left.
        if (std::string(c.name) == "prefs_store") {
            userPrefs loaded;
            ASSERT_TRUE(readJSONFile(file, loaded).has_value()) << "round " << round;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, StateFileCrash, ::testing::ValuesIn(crashCases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tarvikvx
