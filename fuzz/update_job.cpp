// The job file of the update-application mode, read from disk as the mode reads it. The harness
// checks what the reader promises: a file over the size limit is refused without being parsed, one
// within it reads exactly as its bytes parse, and a job that reads writes back to text that reads
// as the same job.
//
// Input: one byte choosing the file's size (as given, or padded with white space to exactly the
// 64 KiB limit, one byte over it, or 1 MiB), then the file's bytes.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "update/job.hpp"

namespace {

namespace update = tarvikvx::update;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// One file for the whole run, rewritten for each input and removed at exit.
class JobFile {
public:
    JobFile()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/fuzz-update-job-XXXXXX";
        fd_ = ::mkstemp(pattern.data());
        if (fd_ < 0)
            std::abort();
        path_ = pattern;
    }
    ~JobFile()
    {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    const std::filesystem::path& write(std::string_view bytes)
    {
        check(::ftruncate(fd_, 0) == 0);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            check(n > 0);
            done += static_cast<std::size_t>(n);
        }
        return path_;
    }

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

bool sameJob(const update::updateJob& a, const update::updateJob& b)
{
    return a.Port == b.Port && a.Kind == b.Kind && a.Installer == b.Installer && a.Relaunch == b.Relaunch &&
        a.ExitFirst == b.ExitFirst && a.LogPath == b.LogPath;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    static JobFile file;
    const std::size_t mode = data[0] % 4;
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    constexpr std::size_t kLimit = update::kUpdateJobMaxBytes;
    const std::size_t sizes[] = {bytes.size(), kLimit, kLimit + 1, 1024 * 1024};
    if (mode != 0 && bytes.size() < sizes[mode])
        bytes.append(sizes[mode] - bytes.size(), ' '); // JSON allows white space after the value

    const tarvikvx::platform::Result<update::updateJob> read = update::readUpdateJob(file.write(bytes));
    if (bytes.size() > kLimit) {
        check(!read.has_value());
        check(read.error().text().find("larger than") != std::string::npos);
        return 0;
    }
    const tarvikvx::platform::Result<update::updateJob> parsed = update::parseUpdateJob(bytes);
    check(read.has_value() == parsed.has_value());
    if (!read)
        return 0;
    check(sameJob(*read, *parsed));
    check(read->Port >= 0 && read->Port <= 65535);

    const std::string again = update::encodeUpdateJob(*read);
    const tarvikvx::platform::Result<update::updateJob> back = update::parseUpdateJob(again);
    check(back.has_value());
    check(sameJob(*back, *read));
    check(update::encodeUpdateJob(*back) == again);
    return 0;
}
