/*
 * Runs the inventory and the user lookups against a real system whose users, applications and
 * processes the tests set up themselves. LocalUsers extends the account files before the first
 * test. The main test installs bundles, starts programs, sends the inventory through a real
 * ServerLogger to a simulated server and checks what arrives there. The order matters throughout:
 * files are in place before programs start, and the logger is shut down only after the expected
 * events have come in or the deadline has passed.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "telemetry/device_facts.h"
#include "telemetry/inventory.h"
#include "telemetry/pii.h"
#include "telemetry/server_logger.h"
#include "telemetry/system_inventory.h"
#include "vendor_sim_testing/vendor_sim_fixture.h"

// POSIX leaves this declaration to the program; the started programs inherit the environment
// through it.
extern char** environ;

namespace Kestrin::Stats {
namespace {

namespace fs = boost::filesystem;
using Testing::VendorSimProcess;

// Local users of this throwaway root, added before anything reads the user list.
// The tests of this program rewrite /etc, /Applications and /tmp/tovi_i.log, so
// it stops at once unless it runs inside scripts/sandbox.
class LocalUsers : public ::testing::Environment {
  public:
    void SetUp() override {
        // The directory serves as the sign of being inside the sandbox. _Exit ends the process on
        // the spot, so no test gets to change the system.
        if (!fs::is_directory("/var/log/tovi-sandbox")) {
            std::cerr << "run through scripts/sandbox, never on the machine itself\n";
            std::_Exit(2);
        }
        // Appended, so existing accounts stay. The second user's group membership is ordinary, and
        // the other two become administrators only through the group file below.
        std::ofstream(passwd_path, std::ios::app)
            << "abcd:x:4242:4242:Ab Cdef,,,:/home/abcd:/bin/bash\n"
            << "plain:x:4244:4244:Plain Person:/home/plain:/bin/bash\n"
            << "crowd:x:4245:4245::/nonexistent:/usr/sbin/nologin\n";
        // An administrator group whose member list is larger than a usual buffer.
        std::string members;
        // Comes to 42890 bytes. "crowd" is added after all of these, so a lookup that stops at a
        // partly read member list misses it.
        for (int i = 0; i < 4000; ++i) {
            members += "member" + std::to_string(i) + ",";
        }
        std::ofstream(group_path, std::ios::app) << "abcd:x:4242:\n"
                                                 << "plain:x:4244:\n"
                                                 << "wheel:x:4243:abcd\n"
                                                 << "crowd:x:4245:\n"
                                                 << "admin:x:4246:" << members << "crowd\n";
    }
    static constexpr const char* passwd_path = "/etc/passwd";
    static constexpr const char* group_path = "/etc/group";
};

// Registered while globals are initialized, before the tests run. The test framework takes
// ownership of the object, so it is not deleted here.
const auto* const kUsers = ::testing::AddGlobalTestEnvironment(new LocalUsers);

TEST(UserFactsTest, AdministratorThroughASecondaryGroup) {
    // 4242 is a member of "wheel" and 4245 of "admin", neither as primary group. 4244 has only its
    // own group and must be refused.
    EXPECT_TRUE(IsUserAdministrator(4242));
    EXPECT_FALSE(IsUserAdministrator(4244));
    EXPECT_TRUE(IsUserAdministrator(4245));
}

TEST(UserFactsTest, IdentifiersOfThisMachinesUsers) {
    const auto identities = Utilities::PII::ReadLocalIdentities();
    bool found = false;
    for (const auto& identity : identities) {
        found = found || (identity.posix_name == "abcd" && identity.full_name == "Ab Cdef");
        EXPECT_NE(identity.posix_name, "daemon");
    }
    EXPECT_TRUE(found);
    // Fills the global list that is examined next. A full name has to appear in several spellings:
    // as it is, with the space escaped by a backslash, joined in upper case, and as its last part
    // in lower case.
    Utilities::PII::GetPersonalIdentifyableInformation();
    const auto& pii = Utilities::PII::pii;
    for (const std::string expected : {"abcd", "Ab Cdef", "Ab\\ Cdef", "ABCDEF", "cdef"}) {
        EXPECT_NE(std::find(pii.begin(), pii.end(), expected), pii.end()) << expected;
    }
}

// Keeps started programs alive for the length of a test. The destructor kills each one and then
// waits for it, so no zombie remains in the process list.
class RunningPrograms {
  public:
    void Start(const std::string& path) {
        // 60 seconds of idling outlast the 30-second deadline of the inventory test. args owns the
        // text that argv points into, and argv needs the closing null.
        std::vector<std::string> args = {path, "60"};
        std::vector<char*> argv = {args[0].data(), args[1].data(), nullptr};
        pid_t pid = 0;
        // A failed assertion leaves only Start, not the calling test, and the process id is then
        // not recorded.
        ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ), 0);
        pids_.push_back(pid);
    }
    ~RunningPrograms() {
        for (const pid_t pid : pids_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

  private:
    std::vector<pid_t> pids_;
};

void AddApp(const fs::path& bundle, const std::string& id, const std::string& program) {
    fs::create_directories(bundle / "Contents/MacOS");
    const std::string name = bundle.stem().string();
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
        << "<key>CFBundleIdentifier</key><string>" << id << "</string>"
        << "<key>CFBundleName</key><string>" << name << "</string>"
        << "<key>CFBundleShortVersionString</key><string>1.0</string>"
        << "<key>CFBundleExecutable</key><string>" << name << "</string></dict></plist>";
    // Throws when the target exists, so a bundle can be added only once at a given place.
    std::filesystem::copy_file(program, (bundle / "Contents/MacOS" / name).string());
}

TEST(InventoryTest, ThisMachinesInventoryInOrder) {
    // Leftovers would change the count of applications and make the copying in AddApp throw.
    fs::remove_all("/Applications");
    AddApp("/Applications/Editor.app", "org.example.editor", TELEMETRY_SIGNED_PROGRAM);
    AddApp("/Applications/Utilities/Monitor.app", "org.example.monitor",
           TELEMETRY_UNSIGNED_PROGRAM);
    fs::create_directory_symlink("/Applications/Editor.app", "/Applications/Alias.app");
    fs::create_directories("/home/abcd/bin");
    // Copied by std::filesystem: boost's copy fails across the sandbox's overlay.
    const auto overwrite = std::filesystem::copy_options::overwrite_existing;
    // Copied before the programs start, because Linux refuses to write to an executable that is
    // running.
    std::filesystem::copy_file(TELEMETRY_SIGNED_PROGRAM, "/home/abcd/bin/agent", overwrite);
    std::filesystem::copy_file(TELEMETRY_UNSIGNED_PROGRAM, "/usr/bin/tovi-idle", overwrite);
    RunningPrograms programs;
    // Started twice to show that one executable is reported once. The program in "/usr/bin" runs
    // too and must not be reported at all.
    programs.Start("/home/abcd/bin/agent");
    programs.Start("/home/abcd/bin/agent");
    programs.Start("/usr/bin/tovi-idle");

    VendorSimProcess sim;
    ServerLogging::ServerLoggerSettings settings;
    settings.event_url = sim.Url("/event", "events.tovi.example");
    settings.threat_event_url = sim.Url("/api/threat/event-fs");
    ClientInstaller::TelemetryContext context{
        std::make_shared<ServerLogging::ServerLogger>(settings), "SUGGESTED", "DEVICE", "SESSION"};

    const InventoryCounts counts = SendInventory(context);
    // Editor and Monitor; the Alias link does not count as a third.
    EXPECT_EQ(counts.applications, 2u);
    EXPECT_EQ(counts.kernel_extensions, SelectKernelExtensions(ReadLoadedKernelModules()).size());
    // Built from the returned counts, since the modules and processes differ from machine to
    // machine.
    const std::size_t total = counts.applications + counts.kernel_extensions + counts.processes;

    // The detached thread sends the same inventory again.
    CheckAppCompatibility(&context);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The second sender cannot be joined, so its progress is read from the server. Shutting down
    // earlier would lose events, because SendMessage ignores messages once a shutdown has begun.
    while (sim.Events().size() < 2 * total && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    context.server_logger->Shutdown();
    const auto events = sim.Events();
    // Must stop the test on a mismatch: with too few events, the range taken below would run past
    // the end.
    ASSERT_EQ(events.size(), 2 * total);

    const std::vector<nlohmann::json> first(events.begin(), events.begin() + total);
    std::vector<std::string> kinds;
    int agents = 0;
    for (const auto& event : first) {
        const std::string name = event.at("event");
        // Notes a name only when it differs from the one before, so two applications followed by
        // three processes give two entries. Mixed-up groups would repeat a name and fail the
        // comparison at the end.
        if (kinds.empty() || kinds.back() != name) {
            kinds.push_back(name);
        }
        const auto& fields = event.at("fields");
        if (name == "Install_App_Installed" && fields.at("bundle_id") == "org.example.editor") {
            EXPECT_EQ(fields.at("team_id"), TELEMETRY_FIXTURE_TEAM);
        }
        if (name == "Install_Process_Running") {
            const std::string path = fields.at("process_path");
            // Searching backwards from position 0 finds the prefix only at the very start, so any
            // result but 0 means the path lies elsewhere.
            EXPECT_NE(path.rfind("/usr/bin", 0), 0u) << path;
            if (path == "/home/<user>/bin/agent") {
                ++agents;
                EXPECT_EQ(fields.at("team_id"), TELEMETRY_FIXTURE_TEAM);
            }
        }
    }
    EXPECT_EQ(agents, 1);
    std::vector<std::string> expected_kinds = {"Install_App_Installed"};
    // A machine without reportable modules sends no such event, so this group is expected only
    // when something was counted.
    if (counts.kernel_extensions > 0) {
        expected_kinds.push_back("Install_Kext_Installed");
    }
    expected_kinds.push_back("Install_Process_Running");
    EXPECT_EQ(kinds, expected_kinds);
}

TEST(InventoryTest, DeviceFactsOfThisMachine) {
    const DeviceFacts facts = GatherDeviceFacts();
    EXPECT_FALSE(facts.is_admin);  // root here belongs to none of the administrator groups
    EXPECT_NE(facts.memory, "0");
}

}  // namespace
}  // namespace Kestrin::Stats
