#pragma once

// Files and folders as the helper needs them: whole-file reads that tell "does not exist" apart,
// writes that never leave a half-written file under the real name, folder chains with a mode, and
// private temporary folders.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tarvikvx::platform::fs {

// The errno of a failed system call, carried as the payload of the Error it produced.
struct SysError {
    int code = 0;
};

// True when the error (anywhere in its chain) says the file or folder does not exist.
bool isNotExist(const Error& err);

// The whole file. The error text is "open PATH: <reason>" or "read PATH: <reason>".
Result<std::string> readFile(const std::filesystem::path& path);

// Creates every missing folder of the chain with `mode` (before the file-creation mask).
// An existing folder is fine; an existing non-folder is an error.
Status createDirs(const std::filesystem::path& path, mode_t mode = 0755);

// Creates or truncates the file with `mode` (before the file-creation mask) and writes the bytes.
Status writeFile(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Writes path + ".tmp" with exactly `mode`, flushes it to disk and renames it over path, so a reader
// sees either the old or the new whole file. The parent folder must exist.
Status writeFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

// Whether something exists at path (a failure other than "does not exist" is returned).
Result<bool> exists(const std::filesystem::path& path);

// A new private (0700) folder under the system temporary folder, named prefix + random characters.
Result<std::filesystem::path> makeTempDir(std::string_view prefix);

// The user's home folder: $HOME, else the password database; empty when neither knows.
std::filesystem::path homeDir();

// "<op> <path>: <strerror(code)>" carrying SysError{code}.
Error sysError(std::string_view op, const std::filesystem::path& path, int code);

} // namespace tarvikvx::platform::fs
