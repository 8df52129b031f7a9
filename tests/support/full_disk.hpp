#pragma once

// A real full disk for tests: a small tmpfs mounted in a private mount namespace of a child process,
// which runs the check there and reports back. Mounting needs CAP_SYS_ADMIN (the tests run as root);
// where it is refused, the run says why and the test skips.
//
//   const auto run = testsupport::onFullDisk([](const testsupport::SmallDisk& disk) -> std::string {
//       disk.fill();                       // no byte left
//       ... exercise the code under disk.root() ...
//       return "";                         // or what went wrong
//   });
//   if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
//   EXPECT_EQ(run.failure, "");

#include <filesystem>
#include <functional>
#include <string>

namespace tarvikvx::testsupport {

class SmallDisk {
public:
    explicit SmallDisk(std::filesystem::path root) : root_(std::move(root)) {}
    const std::filesystem::path& root() const { return root_; }
    // Takes every free byte with a filler file.
    void fill() const;
    // Removes the filler: the space is back.
    void release() const;

private:
    std::filesystem::path root_;
};

struct FullDiskRun {
    std::string skipped; // why the disk could not be made; empty when the check ran
    std::string failure; // what the check reported; empty when it passed
};

// Runs `check` in a child process on a fresh 256 KiB tmpfs; its return value is the failure text.
FullDiskRun onFullDisk(const std::function<std::string(const SmallDisk& disk)>& check);

} // namespace tarvikvx::testsupport
