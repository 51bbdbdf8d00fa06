/*
 * Starts programs as child processes, reads their output line by line, and prepares or inspects
 * the file trees they work on. A child's output comes through a pipe into a buffer that is cut
 * into lines, while its exit status is polled and kept once it is known. Starting the helper and
 * running a client both build on this: the first waits for the socket and hands back the live
 * process, the second drains the output before it collects the status. The file functions work
 * directly on the file system, and the ones that create trees change owners, so they need root
 * rights.
 */
#include "helper_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "messaging/shared_names.h"

namespace Kestrin::ClientInstallerHelper::Testing {

namespace fs = boost::filesystem;

const std::string kClient = TOVI_TEST_CLIENT;
const std::string kOtherTeamClient = TOVI_TEST_CLIENT_OTHER_TEAM;
const std::string kUnsignedClient = TOVI_TEST_CLIENT_UNSIGNED;

// The first argument must be a path, as execv doesn't search PATH. Both pipe ends close on exec,
// but the copy dup2 makes on standard output stays open in the new program. The parent drops its
// own write end, so reading ends when the child's side closes. If exec fails the child leaves with
// status 127.
Child::Child(const std::vector<std::string>& argv) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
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

// Kills a child that still runs and reaps it, so a test that ends early leaves no process or
// zombie behind. Running() comes first because a pid that was already reaped must not be
// signalled.
Child::~Child() {
    if (Running()) {
        ::kill(pid_, SIGKILL);
        Wait(std::chrono::seconds(5));
    }
    ::close(output_);
}

// Returns one line without its newline, or nothing at the deadline or at the end of the output.
// Bytes after the newline stay in pending_ for the next call: if "a\nb\n" arrives in one read, the
// first call gives "a" and the second gives "b" without reading.
std::optional<std::string> Child::ReadLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            auto line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd descriptor{output_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the deadline decides
        // whether to go on.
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

// Polls with WNOHANG every 10 ms, as waitpid itself has no timeout. The status is kept because a
// child can be reaped only once; later calls return the stored value at once.
std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int status = 0;
        auto result = ::waitpid(pid_, &status, WNOHANG);
        if (result == pid_) {
            // A child ended by a signal is reported as shells do it: SIGKILL, number 9, becomes
            // 137.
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

std::unique_ptr<Child> StartHelper() {
    // A socket left by an earlier helper would end the wait below at once, so it is removed before
    // the new helper starts.
    auto socket = Shared::kInstallerToHelperCommandConnectionString;
    ::unlink(socket.c_str());
    auto helper = std::make_unique<Child>(std::vector<std::string>{TOVI_HELPER_PATH});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    struct stat status {};
    while (::stat(socket.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
        // Checking that the process still runs makes an early exit fail at once and not after ten
        // seconds.
        if (std::chrono::steady_clock::now() > deadline || !helper->Running()) {
            throw std::runtime_error("the helper did not start listening");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return helper;
}

std::vector<std::string> RunClient(const std::string& client,
                                   const std::vector<std::string>& args) {
    std::vector<std::string> argv{client};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(argv);
    std::vector<std::string> lines;
    // The output is read to its end before the status is collected; the 60 seconds apply to each
    // line, not to the whole run.
    while (auto line = child.ReadLine(std::chrono::seconds(60))) {
        lines.push_back(*line);
    }
    child.Wait(std::chrono::seconds(10));
    return lines;
}

void MakeTree(const std::string& root, const std::map<std::string, Item>& items) {
    fs::create_directories(root);
    ::chown(root.c_str(), 1000, 1000);
    for (const auto& [relative, item] : items) {
        fs::path path = fs::path(root) / relative;
        // Walks from the item's folder up to just below root and gives each folder on the way to
        // the user. The length test ends the walk: with root "/s" and item "a/b/c" it handles
        // "/s/a/b" and "/s/a", then stops.
        for (auto parent = path.parent_path(); parent.string().size() > root.size();
             parent = parent.parent_path()) {
            if (!fs::exists(parent)) {
                fs::create_directories(parent);
            }
            ::chown(parent.c_str(), 1000, 1000);
        }
        switch (item.kind) {
            case Item::Kind::kFile: {
                // The stream is a temporary, so the file is written and closed before its mode is
                // set.
                std::ofstream(path.string(), std::ios::binary) << item.content;
                ::chmod(path.c_str(), 0644);
                break;
            }
            case Item::Kind::kDirectory:
                fs::create_directories(path);
                ::chmod(path.c_str(), 0755);
                break;
            case Item::Kind::kLink:
                // Throws when something already has this name, so a caller that replaces an item
                // with a link must remove the item first.
                fs::create_symlink(item.content, path);
                break;
        }
        ::lchown(path.c_str(), 1000, 1000);
    }
}

Status Stat(const std::string& path) {
    Status result;
    struct stat status {};
    // lstat describes a link itself and not its target. For a missing path the result is returned
    // as constructed, without exists being set.
    if (::lstat(path.c_str(), &status) != 0) {
        return result;
    }
    result.exists = true;
    result.is_link = S_ISLNK(status.st_mode);
    result.uid = status.st_uid;
    result.gid = status.st_gid;
    // The mask keeps the set-id and sticky bits along with the permissions, so a mode such as
    // 01725 can be compared in full.
    result.mode = status.st_mode & 07777;
    result.inode = status.st_ino;
    result.links = status.st_nlink;
    // The content of a link is its target and that of a regular file its bytes; a folder gets
    // none.
    if (result.is_link) {
        result.content = fs::read_symlink(path).string();
    } else if (S_ISREG(status.st_mode)) {
        std::ifstream in(path, std::ios::binary);
        result.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return result;
}

// Each line of the record is one call with its fields separated by tabs. A missing record file
// gives an empty list.
std::vector<std::vector<std::string>> RecordedCalls() {
    std::vector<std::vector<std::string>> calls;
    std::ifstream in("/var/log/tovi-sandbox/calls");
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream stream(line);
        std::string field;
        while (std::getline(stream, field, '\t')) {
            fields.push_back(field);
        }
        calls.push_back(fields);
    }
    return calls;
}

void RemoveAll(const std::string& path) {
    // Errors are dropped so that a path that doesn't exist is no failure. A link is removed
    // itself, not what it points to.
    boost::system::error_code ignored;
    fs::remove_all(path, ignored);
}

}  // namespace Kestrin::ClientInstallerHelper::Testing
