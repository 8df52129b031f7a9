#pragma once

// Captures what the code under test logs: while it lives the process logger writes into a ring of the
// test's own (and nowhere else); afterwards the no-op logger is back.
//
//   const testsupport::LogCapture log;
//   ... code that logs ...
//   EXPECT_TRUE(log.has("warning", "ui", "Menü işlemi başarısız oldu", "status: boom"));

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "smartlog/logger.hpp"

namespace tarvikvx::testsupport {

class LogCapture {
public:
    explicit LogCapture(std::size_t capacity = 500) : ring_(smartlog::NewRingBuffer(capacity))
    {
        smartlog::setLogger(std::make_shared<smartlog::SmartLogger>(ring_, nullptr, nullptr));
    }
    ~LogCapture() { smartlog::setLogger(smartlog::NoOp()); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<smartlog::Entry> entries() const { return ring_->Recent(); }

    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        for (const auto& e : entries())
            out.push_back(e.UserMessage);
        return out;
    }

    // "level [category] message | technical" lines, easy to compare and to print on failure.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        for (const auto& e : entries())
            out.push_back(e.Level + " [" + e.Category + "] " + e.UserMessage +
                          (e.Technical.empty() ? "" : " | " + e.Technical));
        return out;
    }

    bool has(std::string_view level, std::string_view category, std::string_view message,
             std::string_view technical = {}) const
    {
        for (const auto& e : entries())
            if (e.Level == level && e.Category == category && e.UserMessage == message && e.Technical == technical)
                return true;
        return false;
    }

private:
    std::shared_ptr<smartlog::RingBuffer> ring_;
};

} // namespace tarvikvx::testsupport
