/*
 * Checks the console lines written at startup. pathForPeople shortens a path inside the home
 * folder to one starting with "~", and startLine and startFailureLine build the success and
 * failure lines from the address, the reason and the log path shown that way.
 */
#include "app/start_line.hpp"

#include <gtest/gtest.h>

namespace tarvikvx {
namespace {

TEST(StartLine, HomeFolderIsShownAsTilde)
{
    struct Case {
        const char* path;
        const char* home;
        const char* shown;
    };
    // The cases show the rules. A trailing slash on the home folder is ignored, and the path is
    // normalised before comparing, so "//x/.." collapses. The match works on whole path
    // components, and the home folder itself is not shortened. An empty home, the root home and
    // relative paths leave the path unchanged.
    const Case cases[] = {
        {"/home/ayse/.local/state/TarviKvx/helper.log", "/home/ayse", "~/.local/state/TarviKvx/helper.log"},
        {"/home/ayse/.local/state/TarviKvx/helper.log", "/home/ayse/", "~/.local/state/TarviKvx/helper.log"},
        {"/home/ayse//x/../helper.log", "/home/ayse", "~/helper.log"},
        // A sibling whose name merely begins with the home folder's name is not inside it.
        {"/home/ayse2/helper.log", "/home/ayse", "/home/ayse2/helper.log"},
        {"/var/log/helper.log", "/home/ayse", "/var/log/helper.log"},
        {"/home/ayse", "/home/ayse", "/home/ayse"},
        // Unknown or root home folder, relative paths: shown as they are.
        {"/home/ayse/helper.log", "", "/home/ayse/helper.log"},
        {"/helper.log", "/", "/helper.log"},
        {".local/state/TarviKvx/helper.log", "", ".local/state/TarviKvx/helper.log"},
        {"home/ayse/helper.log", "home/ayse", "home/ayse/helper.log"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pathForPeople(c.path, c.home), c.shown) << c.path << " in " << c.home;
}

TEST(StartLine, SaysWhereItListensAndLogs)
{
    EXPECT_EQ(startLine("127.0.0.1:31443", "/home/ayse/.local/state/TarviKvx/helper.log", "/home/ayse"),
              "Tarvi KVX Helper 1.0.6: http://127.0.0.1:31443, log: ~/.local/state/TarviKvx/helper.log");
    EXPECT_EQ(startLine("127.0.0.1:8080", "/srv/state/TarviKvx/helper.log", "/home/ayse"),
              "Tarvi KVX Helper 1.0.6: http://127.0.0.1:8080, log: /srv/state/TarviKvx/helper.log");
}

TEST(StartLine, FailureNamesTheReasonAndTheLog)
{
    EXPECT_EQ(startFailureLine("HTTP sunucu başlatılamadı", "listen 127.0.0.1:31443: Address already in use",
                               "/home/ayse/.local/state/TarviKvx/helper.log", "/home/ayse"),
              "Tarvi KVX Helper 1.0.6 başlatılamadı: HTTP sunucu başlatılamadı: listen 127.0.0.1:31443: Address "
              "already in use, log: ~/.local/state/TarviKvx/helper.log");
    // An empty detail drops its ": " segment, and an empty home leaves the log path as it is.
    EXPECT_EQ(startFailureLine("Çalıştırılabilir dosya konumu bulunamadı", "", "/l/helper.log", ""),
              "Tarvi KVX Helper 1.0.6 başlatılamadı: Çalıştırılabilir dosya konumu bulunamadı, log: /l/helper.log");
}

} // namespace
} // namespace tarvikvx
