/*
 * Records a response in memory instead of sending it. Status, headers, body, flushes, deadlines
 * and an injected write error are all kept under one mutex, and changed_ wakes waiters whenever
 * write or flush alters the body. Tests read the results through the const accessors, or block in
 * waitForBody until the body matches.
 */
#include "support/http_recorder.hpp"

namespace tarvikvx::platform::http {

void ResponseRecorder::sendHeaderLocked(int status)
{
    // The first status wins, whether set explicitly or by the implicit 200 of the first write or
    // flush. The pending headers are copied at that moment, so headers changed later do not show
    // in headers().
    if (status_)
        return;
    status_ = status;
    sent_ = pending_;
}

void ResponseRecorder::writeHeader(int status)
{
    const std::lock_guard lock(mutex_);
    sendHeaderLocked(status);
}

Status ResponseRecorder::write(std::string_view data)
{
    {
        const std::lock_guard lock(mutex_);
        // After failWrites, write and flush return that error and record nothing.
        if (writeError_)
            return fail(*writeError_);
        sendHeaderLocked(200);
        body_.append(data);
    }
    // Notifies after the lock is released, so woken waiters can take the mutex at once.
    changed_.notify_all();
    return ok();
}

Status ResponseRecorder::flush()
{
    {
        const std::lock_guard lock(mutex_);
        if (writeError_)
            return fail(*writeError_);
        sendHeaderLocked(200);
        // Marks how much of the body counts as flushed. flushedBody returns this prefix.
        flushedSize_ = body_.size();
        ++flushes_;
    }
    changed_.notify_all();
    return ok();
}

Status ResponseRecorder::setReadDeadline(TimePoint deadline)
{
    const std::lock_guard lock(mutex_);
    readDeadlines_.push_back(deadline);
    return ok();
}

Status ResponseRecorder::setWriteDeadline(TimePoint deadline)
{
    const std::lock_guard lock(mutex_);
    writeDeadlines_.push_back(deadline);
    return ok();
}

int ResponseRecorder::status() const
{
    const std::lock_guard lock(mutex_);
    // Reports 200 before any header was sent, the status the first write would choose.
    return status_.value_or(200);
}

bool ResponseRecorder::wroteHeader() const
{
    const std::lock_guard lock(mutex_);
    return status_.has_value();
}

Headers ResponseRecorder::headers() const
{
    const std::lock_guard lock(mutex_);
    return status_ ? sent_ : pending_;
}

std::string ResponseRecorder::body() const
{
    const std::lock_guard lock(mutex_);
    return body_;
}

std::string ResponseRecorder::flushedBody() const
{
    const std::lock_guard lock(mutex_);
    return body_.substr(0, flushedSize_);
}

int ResponseRecorder::flushCount() const
{
    const std::lock_guard lock(mutex_);
    return flushes_;
}

std::vector<TimePoint> ResponseRecorder::readDeadlines() const
{
    const std::lock_guard lock(mutex_);
    return readDeadlines_;
}

std::vector<TimePoint> ResponseRecorder::writeDeadlines() const
{
    const std::lock_guard lock(mutex_);
    return writeDeadlines_;
}

void ResponseRecorder::failWrites(Error error)
{
    const std::lock_guard lock(mutex_);
    writeError_ = std::move(error);
}

bool ResponseRecorder::waitForBody(const std::function<bool(std::string_view)>& predicate,
                                   std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    // The predicate runs under the lock on each wakeup, and it also runs once before the first
    // wait. The call returns false if the timeout passes without a match.
    return changed_.wait_for(lock, timeout, [&] { return predicate(body_); });
}

} // namespace tarvikvx::platform::http
