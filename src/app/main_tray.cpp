#include "app/main_tray.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarvikvx {
namespace {

std::mutex quitMu;
std::condition_variable quitCv;
bool quitRequested = false;

// Self-pipe: the handler only writes one byte; the signal task does the work.
int signalPipe[2] = {-1, -1};

extern "C" void onTerminationSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    // Non-blocking: further signals while one is pending are dropped (a queue of one place).
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

bool installSignalTask(std::function<void()> shutdown)
{
    if (signalPipe[0] < 0) {
        if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return false;
        // The task blocks in read; only the writing end stays non-blocking.
        ::fcntl(signalPipe[0], F_SETFL, ::fcntl(signalPipe[0], F_GETFL) & ~O_NONBLOCK);
    }
    std::thread([shutdown = std::move(shutdown)] {
        char byte = 0;
        for (;;) {
            const ssize_t n = ::read(signalPipe[0], &byte, 1);
            if (n == 1)
                break;
            if (n < 0 && errno == EINTR)
                continue;
            return; // the pipe failed: leave the signals to the handler's byte, nothing else to do
        }
        if (shutdown)
            shutdown();
        requestQuit();
    }).detach();

    struct sigaction sa{};
    sa.sa_handler = onTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    return true;
}

} // namespace

void requestQuit()
{
    {
        std::lock_guard lock(quitMu);
        quitRequested = true;
    }
    quitCv.notify_all();
}

void runUI(const Config&, std::shared_ptr<ReaderStatusSource>, std::function<void()> shutdown)
{
    installSignalTask(std::move(shutdown));
    std::unique_lock lock(quitMu);
    quitCv.wait(lock, [] { return quitRequested; });
}

} // namespace tarvikvx
