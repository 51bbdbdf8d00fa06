#pragma once

// What tests inside scripts/sandbox share: child processes, the sandbox's ordinary user, the
// pkexec answer (a polkit rules file, or the stub for a dismissed prompt), the stubs' record of
// calls, and reading the trees the programs leave.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Kestrin::Testing {

// One child process with its stdout on a pipe; killed when still running at destruction.
class Child {
  public:
    explicit Child(const std::vector<std::string>& argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line of output, or nothing when the child closed its output or time ran out.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
    // The exit status (128 + signal when killed), or nothing when the child is still running
    // after `timeout`.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    bool Running();
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string pending_;
    std::optional<int> status_;
};

// Runs `argv` to its end; its exit status and its output.
struct Run {
    int status = -1;
    std::string output;
};
Run RunToEnd(const std::vector<std::string>& argv,
             std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The sandbox's ordinary user ("tovi-user").
struct User {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};
const User& SandboxUser();

// `bundle` as the ordinary user downloaded it: a copy of theirs in their Downloads folder, made
// on the first call; its path.
std::string UsersDownloadedCopy(const std::string& bundle);

// `argv` run as the sandbox's ordinary user, with that user's HOME, USER and LOGNAME.
std::vector<std::string> AsUser(std::vector<std::string> argv);

// What the sandbox's pkexec answers from now on. "allow" and "deny": Debian's pkexec, answered by
// polkitd as the administrator's rules file (written here) says, once polkitd has loaded it.
// "dismiss", which polkit cannot be made to answer headless: the sandbox's stub in its place.
void SetPkexecAnswer(const std::string& answer);
// From now on pkexec allows after `wait`, as a person who reads the prompt first: the stub in its
// place, since polkit answers a headless request at once. SetPkexecAnswer ends it.
void SetPkexecSlowAnswer(std::chrono::milliseconds wait);

// Waits until `check` returns an empty list of mismatches; returns the last list.
template <class Check>
std::vector<std::string> Eventually(Check check,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto mismatches = check();
        if (mismatches.empty() || std::chrono::steady_clock::now() > deadline) {
            return mismatches;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Lines recorded by the sandbox's stubs, fields split at tabs.
std::vector<std::vector<std::string>> RecordedCalls();

struct Status {
    bool exists = false;
    bool is_link = false;
    unsigned int uid = 0, gid = 0, mode = 0;  // mode: permission bits with sticky, set-id
    unsigned long inode = 0, links = 0;
    std::string content;  // file bytes or link target
};
// The item itself (links not followed).
Status Stat(const std::string& path);

void RemoveAll(const std::string& path);

}  // namespace Kestrin::Testing
