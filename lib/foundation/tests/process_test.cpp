/*
 * Starts real programs and judges them by what they leave behind: files in a temporary folder,
 * exit codes, and the entries Linux keeps under /proc. CreateProcess and StartDetached don't wait
 * for the program to finish, so their effects are polled for with WaitFor before anything is
 * asserted, while RunProcess gives back a status that can be compared directly. The three also
 * differ on failure: CreateProcess is expected to stay silent when a program can't start, the
 * other two to throw std::system_error.
 */
#include "foundation/process.h"
#include "test_support/files.h"
#include "test_support/wait.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;
using namespace Kestrin::Utilities;

namespace {

// The condition is tried every 10 ms for up to 5 s, so a quick program costs little time and a
// slow machine still passes.
bool WaitFor(const std::function<bool()>& condition) {
    return Kestrin::Testing::WaitUntil(condition, std::chrono::seconds(5),
                                       std::chrono::milliseconds(10));
}

// Set when a forked copy of this test runs its exit handlers: a child whose exec failed must end
// without running any code of ours.
std::string g_exit_marker;
void WriteExitMarker() {
    // The handler also runs when the test process itself exits, where the pid equals
    // PROCESS_TEST_PID and nothing is written. A forked copy inherits the variable but has another
    // pid, so just the copy leaves a marker.
    if (!g_exit_marker.empty() && getpid() != std::stoi(std::getenv("PROCESS_TEST_PID"))) {
        std::ofstream(g_exit_marker) << "child ran exit handlers";
    }
}

// Every child of this process, living or zombie, from each thread's list.
std::set<int> Children() {
    std::set<int> children;
    // Linux lists children under the thread that created them, so reading the main thread's list
    // alone would miss those started elsewhere.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream list(task.path() / "children");
        for (int pid; list >> pid;) {
            children.insert(pid);
        }
    }
    return children;
}

class ProcessTest : public ::testing::Test {
  protected:
    Kestrin::Testing::TempDir temp_{"process-test"};
    fs::path dir_{temp_.Path()};
};

TEST_F(ProcessTest, ExecutablePathOfPid) {
    EXPECT_EQ(Process::GetExecutablePathFromPid(getpid()),
              fs::canonical("/proc/self/exe").string());
    EXPECT_FALSE(Process::GetExecutablePathFromPid(-1));
    // Linux keeps pids at or below 4194304, so no process can have this one.
    EXPECT_FALSE(Process::GetExecutablePathFromPid(0x7ffffff0));
}

TEST_F(ProcessTest, RunsProgramWithArgumentsInDirectory) {
    // Arguments go to the program as they are: nothing is interpreted by a shell.
    Process::CreateProcess("/usr/bin/touch", dir_.string(), {"made", "two words; $(x)"});
    // touch makes its files in argument order, so once the second exists the first does too and
    // needs no wait of its own. A shell would have split this name at the semicolon.
    EXPECT_TRUE(WaitFor([&] { return fs::exists(dir_ / "two words; $(x)"); }));
    EXPECT_TRUE(fs::exists(dir_ / "made"));
}

TEST_F(ProcessTest, FailedStartRunsNoCallerCodeAndLeavesNoZombies) {
    ::setenv("PROCESS_TEST_PID", std::to_string(getpid()).c_str(), 1);
    // Set before the first start, so that each forked copy carries the path.
    g_exit_marker = (dir_ / "marker").string();
    std::atexit(WriteExitMarker);

    // Compared as a set before and after, so children that already existed don't count as
    // leftovers.
    const auto children_before = Children();
    Process::CreateProcess((dir_ / "missing-program").string(), "", {});
    // If a failed change of folder were ignored, touch would run in the test's own folder and
    // leave "x" there, which is checked below.
    Process::CreateProcess("/usr/bin/touch", (dir_ / "no-such-dir").string(), {"x"});
    for (int i = 0; i < 20; ++i) {
        Process::CreateProcess("/bin/true", "", {});
    }
    Process::CreateProcess("/usr/bin/touch", "", {(dir_ / "last").string()});
    ASSERT_TRUE(WaitFor([&] { return fs::exists(dir_ / "last"); }));

    EXPECT_FALSE(fs::exists(dir_ / "marker"));
    EXPECT_FALSE(fs::exists(dir_ / "no-such-dir" / "x"));
    EXPECT_FALSE(fs::exists("x"));
    // The programs ran as grandchildren and the children in between were reaped at once.
    EXPECT_EQ(Children(), children_before);
}

std::string ReadAll(const fs::path& path) {
    return Kestrin::Testing::ReadFile(path.string());
}

// The process whose command line is exactly `argv`, joined by NUL; 0 when there is none.
int FindProcess(const std::string& cmdline) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // Entries such as "self" have a cmdline too, but it is the test program's own, so a search
        // for another program reaches stoi with numeric names.
        if (ReadAll(entry.path() / "cmdline") == cmdline) {
            return std::stoi(entry.path().filename().string());
        }
    }
    return 0;
}

std::string ReadLink(const fs::path& path) {
    // With an error code the call returns an empty path instead of throwing when the link can't be
    // read.
    boost::system::error_code error;
    return fs::read_symlink(path, error).string();
}

// A daemon owes its caller nothing: no terminal, no descriptor, no folder, no signal setting.
TEST_F(ProcessTest, DetachedProgramHasItsOwnSessionAndNothingOfTheCaller) {
    // A descriptor opened without O_CLOEXEC survives an exec, and an ignored signal stays ignored
    // across one. Both would therefore reach the program unless StartDetached cleared them.
    const int leaked = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
    ASSERT_GE(leaked, 0);
    ::signal(SIGUSR1, SIG_IGN);
    // The pid makes the command line unique to this run and is still a valid duration: pid 4242
    // gives "31.4242", about 31 seconds, after which sleep ends by itself even if the test stopped
    // early.
    const std::string marker = "31." + std::to_string(getpid());
    Process::StartDetached("/bin/sleep", {marker},
                           std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"});
    ::signal(SIGUSR1, SIG_DFL);
    ::close(leaked);
    int pid = 0;
    // This must be an ASSERT: with pid left at 0, the kill at the end would signal the test's own
    // process group. A match also proves that the exec has happened, since until then the child
    // shows the test's command line.
    ASSERT_TRUE(WaitFor([&] {
        return (pid = FindProcess("/bin/sleep" + std::string(1, '\0') + marker + '\0')) != 0;
    }));
    const fs::path proc = "/proc/" + std::to_string(pid);

    // The group id equals the session id, yet neither is the pid: the program belongs to a group
    // led by the process that opened the session, without being that leader.
    EXPECT_EQ(::getsid(pid), ::getpgid(pid));
    EXPECT_NE(::getsid(pid), ::getsid(0));
    EXPECT_NE(::getsid(pid), pid) << "a session leader could gain a controlling terminal";
    EXPECT_EQ(ReadLink(proc / "cwd"), "/");
    std::vector<std::string> descriptors;
    for (const auto& entry : fs::directory_iterator(proc / "fd")) {
        descriptors.push_back(entry.path().filename().string() + ":" + ReadLink(entry.path()));
    }
    // Directory order is unspecified, so the list is sorted before the exact comparison, which
    // fails on one extra descriptor as well as on a missing one.
    std::sort(descriptors.begin(), descriptors.end());
    EXPECT_EQ(descriptors, (std::vector<std::string>{"0:/dev/null", "1:/dev/null", "2:/dev/null"}));
    // The length is given because of the embedded NULs: 9 + 1 for the first entry and 18 + 1 for
    // the second make 29.
    EXPECT_EQ(ReadAll(proc / "environ"), std::string("ONLY=this\0PATH=/usr/bin:/bin\0", 29));
    EXPECT_NE(ReadAll(proc / "status").find("SigIgn:\t0000000000000000\n"), std::string::npos);
    ::kill(pid, SIGKILL);
}

TEST_F(ProcessTest, DetachedStartInheritsTheEnvironmentUnlessGivenOne) {
    ::setenv("PROCESS_TEST_MARK", "inherited", 1);
    const auto report = dir_ / "report";
    Process::StartDetached("/bin/sh",
                           {"-c", "echo \"$PROCESS_TEST_MARK\" > \"$0\"", report.string()});
    // The shell creates the file before echo fills it, so the wait is for the whole content and
    // not for the file to exist.
    ASSERT_TRUE(WaitFor([&] { return ReadAll(report) == "inherited\n"; })) << ReadAll(report);
}

TEST_F(ProcessTest, StartsThatCannotHappenRaiseTheSystemError) {
    const auto missing = (dir_ / "missing-program").string();
    // A file made by a stream has no execute bit, so it exists but can't be started.
    const auto not_executable = dir_ / "data";
    std::ofstream(not_executable.string()) << "data";
    for (const auto& path : {missing, not_executable.string()}) {
        EXPECT_THROW(Process::StartDetached(path, {}), std::system_error) << path;
        EXPECT_THROW(Process::RunProcess(path, {}), std::system_error) << path;
    }
    try {
        Process::RunProcess(missing, {});
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
}

TEST_F(ProcessTest, RunProcessAnswersTheExitStatusOrTheSignal) {
    EXPECT_EQ(Process::RunProcess("/bin/true", {}), 0);
    // Shells use 126 for a command that can't be executed. Here it is the program's own exit code
    // and must come back as such, not as a failed start.
    EXPECT_EQ(Process::RunProcess("/bin/sh", {"-c", "exit 126"}), 126);
    // $$ is the shell's own pid, so the shell itself dies of signal 9 and the answer is 137.
    EXPECT_EQ(Process::RunProcess("/bin/sh", {"-c", "kill -9 $$"}), 128 + 9);
    // The caller's descriptors stay with the caller.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // The shell looks for the caller's descriptor number among its own open files and exits with 0
    // when it isn't there.
    EXPECT_EQ(
        Process::RunProcess("/bin/sh", {"-c", "test ! -e /proc/$$/fd/" + std::to_string(leaked)}),
        0);
    ::close(leaked);
}

}  // namespace
