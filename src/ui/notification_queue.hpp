#pragma once

// Desktop notifications shown one after another on a thread of their own, so that a caller that
// must not wait (the card watcher) never waits for the desktop. The owner stops the queue at
// shutdown; a notification being shown is waited for, queued ones are dropped.
//
//   ui::NotificationQueue queue(ui::NotifyLink);
//   queue.post({"Başlık", "İleti", link, "Sertifika uyarısı gösterilemedi"});

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/error.hpp"

namespace tarvikvx::ui {

struct Notification {
    std::string title;
    std::string message;
    std::string link;
    // Logged (warning, "ui") with the error's text when the notification cannot be shown.
    std::string failureMessage;
};

class NotificationQueue {
public:
    using Show =
        std::function<platform::Status(std::string_view title, std::string_view message, std::string_view link)>;

    explicit NotificationQueue(Show show, std::size_t capacity = 16);
    ~NotificationQueue();
    NotificationQueue(const NotificationQueue&) = delete;
    NotificationQueue& operator=(const NotificationQueue&) = delete;

    // Queues the notification; false when the queue is stopped or full (it is then dropped).
    bool post(Notification n);

    // Shows nothing more and waits for the notification being shown. Safe to call more than once.
    void stop();

private:
    void run(std::stop_token stop);

    const Show show_;
    const std::size_t capacity_;
    std::mutex mu_;
    std::condition_variable_any wake_;
    std::deque<Notification> pending_;
    bool stopped_ = false;
    std::jthread worker_; // last: starts after the members it uses
};

} // namespace tarvikvx::ui
