#pragma once

// Process-wide structured logging: every entry goes to a fixed ring of recent entries (read by the
// log route) and, as one text line, to the log file writer.
//
//   smartlog::logger().Info("startup", "Tarvi KVX Helper başladı", "version=1.0.6 logPath=...");

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarvikvx::smartlog {

using Level = std::string;
using Category = std::string;

struct Entry {
    // Wall-clock time; unset (epoch) until the logger stamps it.
    std::chrono::system_clock::time_point Time{};
    smartlog::Level Level;
    smartlog::Category Category;
    std::string UserMessage;
    std::string Technical;

    // The log file line, without the line feed.
    std::string FormatForFile() const;
};

// The five-character level label of a file line ("INFO " for unknown levels).
std::string_view levelText(std::string_view level);

// Fixed-capacity ring of the most recent entries. Allocated once; never grows.
class RingBuffer {
public:
    explicit RingBuffer(std::size_t size);

    void Append(const Entry& e);
    // Copy of the stored entries, oldest first.
    std::vector<Entry> Recent() const;
    std::size_t capacity() const noexcept { return entries_.size(); }

private:
    mutable std::mutex mu_;
    std::vector<Entry> entries_;
    std::size_t head_ = 0;
    bool full_ = false;
};

std::shared_ptr<RingBuffer> NewRingBuffer(std::size_t n);

// Receives one file line (no line feed). Must serialise itself.
using LineWriter = std::function<void(std::string_view line)>;

class SmartLogger {
public:
    SmartLogger(std::shared_ptr<RingBuffer> ring, LineWriter writer, std::function<void()> closer);

    void Debug(std::string_view category, std::string_view message, std::string_view technical = {});
    void Info(std::string_view category, std::string_view message, std::string_view technical = {});
    void Warning(std::string_view category, std::string_view message, std::string_view technical = {});
    void Error(std::string_view category, std::string_view message, std::string_view technical = {});

    void append(Entry e);
    void Close();
    const std::shared_ptr<RingBuffer>& ring() const noexcept { return rb_; }

private:
    std::shared_ptr<RingBuffer> rb_;
    LineWriter writer_;
    std::function<void()> closer_;
};

// A logger over its own one-place ring whose file lines are thrown away.
std::shared_ptr<SmartLogger> NoOp();

// The process-wide ring (200 places) used by the real logger and the log route.
const std::shared_ptr<RingBuffer>& LogBuffer();

// The process-wide logger: NoOp() until start-up installs the real one.
SmartLogger& logger();
void setLogger(std::shared_ptr<SmartLogger> l);

} // namespace tarvikvx::smartlog
