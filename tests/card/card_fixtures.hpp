#pragma once

// Shared pieces of the card tests: a private copy of the scriptable mock module, and a logger that
// keeps what it was given.

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "smartlog/logger.hpp"
#include "support/log_capture.hpp"

namespace tarvikvx::cardtest {

using testsupport::LogCapture;

namespace fs = std::filesystem;

// A copy of the mock module in a folder of the test: a fresh instance whose control file lies beside it.
class MockModule {
public:
    explicit MockModule(const fs::path& dir, const std::string& fileName = "libmockp11.so")
    {
        fs::create_directories(dir);
        path_ = (dir / fileName).string();
        fs::copy_file(TARVIKVX_MOCKP11_MODULE, path_, fs::copy_options::overwrite_existing);
        handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr)
            throw std::runtime_error(std::string("mock module: ") + dlerror());
        openSessions_ = reinterpret_cast<int (*)()>(dlsym(handle_, "mock_open_sessions"));
        calls_ = reinterpret_cast<int (*)(const char*)>(dlsym(handle_, "mock_calls"));
        lastSign_ = reinterpret_cast<size_t (*)(unsigned char*, size_t)>(dlsym(handle_, "mock_last_sign_data"));
        reset_ = reinterpret_cast<void (*)()>(dlsym(handle_, "mock_reset"));
        if (!openSessions_ || !calls_ || !lastSign_ || !reset_)
            throw std::runtime_error("mock module without observation functions");
    }
    MockModule(const MockModule&) = delete;
    MockModule& operator=(const MockModule&) = delete;
    // The module stays loaded: an initialised module is never unloaded.

    const std::string& path() const { return path_; }

    // Replaces the control file in one step.
    void script(std::string_view text) const
    {
        const std::string tmp = path_ + ".script.tmp";
        {
            std::ofstream out(tmp, std::ios::trunc);
            out << text;
        }
        fs::rename(tmp, path_ + ".script");
    }

    int openSessions() const { return openSessions_(); }
    int calls(const char* fn) const { return calls_(fn); }
    void resetCounts() const { reset_(); }
    std::vector<unsigned char> lastSignData() const
    {
        std::vector<unsigned char> out(lastSign_(nullptr, 0));
        lastSign_(out.data(), out.size());
        return out;
    }

private:
    std::string path_;
    void* handle_ = nullptr;
    int (*openSessions_)() = nullptr;
    int (*calls_)(const char*) = nullptr;
    size_t (*lastSign_)(unsigned char*, size_t) = nullptr;
    void (*reset_)() = nullptr;
};

inline void writeFile(const fs::path& p, std::string_view bytes)
{
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

} // namespace tarvikvx::cardtest
