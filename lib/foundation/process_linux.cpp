#include "foundation/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <iterator>
#include <fstream>
#include <system_error>

#include "foundation/filesystem.h"

extern char** environ;

namespace Kestrin::Utilities::Process {

namespace {

// A vector of C strings over its own storage, built before a fork: after it, in a threaded
// process, only async-signal-safe calls are allowed.
class CStrings {
  public:
    CStrings(const std::string& first, const std::vector<std::string>& rest) {
        storage_.reserve(rest.size() + 1);
        storage_.push_back(first);
        storage_.insert(storage_.end(), rest.begin(), rest.end());
        Point();
    }
    explicit CStrings(const std::vector<std::string>& all) : storage_(all) { Point(); }
    char* const* get() { return pointers_.data(); }

  private:
    void Point() {
        pointers_.reserve(storage_.size() + 1);
        for (auto& entry : storage_) {
            pointers_.push_back(entry.data());
        }
        pointers_.push_back(nullptr);
    }
    std::vector<std::string> storage_;
    std::vector<char*> pointers_;
};

struct Launch {
    const char* directory = nullptr;     // nullptr: the caller's
    char* const* environment = nullptr;  // nullptr: the caller's
    bool detach = false;                 // own session, stdio on /dev/null, default signals
    bool close_descriptors = false;      // every descriptor above 2 but `error_pipe`
    int error_pipe = -1;                 // receives errno when the program cannot be started
    int hand_on = -1;                    // becomes kHandedOnDescriptor in the program
};

// Closes every descriptor from `first` on but `keep`.
void CloseDescriptorsFromExcept(int first, int keep) {
    if (keep < first) {
        ::close_range(static_cast<unsigned>(first), UINT_MAX, 0);
        return;
    }
    if (keep > first) {
        ::close_range(static_cast<unsigned>(first), static_cast<unsigned>(keep) - 1, 0);
    }
    ::close_range(static_cast<unsigned>(keep) + 1, UINT_MAX, 0);
}

// Async-signal-safe: puts `hand_on` at kHandedOnDescriptor without close-on-exec, moving the
// error pipe out of its way first. False on failure.
bool HandOn(Launch& launch) {
    if (launch.error_pipe == kHandedOnDescriptor) {
        launch.error_pipe = ::fcntl(launch.error_pipe, F_DUPFD_CLOEXEC, kHandedOnDescriptor + 1);
        if (launch.error_pipe < 0) {
            return false;
        }
    }
    if (launch.hand_on == kHandedOnDescriptor) {
        return ::fcntl(kHandedOnDescriptor, F_SETFD, 0) == 0;
    }
    return ::dup2(launch.hand_on, kHandedOnDescriptor) == kHandedOnDescriptor;
}

// Runs in the forked child: async-signal-safe calls only; never returns.
[[noreturn]] void ExecChild(char* const* argv, Launch launch) {
    sigset_t none;
    ::sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    if (launch.detach) {
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal) {
            ::sigaction(signal, &default_action, nullptr);
        }
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) {
            const int error = errno;
            if (launch.error_pipe >= 0) {
                (void)::write(launch.error_pipe, &error, sizeof error);
            }
            ::_exit(127);
        }
    }
    if (launch.hand_on >= 0 && !HandOn(launch)) {
        const int error = errno;
        if (launch.error_pipe >= 0) {
            (void)::write(launch.error_pipe, &error, sizeof error);
        }
        ::_exit(127);
    }
    if (launch.close_descriptors) {
        CloseDescriptorsFromExcept(launch.hand_on >= 0 ? kHandedOnDescriptor + 1 : 3,
                                   launch.error_pipe);
    }
    if (launch.directory == nullptr || ::chdir(launch.directory) == 0) {
        ::execve(argv[0], argv, launch.environment != nullptr ? launch.environment : environ);
    }
    const int error = errno;
    if (launch.error_pipe >= 0) {
        (void)::write(launch.error_pipe, &error, sizeof error);
    }
    ::_exit(127);
}

// Reads what ExecChild reported: 0 once the program runs (the pipe closes on exec).
int ReadStartError(int pipe) {
    int error = 0;
    ssize_t count;
    while ((count = ::read(pipe, &error, sizeof error)) < 0 && errno == EINTR) {
    }
    return count == static_cast<ssize_t>(sizeof error) ? error : 0;
}

pid_t WaitPid(pid_t pid, int* status) {
    pid_t result;
    while ((result = ::waitpid(pid, status, 0)) < 0 && errno == EINTR) {
    }
    return result;
}

struct ErrorPipe {
    ErrorPipe() {
        std::array<int, 2> ends{};
        if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe");
        }
        read_end = File::AdoptFileDescriptor(ends[0]);
        write_end = File::AdoptFileDescriptor(ends[1]);
    }
    std::shared_ptr<int> read_end;
    std::shared_ptr<int> write_end;
};

}  // namespace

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
    CStrings argv(path, arguments);
    Launch launch;
    launch.directory = working_directory.empty() ? nullptr : working_directory.c_str();

    // The program runs in a grandchild; the short-lived child is reaped here at once, so the
    // program is adopted by init and never becomes a zombie of this process.
    const pid_t child = ::fork();
    if (child < 0) {
        return;
    }
    if (child == 0) {
        if (::fork() == 0) {
            ExecChild(argv.get(), launch);
        }
        ::_exit(127);
    }
    WaitPid(child, nullptr);
}

void StartDetached(const std::string& path, const std::vector<std::string>& arguments,
                   const std::optional<std::vector<std::string>>& environment, int hand_on) {
    CStrings argv(path, arguments);
    std::optional<CStrings> envp;
    if (environment) {
        envp.emplace(*environment);
    }
    ErrorPipe pipe;
    Launch launch;
    launch.directory = "/";
    launch.environment = envp ? envp->get() : nullptr;
    launch.detach = true;
    launch.close_descriptors = true;
    launch.error_pipe = *pipe.write_end;
    launch.hand_on = hand_on;

    // The child leads a new session and leaves at once; the grandchild, not a session leader,
    // can never gain a controlling terminal, and init adopts it.
    const pid_t child = ::fork();
    if (child < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (child == 0) {
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ExecChild(argv.get(), launch);
        }
        if (grandchild < 0) {
            const int error = errno;
            (void)::write(launch.error_pipe, &error, sizeof error);
        }
        ::_exit(0);
    }
    pipe.write_end.reset();
    WaitPid(child, nullptr);
    if (const int error = ReadStartError(*pipe.read_end); error != 0) {
        throw std::system_error(error, std::generic_category(), "start " + path);
    }
}

int RunProcess(const std::string& path, const std::vector<std::string>& arguments) {
    CStrings argv(path, arguments);
    ErrorPipe pipe;
    Launch launch;
    launch.close_descriptors = true;
    launch.error_pipe = *pipe.write_end;

    const pid_t child = ::fork();
    if (child < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (child == 0) {
        ExecChild(argv.get(), launch);
    }
    pipe.write_end.reset();
    const int error = ReadStartError(*pipe.read_end);
    int status = 0;
    if (WaitPid(child, &status) < 0) {
        throw std::system_error(errno, std::generic_category(), "waitpid");
    }
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), "start " + path);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ProcessHandle OpenProcess(pid_t pid) {
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (handle < 0) {
        if (errno == ESRCH) {
            return nullptr;
        }
        throw std::system_error(errno, std::generic_category(), "pidfd_open");
    }
    return File::AdoptFileDescriptor(handle);
}

namespace {

// The "Pid:" line of a process handle's description: the number, -1 once the process ended;
// nothing when the descriptor is no process handle.
std::optional<long> DescribedPid(int descriptor) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(descriptor));
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("Pid:", 0) == 0) {
            try {
                return std::stol(line.substr(4));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    }
    return std::nullopt;
}

}  // namespace

ProcessHandle OpenOwnProcess() {
    auto handle = OpenProcess(::getpid());
    if (!handle) {
        throw std::system_error(ESRCH, std::generic_category(), "pidfd_open");
    }
    return handle;
}

ProcessHandle OpenAncestorProcess(pid_t expected, int depth) {
    // The parent is the kernel's word; each level above it is read from /proc.
    const auto ancestors = [depth] {
        std::vector<pid_t> chain{::getppid()};
        while (static_cast<int>(chain.size()) < depth && chain.back() > 1) {
            std::ifstream stat("/proc/" + std::to_string(chain.back()) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)),
                             std::istreambuf_iterator<char>());
            const auto name_end = text.rfind(')');
            char state = 0;
            int parent = 0;
            if (name_end == std::string::npos ||
                std::sscanf(text.c_str() + name_end + 1, " %c %d", &state, &parent) != 2) {
                break;
            }
            chain.push_back(parent);
        }
        return chain;
    };
    const auto before = ancestors();
    const auto found = std::find(before.begin(), before.end(), expected);
    if (expected <= 1 || found == before.end()) {
        return nullptr;
    }
    auto handle = OpenProcess(expected);
    // Still the same line after the handle was taken: the handle is that process, not a later
    // one with its number.
    const auto after = ancestors();
    const auto levels = static_cast<size_t>(found - before.begin()) + 1;
    if (!handle || after.size() < levels ||
        !std::equal(before.begin(), before.begin() + levels, after.begin())) {
        return nullptr;
    }
    return handle;
}

ProcessHandle AdoptProcessHandle(int descriptor) {
    if (::fcntl(descriptor, F_GETFD) < 0 || !DescribedPid(descriptor)) {
        return nullptr;
    }
    ::fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    return File::AdoptFileDescriptor(descriptor);
}

std::optional<pid_t> ProcessHandlePid(int handle) {
    const auto pid = DescribedPid(handle);
    if (!pid || *pid <= 0 || WaitForProcessEnd(handle, std::chrono::milliseconds(0))) {
        return std::nullopt;
    }
    return static_cast<pid_t>(*pid);
}

bool WaitForProcessEnd(int handle, std::chrono::milliseconds timeout) {
    pollfd watched{handle, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&watched, 1, static_cast<int>(timeout.count()))) < 0 &&
           errno == EINTR) {
    }
    return ready > 0;
}

}  // namespace Kestrin::Utilities::Process
