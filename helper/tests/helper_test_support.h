#pragma once

// Runs the real helper and the signed test clients inside the sandbox, and builds and reads
// the trees they work on.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Kestrin::ClientInstallerHelper::Testing {

// One child process with its stdout on a pipe; killed when still running at destruction.
class Child {
  public:
    explicit Child(const std::vector<std::string>& argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line of output, or nothing when the child closed its output or time ran out.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
    // The exit status, or nothing when the child is still running after `timeout`.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    bool Running();
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string pending_;
    std::optional<int> status_;
};

// Starts the helper and waits until its socket is there.
std::unique_ptr<Child> StartHelper();

// Runs a test client to its end and returns its output lines.
std::vector<std::string> RunClient(const std::string& client, const std::vector<std::string>& args);

extern const std::string kClient;           // signed by the expected team
extern const std::string kOtherTeamClient;  // signed by another team
extern const std::string kUnsignedClient;

struct Item {
    enum class Kind { kFile, kDirectory, kLink };
    Kind kind;
    std::string content;  // file bytes or link target
};

// Creates the items below `root` as the user would (owner 1000:1000, modes 0644 / 0755).
void MakeTree(const std::string& root, const std::map<std::string, Item>& items);

struct Status {
    bool exists = false;
    bool is_link = false;
    unsigned int uid = 0, gid = 0, mode = 0;  // mode: permission bits with sticky, set-id
    unsigned long inode = 0, links = 0;
    std::string content;  // file bytes or link target
};
Status Stat(const std::string& path);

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

// Lines recorded by the sandbox's launchctl and kextload stubs, fields split at tabs.
std::vector<std::vector<std::string>> RecordedCalls();

void RemoveAll(const std::string& path);

}  // namespace Kestrin::ClientInstallerHelper::Testing
