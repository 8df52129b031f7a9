/*
 * Tests the quoting helpers against exact expected text and against real readers. shellQuote wraps
 * text in single quotes and turns each quote into '\''; /bin/sh then prints it back. plistText
 * escapes XML characters, writes tab, newline and CR as character references, and replaces control
 * bytes and bad UTF-8 with a replacement sequence; a plist reader reads it back. desktopString and
 * desktopExecArgument produce the two Desktop Entry escaping layers.
 */
#include "desktop/quoting.hpp"

#include <gtest/gtest.h>

#include "desktop_fixtures.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace tarvikvx::desktop {
namespace {

using testing::readPlist;
using testing::writeText;

TEST(ShellQuote, ExactForm)
{
    EXPECT_EQ(shellQuote("/Applications/Tarvi KVX Helper.app"), "'/Applications/Tarvi KVX Helper.app'");
    EXPECT_EQ(shellQuote("/Users/ali/Ali'nin/Tarvi.app"), R"('/Users/ali/Ali'\''nin/Tarvi.app')");
    EXPECT_EQ(shellQuote(""), "''");
    // Traced: open ', each ' becomes '\'', then close ', giving ''\'''\'''.
    EXPECT_EQ(shellQuote("''"), R"(''\'''\''')");
}

// The real shell reads every quoted text back byte for byte.
TEST(ShellQuote, ShellReadsItBack)
{
    const std::vector<std::string> texts{
        "plain",     "with space", "Ali'nin uygulaması", "''", "'", "$HOME `id` $(id)", "a\"b\\c", "line\nfeed",
        "tab\there", "*?[a]~",     "; rm -rf /tmp/x #",  "",
    };
    for (const std::string& text : texts) {
        // printf '%s' adds no newline, so the output must equal the text exactly, the empty text
        // included.
        const auto ran = platform::process::runAndWait({"/bin/sh", "-c", "printf '%s' " + shellQuote(text)});
        ASSERT_TRUE(ran) << ran.error().text();
        EXPECT_EQ(ran->exitStatus, 0) << text;
        EXPECT_EQ(ran->output, text);
    }
}

TEST(PlistText, Escapes)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // DEL (0x7F) is kept while NUL and other low control bytes are replaced. Each byte of an
    // overlong or surrogate sequence gets its own replacement, while U+FFFE gets one.
    const std::vector<Case> cases{
        {"plain", "plain"},
        {"a&b<c>d", "a&amp;b&lt;c&gt;d"},
        {R"(say "hi")", "say &#34;hi&#34;"},
        {"Ali'nin", "Ali&#39;nin"},
        {"\t\n\r", "&#x9;&#xA;&#xD;"},
        {"TARVIKVX ile imzayı doğrula", "TARVIKVX ile imzayı doğrula"},
        {"😀", "😀"},
        {std::string("a\0b", 3),
         "a\xEF\xBF\xBD"
         "b"},
        {"\x01\x1F\x7F", "\xEF\xBF\xBD\xEF\xBF\xBD\x7F"},
        {"\xFF", "\xEF\xBF\xBD"},                                 // not UTF-8
        {"\xC3", "\xEF\xBF\xBD"},                                 // cut short
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // a surrogate
        {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},                         // U+FFFE
    };
    for (const Case& c : cases)
        EXPECT_EQ(plistText(c.in), c.out) << c.in;
}

// What plistText writes, a property-list reader reads back as the text (XML characters only).
TEST(PlistText, PlistReaderReadsItBack)
{
    const std::vector<std::string> texts{
        R"(for f in "$@"; do /usr/bin/open -n -g -a '/x/Ali'\''nin/T.app' --args --shell open "$f"; done)",
        "a & b < c > d",
        "tab\tline\nret\r",
        "İğüşöç ı",
        "]]> <!-- -->",
    };
    testsupport::TempDir dir;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto path = dir.path() / ("p" + std::to_string(i) + ".plist");
        writeText(path,
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<string>" +
                      plistText(texts[i]) + "</string>\n</plist>\n");
        EXPECT_EQ(readPlist(path).get<std::string>(), texts[i]);
    }
}

TEST(DesktopString, Escapes)
{
    EXPECT_EQ(desktopString("TARVIKVX ile aç"), "TARVIKVX ile aç");
    EXPECT_EQ(desktopString("a\\b\nc\td\re"), "a\\\\b\\nc\\td\\re");
    // Only a leading space becomes \s; inner spaces stay, as the first case shows.
    EXPECT_EQ(desktopString(" lead"), "\\slead");
}

TEST(DesktopExecArgument, QuotesThenEscapesAsString)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases{
        {"/usr/bin/tarvikvx-helper", R"("/usr/bin/tarvikvx-helper")"},
        {"/home/a b/Ali'nin/x", R"("/home/a b/Ali'nin/x")"},
        {R"(/q"uote)", R"("/q\\"uote")"},
        {"/d$HOME/`b`", R"("/d\\$HOME/\\`b\\`")"},
        {R"(/back\slash)", R"("/back\\\\slash")"},
        {"/100%/x", R"("/100%%/x")"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(desktopExecArgument(c.in), c.out) << c.in;
}

} // namespace
} // namespace tarvikvx::desktop
