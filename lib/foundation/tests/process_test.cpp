#include "foundation/process.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;
using namespace Kestrin::Utilities;

namespace {

bool WaitFor(const std::function<bool()>& condition) {
    for (int round = 0; round < 500; ++round) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Set when a forked copy of this test runs its exit handlers: a child whose exec failed must end
// without running any code of ours.
std::string g_exit_marker;
void WriteExitMarker() {
    if (!g_exit_marker.empty() && getpid() != std::stoi(std::getenv("PROCESS_TEST_PID"))) {
        std::ofstream(g_exit_marker) << "child ran exit handlers";
    }
}

// Every child of this process, living or zombie, from each thread's list.
std::set<int> Children() {
    std::set<int> children;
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
    void SetUp() override {
        dir_ = fs::temp_directory_path() / fs::unique_path("process-test-%%%%-%%%%");
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(ProcessTest, ExecutablePathOfPid) {
    EXPECT_EQ(Process::GetExecutablePathFromPid(getpid()),
              fs::canonical("/proc/self/exe").string());
    EXPECT_FALSE(Process::GetExecutablePathFromPid(-1));
    EXPECT_FALSE(Process::GetExecutablePathFromPid(0x7ffffff0));
}

TEST_F(ProcessTest, RunsProgramWithArgumentsInDirectory) {
    // Arguments go to the program as they are: nothing is interpreted by a shell.
    Process::CreateProcess("/usr/bin/touch", dir_.string(), {"made", "two words; $(x)"});
    EXPECT_TRUE(WaitFor([&] { return fs::exists(dir_ / "two words; $(x)"); }));
    EXPECT_TRUE(fs::exists(dir_ / "made"));
}

TEST_F(ProcessTest, FailedStartRunsNoCallerCodeAndLeavesNoZombies) {
    ::setenv("PROCESS_TEST_PID", std::to_string(getpid()).c_str(), 1);
    g_exit_marker = (dir_ / "marker").string();
    std::atexit(WriteExitMarker);

    const auto children_before = Children();
    Process::CreateProcess((dir_ / "missing-program").string(), "", {});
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

}  // namespace
