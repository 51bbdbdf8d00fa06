#include "foundation/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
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
};

void CloseDescriptorsAbove2Except(int keep) {
    if (keep < 3) {
        ::close_range(3, UINT_MAX, 0);
        return;
    }
    if (keep > 3) {
        ::close_range(3, static_cast<unsigned>(keep) - 1, 0);
    }
    ::close_range(static_cast<unsigned>(keep) + 1, UINT_MAX, 0);
}

// Runs in the forked child: async-signal-safe calls only; never returns.
[[noreturn]] void ExecChild(char* const* argv, const Launch& launch) {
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
    if (launch.close_descriptors) {
        CloseDescriptorsAbove2Except(launch.error_pipe);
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
                   const std::optional<std::vector<std::string>>& environment) {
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

}  // namespace Kestrin::Utilities::Process
