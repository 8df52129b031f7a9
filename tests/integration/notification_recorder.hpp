#pragma once

// A desktop's notification service for tests that start the real executable: a private session bus
// on which this process owns org.freedesktop.Notifications and writes down every Notify call. The
// daemon's side of what users see is tested against a real daemon in tests/ui; here only what the
// helper asked to show matters.

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarvikvx::testsupport {

struct ReceivedNotification {
    std::string appName, summary, body;
};

class NotificationRecorder {
public:
    NotificationRecorder();
    ~NotificationRecorder();
    NotificationRecorder(const NotificationRecorder&) = delete;
    NotificationRecorder& operator=(const NotificationRecorder&) = delete;

    // False when dbus-daemon could not start or the name could not be taken.
    bool ready() const;
    // DBUS_SESSION_BUS_ADDRESS for the program under test.
    std::pair<std::string, std::string> busVariable() const;
    std::vector<ReceivedNotification> received() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tarvikvx::testsupport
