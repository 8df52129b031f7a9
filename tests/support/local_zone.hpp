#pragma once

// Sets the process's local zone for one test (POSIX TZ rules, no zone database needed) and puts the
// previous one back afterwards.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tarvikvx::testsupport {

class LocalZone {
public:
    explicit LocalZone(const char* rule)
    {
        if (const char* tz = std::getenv("TZ"))
            saved_ = tz;
        ::setenv("TZ", rule, 1);
        ::tzset();
    }
    ~LocalZone()
    {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

private:
    std::optional<std::string> saved_;
};

} // namespace tarvikvx::testsupport
