#include "sandbox_testing/sandbox_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <filesystem>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace Kestrin::Testing {

namespace fs = boost::filesystem;

Child::Child(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of other programs started later; a stray copy of the
    // write end would hold back end of file. The copy dup2 makes on stdout does not carry the
    // flag, so it survives execv.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    // execv needs the closing null. It does not search PATH, so argv[0] must be a path; if it
    // cannot be run, the child exits with 127 and the constructor does not throw.
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    output_ = pipe_fds[0];
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
}

// Running() also collects a child that has already ended, so the signal goes only to a process not
// yet reaped, whose pid cannot have been reused.
Child::~Child() {
    if (Running()) {
        ::kill(pid_, SIGKILL);
        Wait(std::chrono::seconds(5));
    }
    ::close(output_);
}

// Bytes after a newline stay in pending_ for the next call: a read of "a\nb" returns "a" and keeps
// "b". Buffered lines are looked for before the clock, so even a zero timeout returns one.
std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            auto line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        // Worked out anew each round, since one line may take several reads that share the same
        // deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd descriptor{output_, POLLIN, 0};
        if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buffer[256];
        auto count = ::read(output_, buffer, sizeof buffer);
        if (count <= 0) {
            return std::nullopt;
        }
        pending_.append(buffer, static_cast<std::size_t>(count));
    }
}

// waitpid reports an ended child only once, so the status is kept in status_ and later calls
// return it. A zero timeout still asks once, which is what Running() relies on.
std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int status = 0;
        auto result = ::waitpid(pid_, &status, WNOHANG);
        if (result == pid_) {
            // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (result < 0 || std::chrono::steady_clock::now() > deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

bool Child::Running() {
    return !Wait(std::chrono::milliseconds(0));
}

// The timeout holds for each line and again for the exit, not for the whole run. A child still
// running after that gives status -1 and is killed when `child` goes out of scope.
Run RunToEnd(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    Child child(argv);
    Run run;
    while (auto line = child.ReadLine(timeout)) {
        run.output += *line + "\n";
    }
    run.status = child.Wait(timeout).value_or(-1);
    return run;
}

const User& SandboxUser() {
    // getpwnam returns storage that later calls may overwrite, so the fields are copied once. If
    // this throws, the next call tries again.
    static const User user = [] {
        const passwd* entry = ::getpwnam("tovi-user");
        if (entry == nullptr) {
            throw std::runtime_error("no sandbox user: run inside scripts/sandbox");
        }
        return User{entry->pw_name, entry->pw_uid, entry->pw_gid, entry->pw_dir};
    }();
    return user;
}

std::vector<std::string> AsUser(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "/usr/local/bin/tovi-as-user");
    return argv;
}

namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";
constexpr const char* kPolkitPkexec = "/usr/lib/tovi-sandbox/pkexec-polkit";
constexpr const char* kStubPkexec = "/usr/lib/tovi-sandbox/pkexec-stub";
constexpr const char* kStubKnob = "/etc/tovi-sandbox/pkexec";
constexpr const char* kStubWaitKnob = "/etc/tovi-sandbox/pkexec-wait";
constexpr const char* kRulesFile = "/etc/polkit-1/rules.d/50-tovi-sandbox.rules";

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Puts a copy of `program` at /usr/bin/pkexec, setuid root as pkexec is.
void InstallPkexec(const std::string& program) {
    if (!fs::exists(program)) {
        throw std::runtime_error(program + " is missing: run inside scripts/sandbox --pkexec STUB");
    }
    // The installed file is left alone only when mode, owner and bytes all match, so setting the
    // same answer again replaces nothing.
    struct stat status {};
    if (::stat(kPkexec, &status) == 0 && (status.st_mode & 07777) == 04755 && status.st_uid == 0 &&
        Contents(kPkexec) == Contents(program)) {
        return;
    }
    // Renaming within one folder is atomic: whoever runs pkexec meanwhile finds the old program or
    // the new one, never half a copy.
    const std::string staged = std::string(kPkexec) + ".new";
    fs::copy_file(program, staged, fs::copy_options::overwrite_existing);
    // The owner is set first because chown can clear the set-id bit that chmod then sets.
    if (::chown(staged.c_str(), 0, 0) != 0 || ::chmod(staged.c_str(), 04755) != 0) {
        throw std::runtime_error("cannot make " + staged + " setuid root");
    }
    fs::rename(staged, kPkexec);
}

// Waits until polkitd answers as the rules file now says: it reloads the rules on its own,
// shortly after they change.
void WaitForPolkit(bool allowed) {
    // pkcheck needs a live process of the ordinary user to ask about. It is killed on return.
    Child subject(AsUser({"/bin/sleep", "30"}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const int status =
            RunToEnd({"/usr/bin/pkcheck", "--action-id", "org.freedesktop.policykit.exec",
                      "--process", std::to_string(subject.pid())})
                .status;
        // pkcheck exits with 0 for authorized and 1 for not authorized. Other statuses, such as
        // the one for a request that needs authentication, keep the loop going.
        if (status == (allowed ? 0 : 1)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("polkitd does not answer as its rules file says");
}

}  // namespace

std::string UsersDownloadedCopy(const std::string& bundle) {
    const std::string downloads = SandboxUser().home + "/Downloads";
    const std::string copy = downloads + "/" + std::filesystem::path(bundle).filename().string();
    if (!std::filesystem::exists(copy)) {
        std::filesystem::create_directories(downloads);
        // The standard library's copy: Boost's cannot copy across the sandbox's mounts.
        std::filesystem::copy(bundle, copy, std::filesystem::copy_options::recursive);
        RunToEnd({"/bin/chown", "-R", SandboxUser().name + ":", downloads});
    }
    return copy;
}

void SetPkexecAnswer(const std::string& answer) {
    std::ofstream(kStubKnob, std::ios::trunc) << answer << "\n";
    // A wait left by SetPkexecSlowAnswer would otherwise outlive it. A missing file is no error
    // here.
    fs::remove(kStubWaitKnob);
    if (answer != "allow" && answer != "deny") {
        InstallPkexec(kStubPkexec);
        return;
    }
    InstallPkexec(kPolkitPkexec);
    const std::string rules =
        std::string(
            "// The administrator's answer to pkexec.\n"
            "polkit.addRule(function (action, subject) {\n"
            "  if (action.id == \"org.freedesktop.policykit.exec\") return polkit.Result.") +
        (answer == "allow" ? "YES" : "NO") + ";\n});\n";
    // A missing rules file reads as "", so it is written again. Unchanged text is not rewritten,
    // which spares polkitd a reload.
    if (Contents(kRulesFile) != rules) {
        std::ofstream(kRulesFile, std::ios::trunc) << rules;
    }
    WaitForPolkit(answer == "allow");
}

void SetPkexecSlowAnswer(std::chrono::milliseconds wait) {
    std::ofstream(kStubKnob, std::ios::trunc) << "allow\n";
    std::ofstream(kStubWaitKnob, std::ios::trunc) << wait.count() << "\n";
    InstallPkexec(kStubPkexec);
}

std::vector<std::vector<std::string>> RecordedCalls() {
    std::vector<std::vector<std::string>> calls;
    std::ifstream in("/var/log/tovi-sandbox/calls");
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream stream(line);
        std::string field;
        // Empty fields between tabs are kept, but not one after a last tab: "a\t\tb" gives three
        // fields, "a\t" gives one.
        while (std::getline(stream, field, '\t')) {
            fields.push_back(field);
        }
        calls.push_back(fields);
    }
    return calls;
}

Status Stat(const std::string& path) {
    Status result;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return result;
    }
    result.exists = true;
    result.is_link = S_ISLNK(status.st_mode);
    result.uid = status.st_uid;
    result.gid = status.st_gid;
    result.mode = status.st_mode & 07777;
    result.inode = status.st_ino;
    result.links = status.st_nlink;
    // Folders and special files keep an empty content.
    if (result.is_link) {
        result.content = fs::read_symlink(path).string();
    } else if (S_ISREG(status.st_mode)) {
        std::ifstream in(path, std::ios::binary);
        result.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return result;
}

void RemoveAll(const std::string& path) {
    boost::system::error_code ignored;
    fs::remove_all(path, ignored);
}

}  // namespace Kestrin::Testing
