/*
 * Implements the structured logger. Each entry is stamped, copied into a mutex-guarded fixed ring
 * and, formatted as one text line, passed to an optional line writer. The ring overwrites its
 * oldest slot once full and reads back oldest first. The process-wide pointer starts as a no-op
 * logger made on first use, and setLogger publishes a replacement. Every logger ever published
 * stays in a list that is never destroyed, so references handed out earlier stay valid.
 */
#include "smartlog/logger.hpp"

#include <atomic>

#include <fmt/format.h>

#include "platform/time_format.hpp"

namespace tarvikvx::smartlog {

std::string_view levelText(std::string_view level)
{
    if (level == "debug")
        return "DEBUG";
    if (level == "warning")
        return "WARN ";
    if (level == "error")
        return "ERROR";
    // "info" and any unrecognised level text both give "INFO ", so the level column is always five
    // characters wide.
    return "INFO ";
}

std::string Entry::FormatForFile() const
{
    std::string line =
        fmt::format("{} {} [{}] {}", platform::timefmt::logLineTime(Time), levelText(Level), Category, UserMessage);
    if (!Technical.empty()) {
        line += " (technical: ";
        line += Technical;
        line += ')';
    }
    return line;
}

// A size of zero becomes one slot, so Append never indexes an empty vector.
RingBuffer::RingBuffer(std::size_t size) : entries_(size == 0 ? 1 : size) {}

void RingBuffer::Append(const Entry& e)
{
    std::lock_guard lock(mu_);
    entries_[head_] = e;
    // head_ is the next slot to overwrite; reaching the end wraps it to 0 and marks the ring full.
    // With capacity 3, four appends leave slots e4,e2,e3 and head_ at 1.
    if (++head_ == entries_.size()) {
        head_ = 0;
        full_ = true;
    }
}

std::vector<Entry> RingBuffer::Recent() const
{
    std::lock_guard lock(mu_);
    std::vector<Entry> out;
    // When full, the oldest entry sits at head_, so the tail from head_ is copied first and the
    // slots before head_ second: capacity 3 with head_ 1 yields e2,e3,e4. When not full, only the
    // first head_ slots are used.
    if (full_) {
        out.reserve(entries_.size());
        out.insert(out.end(), entries_.begin() + static_cast<std::ptrdiff_t>(head_), entries_.end());
    } else {
        out.reserve(head_);
    }
    out.insert(out.end(), entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(head_));
    return out;
}

std::shared_ptr<RingBuffer> NewRingBuffer(std::size_t n) { return std::make_shared<RingBuffer>(n); }

SmartLogger::SmartLogger(std::shared_ptr<RingBuffer> ring, LineWriter writer, std::function<void()> closer)
    : rb_(std::move(ring)), writer_(std::move(writer)), closer_(std::move(closer))
{}

void SmartLogger::append(Entry e)
{
    // Only an entry still at the default epoch is stamped; a time set by the caller is kept.
    if (e.Time == std::chrono::system_clock::time_point{})
        e.Time = std::chrono::system_clock::now();
    // Either sink may be missing. NoOp passes no writer, so it only fills its one-place ring.
    if (rb_)
        rb_->Append(e);
    if (writer_)
        writer_(e.FormatForFile());
}

namespace {
Entry makeEntry(std::string_view level, std::string_view category, std::string_view message, std::string_view technical)
{
    return Entry{{}, std::string(level), std::string(category), std::string(message), std::string(technical)};
}
} // namespace

void SmartLogger::Debug(std::string_view c, std::string_view m, std::string_view t)
{
    append(makeEntry("debug", c, m, t));
}
void SmartLogger::Info(std::string_view c, std::string_view m, std::string_view t)
{
    append(makeEntry("info", c, m, t));
}
void SmartLogger::Warning(std::string_view c, std::string_view m, std::string_view t)
{
    append(makeEntry("warning", c, m, t));
}
void SmartLogger::Error(std::string_view c, std::string_view m, std::string_view t)
{
    append(makeEntry("error", c, m, t));
}

void SmartLogger::Close()
{
    if (closer_)
        closer_();
}

std::shared_ptr<SmartLogger> NoOp() { return std::make_shared<SmartLogger>(NewRingBuffer(1), nullptr, nullptr); }

const std::shared_ptr<RingBuffer>& LogBuffer()
{
    static const std::shared_ptr<RingBuffer> ring = NewRingBuffer(200);
    return ring;
}

namespace {
// Loggers are never destroyed once published: a task may still hold a reference while another
// replaces the process-wide logger, and a detached thread may still log while the process exits,
// so even the list that keeps them is never torn down.
std::atomic<SmartLogger*>& current()
{
    static std::atomic<SmartLogger*> ptr{nullptr};
    return ptr;
}
std::mutex& keepMutex()
{
    static auto* mu = new std::mutex;
    return *mu;
}
std::vector<std::shared_ptr<SmartLogger>>& kept()
{
    static auto* v = new std::vector<std::shared_ptr<SmartLogger>>;
    return *v;
}
} // namespace

SmartLogger& logger()
{
    SmartLogger* l = current().load(std::memory_order_acquire);
    // The fast path is one acquire load. Only when nothing is published does it take the lock and
    // check again, so two racing first calls create just one NoOp.
    if (l == nullptr) {
        std::lock_guard lock(keepMutex());
        l = current().load(std::memory_order_acquire);
        if (l == nullptr) {
            kept().push_back(NoOp());
            l = kept().back().get();
            current().store(l, std::memory_order_release);
        }
    }
    return *l;
}

void setLogger(std::shared_ptr<SmartLogger> l)
{
    std::lock_guard lock(keepMutex());
    // The replaced logger stays in kept(), so a SmartLogger& returned earlier by logger() still
    // points to a live object.
    kept().push_back(std::move(l));
    current().store(kept().back().get(), std::memory_order_release);
}

} // namespace tarvikvx::smartlog
