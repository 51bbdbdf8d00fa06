#include "foundation/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace Kestrin::Utilities::Process {

std::optional<std::string> GetExecutablePathFromPid(const int& pid) {
    std::array<char, 4096> buffer{};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length < 1) {
        return std::nullopt;
    }
    return std::string(buffer.data(), static_cast<size_t>(length));
}

void CreateProcess(const std::string& path, const std::string& working_directory,
                   const std::vector<std::string>& arguments) {
    // Everything the child needs is built before the fork: after it, in a threaded process,
    // only async-signal-safe calls are allowed.
    std::vector<std::string> storage;
    storage.reserve(arguments.size() + 1);
    storage.push_back(path);
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (auto& argument : storage) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const char* directory = working_directory.empty() ? nullptr : working_directory.c_str();

    // The program runs in a grandchild; the short-lived child is reaped here at once, so the
    // program is adopted by init and never becomes a zombie of this process.
    const pid_t child = ::fork();
    if (child < 0) {
        return;
    }
    if (child == 0) {
        if (::fork() == 0) {
            sigset_t none;
            ::sigemptyset(&none);
            ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
            if (directory == nullptr || ::chdir(directory) == 0) {
                ::execv(argv[0], argv.data());
            }
        }
        ::_exit(127);
    }
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace Kestrin::Utilities::Process
