#pragma once

// The quoting rules of the files and command lines the file-manager entries embed. Each function
// makes one text safe for exactly one reader; nesting them (a shell command inside a property list)
// is done by applying them in order, innermost first.

#include <string>
#include <string_view>

namespace tarvikvx::desktop {

// A POSIX shell word: the text between apostrophes, every apostrophe inside written as '\''
// (close the quote, an escaped apostrophe, reopen). The shell takes it back byte for byte.
std::string shellQuote(std::string_view text);

// The text of an XML text node in a property list: & < > " ' as entities, tab, line feed and carriage
// return as character references, and every character XML cannot hold (control characters,
// surrogates, U+FFFE/U+FFFF, bytes that are not UTF-8) as U+FFFD.
std::string plistText(std::string_view text);

// A string value of a desktop entry: backslash, line feed, tab and carriage return escaped as the
// Desktop Entry rules say (\\ \n \t \r), and a leading space as \s.
std::string desktopString(std::string_view text);

// One argument of a desktop entry's Exec key, ready to be written as the key's value: quoted in
// double quotes with " ` $ \ escaped by a backslash, literal % doubled, then escaped as a string
// value. A launcher reading it back gets the text as one argument, whatever it holds.
std::string desktopExecArgument(std::string_view text);

} // namespace tarvikvx::desktop
