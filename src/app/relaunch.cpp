#include "app/relaunch.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "smartlog/logger.hpp"

namespace tarvikvx {

void relaunchProgram(const std::filesystem::path& program)
{
    // The signal task blocks the termination signals in every thread; exec keeps a blocked mask.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    const std::string path = program.string();
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execv(path.c_str(), argv);
    const int err = errno;
    smartlog::logger().Warning("startup", "Yeni program başlatılamadı", path + ": " + std::strerror(err));
}

} // namespace tarvikvx
