// Registering the privileged helper as the Installer does it: in process as root, or as the
// user through pkexec on the signed registration step. The bundle belongs to the user, who may
// put anything into it, also while the step runs as root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include <boost/filesystem.hpp>

#include "foundation/filesystem.h"
#include "helper_install.h"
#include "helper_registration.h"
#include "sandbox_testing/sandbox_test_support.h"

namespace Kestrin::ClientInstaller {
namespace {

namespace fs = boost::filesystem;
using namespace Kestrin::Testing;
using namespace HelperInstall;

const std::string kBundle = "/home/tovi-user/Downloads/Installer.app";
const std::string kEmbedded = kBundle + "/" + kEmbeddedHelperPath;
const std::string kStep = kBundle + "/" + kRegistrationStepPath;
const std::string kSocket = "/var/kviucss";

std::string ReadAll(const std::string& path) {
    return Stat(path).content;
}

std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    boost::system::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; ++it) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Processes running the installed helper (its file may be gone, renamed or replaced by now).
std::vector<pid_t> HelperProcesses() {
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        boost::system::error_code error;
        const auto exe = fs::read_symlink(entry.path() / "exe", error).string();
        if (!error && exe.rfind("/Library/PrivilegedHelperTools/", 0) == 0) {
            pids.push_back(std::stoi(entry.path().filename().string()));
        }
    }
    return pids;
}

// The launchd job the helper carries in its "__launchd_plist" section.
const std::string& ExpectedJob() {
    static const std::string job = ReadAll(TOVI_HELPER_LAUNCHD_PLIST);
    return job;
}

std::vector<std::string> InstalledAndRunning() {
    std::vector<std::string> mismatches;
    const auto helper = Stat(kInstalledHelperPath);
    if (!helper.exists || helper.is_link || helper.uid != 0 || helper.gid != 0 ||
        helper.mode != 0544 || helper.content != ReadAll(TOVI_INSTALL_HELPER)) {
        mismatches.push_back("helper not installed as root's 0544 copy of the InstallHelper");
    }
    const auto job = Stat(kHelperJobPath);
    if (!job.exists || job.uid != 0 || job.mode != 0644 || job.content != ExpectedJob()) {
        mismatches.push_back("job not written from the helper's section: " + job.content);
    }
    if (Entries("/Library/PrivilegedHelperTools") != std::vector<std::string>{"com.tovi.i.h"} ||
        Entries("/Library/LaunchDaemons") != std::vector<std::string>{"com.tovi.i.h.plist"}) {
        mismatches.push_back("more than the two files in place");
    }
    struct stat socket {};
    if (::stat(kSocket.c_str(), &socket) != 0 || !S_ISSOCK(socket.st_mode)) {
        mismatches.push_back("helper not listening");
    }
    if (HelperProcesses().size() != 1) {
        mismatches.push_back("not exactly one helper running");
    }
    return mismatches;
}

std::vector<std::string> NothingInstalled() {
    std::vector<std::string> mismatches;
    if (!Entries("/Library/PrivilegedHelperTools").empty()) {
        mismatches.push_back("something in /Library/PrivilegedHelperTools");
    }
    if (!Entries("/Library/LaunchDaemons").empty()) {
        mismatches.push_back("something in /Library/LaunchDaemons");
    }
    if (!HelperProcesses().empty()) {
        mismatches.push_back("a helper runs");
    }
    return mismatches;
}

// A fresh executable file at `to` with the bytes of `from`.
void Copy(const std::string& from, const std::string& to) {
    fs::create_directories(fs::path(to).parent_path());
    fs::remove(to);
    std::ofstream(to, std::ios::binary) << ReadAll(from);
    fs::permissions(to, fs::perms(0755));
}

// Everything below `path` becomes the user's.
void GiveToUser(const std::string& path) {
    const auto& user = SandboxUser();
    ::lchown(path.c_str(), user.uid, user.gid);
    for (fs::recursive_directory_iterator it(path), end; it != end; ++it) {
        ::lchown(it->path().c_str(), user.uid, user.gid);
    }
}

class HelperRegistrationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Copy(TOVI_INSTALL_HELPER, kEmbedded);
        Copy(TOVI_REGISTER_HELPER, kStep);
        std::ofstream(kBundle + "/Contents/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleExecutable</key><string>Installer</string></dict></plist>\n";
        GiveToUser("/home/tovi-user");
        SetPkexecAnswer("allow");
    }
    void TearDown() override {
        for (pid_t pid : HelperProcesses()) {
            ::kill(pid, SIGKILL);
        }
        Eventually([] {
            return HelperProcesses().empty() ? std::vector<std::string>{}
                                             : std::vector<std::string>{"helper alive"};
        });
        RemoveAll("/Library/PrivilegedHelperTools");
        RemoveAll("/Library/LaunchDaemons");
        RemoveAll(kSocket);
        RemoveAll(kBundle);
        SetPkexecAnswer("allow");
    }

    // The registration as the user would run it; the result's name.
    static std::string RegisterAsUser() {
        // The user's own log, as on a machine where root never wrote one.
        RemoveAll("/tmp/tovi_i.log");
        auto run = RunToEnd(AsUser({TOVI_REGISTRATION_PROBE, kBundle}));
        return run.output.empty() ? "" : run.output.substr(0, run.output.size() - 1);
    }

    // The step run as root, as pkexec would run it; its exit status.
    // As pkexec runs it for this process.
    static int RunStep() {
        return RunToEnd({TOVI_REGISTER_HELPER, kBundle, std::to_string(::getpid())}).status;
    }
};

TEST_F(HelperRegistrationTest, RootInstallsAndStartsTheHelperDetachedInAClearEnvironment) {
    ::setenv("REGISTRATION_TEST_SECRET", "not for the helper", 1);
    EXPECT_EQ(RegisterPrivilegedHelper(kBundle), HelperRegistration::Registered);
    ::unsetenv("REGISTRATION_TEST_SECRET");
    EXPECT_EQ(Eventually(InstalledAndRunning), std::vector<std::string>{});

    const auto pids = HelperProcesses();
    ASSERT_EQ(pids.size(), 1u);
    const std::string proc = "/proc/" + std::to_string(pids[0]);
    // Its only other descriptors: its socket, its log, and the handle on its Installer.
    EXPECT_EQ(fs::read_symlink(proc + "/fd/3").string(), "anon_inode:[pidfd]");
    EXPECT_NE(::getsid(pids[0]), ::getsid(0));
    EXPECT_EQ(ReadAll(proc + "/environ"), std::string("PATH=/usr/bin:/bin:/usr/sbin:/sbin\0", 35));
    EXPECT_EQ(fs::read_symlink(proc + "/fd/0").string(), "/dev/null");
    // Started, not loaded: nothing asked launchctl.
    for (const auto& call : RecordedCalls()) {
        EXPECT_NE(call.front(), "/bin/launchctl");
    }
}

TEST_F(HelperRegistrationTest, UserRegistersThroughPkexecOnTheSignedStep) {
    EXPECT_EQ(RegisterAsUser(), "Registered");
    std::vector<std::string> asked;
    for (const auto& call : RecordedCalls()) {
        if (call.front() == "/usr/bin/pkexec") asked = call;
    }
    ASSERT_EQ(asked.size(), 4u) << "the step, the bundle and the Installer's number";
    EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 3),
              (std::vector<std::string>{"/usr/bin/pkexec", kStep, kBundle}));
    // The probe that registered it has ended: so has the helper, and its files are gone.
    EXPECT_EQ(Eventually(NothingInstalled), std::vector<std::string>{});
}

TEST_F(HelperRegistrationTest, AUserWithoutAdministratorRightsGetsNothing) {
    struct Case {
        std::string answer;  // "" : no pkexec on the machine
    };
    for (const auto& [answer] : {Case{"deny"}, Case{"dismiss"}, Case{""}}) {
        const auto calls = RecordedCalls().size();
        if (answer.empty()) {
            ASSERT_EQ(::rename("/usr/bin/pkexec", "/usr/bin/pkexec.away"), 0);
        } else {
            SetPkexecAnswer(answer);
        }
        EXPECT_EQ(RegisterAsUser(), "AuthorizationFailed") << answer;
        EXPECT_EQ(NothingInstalled(), std::vector<std::string>{}) << answer;
        EXPECT_EQ(RecordedCalls().size(), calls + (answer.empty() ? 0 : 1)) << answer;
    }
    ::rename("/usr/bin/pkexec.away", "/usr/bin/pkexec");
}

TEST_F(HelperRegistrationTest, AStepThatFailsAfterTheGrantIsARegistrationFailure) {
    // The step refuses the helper: the user was authorized, the registration failed.
    Copy(TOVI_UNSIGNED_PROGRAM, kEmbedded);
    EXPECT_EQ(RegisterAsUser(), "RegistrationFailed");
    EXPECT_EQ(NothingInstalled(), std::vector<std::string>{});

    // A step this build did not sign is never offered to the administrator prompt.
    Copy(TOVI_INSTALL_HELPER, kEmbedded);
    Copy(TOVI_UNSIGNED_PROGRAM, kStep);
    const auto calls = RecordedCalls().size();
    EXPECT_EQ(RegisterAsUser(), "RegistrationFailed");
    EXPECT_EQ(RecordedCalls().size(), calls);
    EXPECT_EQ(NothingInstalled(), std::vector<std::string>{});
}

// What the user can put in place of the embedded helper; the step, running as root, installs
// none of it.
TEST_F(HelperRegistrationTest, RootInstallsNothingButTheTeamsHelperFromTheUsersBundle) {
    const std::string elsewhere = "/home/tovi-user/elsewhere";
    Copy(TOVI_INSTALL_HELPER, elsewhere + "/Contents/Library/LaunchServices/com.tovi.i.h");
    struct Case {
        std::string name;
        std::function<void()> plant;
        int status;
    };
    const std::vector<Case> cases = {
        {"unsigned program", [] { Copy(TOVI_UNSIGNED_PROGRAM, kEmbedded); }, kHelperRefused},
        {"other team's program", [] { Copy(TOVI_OTHER_TEAM_PROGRAM, kEmbedded); }, kHelperRefused},
        {"team's program without a launchd job", [] { Copy(TOVI_REGISTER_HELPER, kEmbedded); },
         kHelperRefused},
        {"link to the genuine helper",
         [&] {
             fs::remove(kEmbedded);
             fs::create_symlink(elsewhere + "/Contents/Library/LaunchServices/com.tovi.i.h",
                                kEmbedded);
         },
         kHelperRefused},
        {"link to a folder holding the genuine helper",
         [&] {
             fs::remove_all(kBundle + "/Contents/Library");
             fs::create_symlink(elsewhere + "/Contents/Library", kBundle + "/Contents/Library");
         },
         kHelperRefused},
        {"named pipe",
         [] {
             fs::remove(kEmbedded);
             ::mkfifo(kEmbedded.c_str(), 0644);
         },
         kHelperRefused},
        {"folder",
         [] {
             fs::remove(kEmbedded);
             fs::create_directory(kEmbedded);
         },
         kHelperRefused},
        {"nothing", [] { fs::remove(kEmbedded); }, kHelperRefused},
        {"a destination folder the user may write",
         [] {
             fs::create_directories("/Library/PrivilegedHelperTools");
             ::chown("/Library/PrivilegedHelperTools", SandboxUser().uid, 0);
         },
         kInstallFailed},
    };
    for (const auto& c : cases) {
        SetUp();
        c.plant();
        GiveToUser("/home/tovi-user");
        EXPECT_EQ(RunStep(), c.status) << c.name;
        EXPECT_EQ(NothingInstalled(), std::vector<std::string>{}) << c.name;
        TearDown();
    }
}

TEST_F(HelperRegistrationTest, StepWantsRootAnAbsoluteBundleAndItsInstaller) {
    const std::string me = std::to_string(::getpid());
    EXPECT_EQ(RunToEnd({TOVI_REGISTER_HELPER}).status, kUsage);
    EXPECT_EQ(RunToEnd({TOVI_REGISTER_HELPER, kBundle}).status, kUsage);
    EXPECT_EQ(RunToEnd({TOVI_REGISTER_HELPER, kBundle, "1"}).status, kUsage);
    EXPECT_EQ(RunToEnd({TOVI_REGISTER_HELPER, kBundle, me + "x"}).status, kUsage);
    EXPECT_EQ(RunToEnd({TOVI_REGISTER_HELPER, "home/tovi-user/Downloads/Installer.app", me}).status,
              kUsage);
    EXPECT_EQ(RunToEnd(AsUser({TOVI_REGISTER_HELPER, kBundle, me})).status, kNotRoot);
    EXPECT_EQ(NothingInstalled(), std::vector<std::string>{});
}

// The helper lives no longer than the Installer that registered it. The step names its
// Installer by number, but only the process that started it counts: a number naming another
// process (someone else's Installer, or one that ended while the administrator decided) starts
// nothing, so nobody can tie the root helper to a process that lives on, or to another user's
// run.
TEST_F(HelperRegistrationTest, TheHelperLeavesWithItsInstallerAndServesNoOther) {
    std::ofstream("/var/log/tovi-sandbox/calls", std::ios::trunc).close();
    Child bystander({"/bin/sleep", "60"});
    const std::string step = std::string(TOVI_REGISTER_HELPER) + " " + kBundle;
    EXPECT_EQ(RunToEnd({"/bin/sh", "-c", step + " " + std::to_string(bystander.pid())}).status,
              kInstallerGone);
    EXPECT_EQ(NothingInstalled(), std::vector<std::string>{});

    // Through a wrapper of pkexec, as a shell would: the Installer is the step's grandparent.
    Child installer({"/bin/sh", "-c", "/bin/sh -c '" + step + " $PPID'; exec sleep 60"});
    ASSERT_EQ(Eventually(InstalledAndRunning), std::vector<std::string>{});
    ::kill(installer.pid(), SIGKILL);
    installer.Wait(std::chrono::seconds(5));
    EXPECT_EQ(Eventually(NothingInstalled, std::chrono::seconds(10)), std::vector<std::string>{})
        << "the helper outlived its Installer by 10 s";
    std::vector<std::vector<std::string>> removals;
    for (const auto& call : RecordedCalls()) {
        if (call.front() == "/bin/launchctl") removals.push_back(call);
    }
    EXPECT_EQ(removals, (std::vector<std::vector<std::string>>{
                            {"/bin/launchctl", "remove", "com.tovi.i.h"},
                            {"/bin/launchctl", "remove", "com.tovi.u.h"}}));
}

// An Installer that lives on but never comes to its helper does not keep it.
TEST_F(HelperRegistrationTest, AHelperNobodyComesToLeavesByItself) {
    const std::string step = std::string(TOVI_REGISTER_HELPER) + " " + kBundle;
    Child installer({"/bin/sh", "-c", step + " $$; exec sleep 90"});
    ASSERT_EQ(Eventually(InstalledAndRunning), std::vector<std::string>{});
    EXPECT_EQ(Eventually(NothingInstalled, std::chrono::seconds(45)), std::vector<std::string>{});
    EXPECT_EQ(installer.Wait(std::chrono::seconds(0)), std::nullopt) << "the Installer still runs";
}

// The user swaps the embedded helper while root copies it: whatever root installs is the team's
// helper byte for byte, or nothing.
TEST_F(HelperRegistrationTest, SwapsDuringTheCopyNeverGetAnythingElseInstalled) {
    const std::string decoy = kEmbedded + ".decoy";
    Copy(TOVI_OTHER_TEAM_PROGRAM, decoy);
    const auto genuine = ReadAll(TOVI_INSTALL_HELPER);
    struct Attack {
        std::string name;
        std::function<void()> step;
    };
    const std::vector<Attack> attacks = {
        // The two files trade places, atomically, over and over.
        {"exchange with another team's program",
         [&] {
             ::renameat2(AT_FDCWD, kEmbedded.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE);
         }},
        // The file the step has open changes under it.
        {"bytes flipped in place",
         [&] {
             const int fd = ::open(kEmbedded.c_str(), O_RDWR);
             char byte = 0;
             const off_t middle = static_cast<off_t>(genuine.size() / 2);
             if (::pread(fd, &byte, 1, middle) == 1) {
                 byte = static_cast<char>(byte ^ 0x20);
                 (void)::pwrite(fd, &byte, 1, middle);
             }
             ::close(fd);
         }},
    };
    for (const auto& attack : attacks) {
        std::atomic<bool> stop{false};
        std::thread attacker([&] {
            while (!stop) {
                attack.step();
            }
        });
        int installed = 0;
        for (int round = 0; round < 8; ++round) {
            const int status = RunStep();
            if (status == kRegistered) {
                ++installed;
                EXPECT_TRUE(Stat(kInstalledHelperPath).content == genuine) << attack.name;
            } else {
                EXPECT_EQ(status, kHelperRefused) << attack.name;
                EXPECT_TRUE(!Stat(kInstalledHelperPath).exists ||
                            Stat(kInstalledHelperPath).content == genuine)
                    << attack.name;
            }
            for (pid_t pid : HelperProcesses()) {
                ::kill(pid, SIGKILL);
            }
            EXPECT_LE(Entries("/Library/PrivilegedHelperTools").size(), 1u) << attack.name;
        }
        stop = true;
        attacker.join();
        RecordProperty(attack.name, installed);
        TearDown();
        SetUp();
        Copy(TOVI_OTHER_TEAM_PROGRAM, decoy);
    }
}

}  // namespace
}  // namespace Kestrin::ClientInstaller
