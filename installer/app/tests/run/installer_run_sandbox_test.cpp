// Whole installations with the real programs, as root inside the sandbox: vendor-sim on the
// product's host names, the signed Installer bundle in the ordinary user's Downloads folder,
// run unattended as that user, registering the real helper through polkit's pkexec.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "definitions/definition_database.h"
#include "foundation/sqlite_db.h"
#include "foundation/zip.h"
#include "sandbox_testing/sandbox_test_support.h"
#include "test_support/files.h"
#include "test_support/wait.h"
#include "test_support/zip_builder.h"
#include "vendor_sim_testing/vendor_sim_fixture.h"

namespace Kestrin::Testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

const std::string kAppSupport = "/Library/Application Support/tovi";
const std::string kHelperTool = "/Library/PrivilegedHelperTools/com.tovi.i.h";

std::string ReadAll(const fs::path& path) {
    return Kestrin::Testing::ReadFile(path);
}

// What the Installer logged: the file, and what its end rotated into "tovi_logs" in the folder
// it ran in (the user's home).
std::string InstallerLog() {
    std::string text;
    const fs::path collection = SandboxUser().home + "/tovi_logs";
    if (fs::exists(collection)) {
        for (const auto& entry : fs::directory_iterator(collection)) text += ReadAll(entry.path());
    }
    if (fs::exists("/tmp/tovi_i.log")) text += ReadAll("/tmp/tovi_i.log");
    return text;
}

// The staging folders in /tmp: one GUID-named folder per run.
std::vector<std::string> StagingFolders() {
    static const std::regex guid(
        "[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-"
        "[0-9A-Fa-f]{12}");
    std::vector<std::string> folders;
    for (const auto& entry : fs::directory_iterator("/tmp")) {
        if (entry.is_directory() && std::regex_match(entry.path().filename().string(), guid)) {
            folders.push_back(entry.path());
        }
    }
    return folders;
}

// Every file the sandbox's processes wrote: the upper layer of the overlay that is its "/".
std::vector<fs::path> WrittenFiles() {
    std::string upper;
    std::istringstream mounts(ReadAll("/proc/self/mountinfo"));
    for (std::string line; std::getline(mounts, line);) {
        const auto fields = line.find(" - overlay ");
        if (line.find(" / / ") == std::string::npos || fields == std::string::npos) continue;
        const auto at = line.find("upperdir=", fields);
        if (at == std::string::npos) continue;
        upper = line.substr(at + 9, line.find_first_of(", ", at) - at - 9);
    }
    std::vector<fs::path> files;
    if (upper.empty()) {
        ADD_FAILURE() << "no overlay at /";
        return files;
    }
    for (const auto& entry : fs::recursive_directory_iterator(upper)) {
        if (!entry.is_symlink() && entry.is_regular_file()) files.push_back(entry.path());
    }
    return files;
}

// The process that runs the installed helper, if any.
bool HelperRunning() {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code error;
        const auto exe = fs::read_symlink(entry.path() / "exe", error);
        if (!error && exe.string().rfind(kHelperTool, 0) == 0) return true;
    }
    return false;
}

struct RunResult {
    int status = -1;
    std::string output;  // standard output and error
};

// Tests of one part share a sandbox: each starts from a machine without the product, with a
// user who has nothing yet, and a pkexec that allows.
void ResetMachine() {
    for (const std::string& path :
         {kAppSupport, std::string("/Library/LaunchDaemons"), std::string("/Library/LaunchAgents"),
          std::string("/Library/Extensions"), std::string("/Library/PrivilegedHelperTools"),
          std::string("/Library/Preferences"), std::string("/Applications/Tovi.app"),
          std::string("/Applications/ToviUninstaller.app"), std::string("/tmp/tovi_i.log"),
          std::string("/Library/Logs/tovi"), std::string("/var/db/tovi"),
          std::string("/etc/tovi")}) {
        fs::remove_all(path);
    }
    for (const auto& entry : fs::directory_iterator(SandboxUser().home)) {
        fs::remove_all(entry.path());
    }
    std::ofstream("/var/log/tovi-sandbox/calls", std::ios::trunc).close();
    for (const char* moved : {"/usr/bin/pkexec.away", "/usr/bin/pkexec.late"}) {
        if (fs::exists(moved)) {
            fs::rename(moved, "/usr/bin/pkexec");
        }
    }
    SetPkexecAnswer("allow");
}

class InstallerRun : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetMachine();
        Start({});
    }

    // What the Installer and the helper logged explains most failures of a whole run.
    void TearDown() override {
        // A thread sanitizer's report from the helper or its registration step, which pkexec
        // starts without the test's environment (in a ThreadSanitizer build only).
        for (const auto& entry : fs::directory_iterator("/var/log")) {
            if (entry.path().filename().string().rfind("tovi-tsan.", 0) == 0) {
                ADD_FAILURE() << entry.path().string() << ":\n" << ReadAll(entry.path());
            }
        }
        if (!HasFailure()) {
            return;
        }
        std::cerr << "The Installer's log:\n" << InstallerLog();
        std::vector<fs::path> logs;
        // The helper's own log, rotated into its collection when the helper ended.
        if (fs::exists("/Library/Logs/tovi")) {
            for (const auto& entry : fs::recursive_directory_iterator("/Library/Logs/tovi")) {
                if (entry.is_regular_file()) logs.push_back(entry.path());
            }
        }
        for (const auto& log : logs) {
            if (fs::exists(log)) {
                std::cerr << log.string() << ":\n" << ReadAll(log);
            }
        }
    }

    void Start(const std::vector<std::string>& rules) {
        sim_.reset();
        VendorSimProcess::Options options;
        options.rules = rules;
        sim_ = std::make_unique<VendorSimProcess>(options);
    }

    // The bundle as the user downloaded it: theirs, in their Downloads folder.
    std::string UserBundle() { return UsersDownloadedCopy(TOVI_INSTALLER_BUNDLE); }

    // The Installer, unattended, as the user runs it from their home folder; in English unless
    // `environment` names another language.
    RunResult RunInstaller(const std::vector<std::string>& environment = {}) {
        std::vector<std::string> argv = {
            "/bin/sh",  "-c",           "cd \"$HOME\" && exec \"$@\" 2>&1",
            "sh",       "/usr/bin/env", "-u",
            "LANGUAGE", "-u",           "LC_ALL",
            "-u",       "LC_MESSAGES",  "LANG=C.UTF-8"};
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.push_back(UserBundle() + "/Contents/MacOS/Installer");
        argv.push_back("--unattended");
        const Kestrin::Testing::Run run = RunToEnd(AsUser(argv), seconds(300));
        return {run.status, run.output};
    }

    void WaitForHelperToLeave() {
        const auto deadline = std::chrono::steady_clock::now() + seconds(40);
        while (HelperRunning() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_FALSE(HelperRunning()) << "the helper outlived the run";
        EXPECT_FALSE(fs::exists(kHelperTool)) << "the helper left its program behind";
        EXPECT_FALSE(fs::exists("/Library/LaunchDaemons/com.tovi.i.h.plist"))
            << "the helper left its job behind";
    }

    // The run's own events, without the inventory's.
    std::vector<json> RunEvents() {
        static const std::set<std::string> inventory = {
            "Install_App_Installed", "Install_Kext_Installed", "Install_Process_Running"};
        std::vector<json> events;
        for (const auto& event : sim_->Events()) {
            if (!inventory.count(event.value("event", ""))) events.push_back(event);
        }
        return events;
    }
    std::vector<std::string> EventNames() {
        std::vector<std::string> names;
        for (const auto& event : RunEvents()) names.push_back(event["event"]);
        return names;
    }
    json Event(const std::string& name) {
        for (const auto& event : RunEvents()) {
            if (event["event"] == name) return event;
        }
        return nullptr;
    }

    // The percentages the terminal showed for one phase, in order.
    static std::vector<int> Percents(const std::string& output, const std::string& phase) {
        std::vector<int> percents;
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(phase + ": ", 0) == 0 && line.back() == '%') {
                percents.push_back(std::stoi(line.substr(phase.size() + 2)));
            }
        }
        return percents;
    }

    std::unique_ptr<VendorSimProcess> sim_;
};

// Where each item of the package lands.
std::string Destination(const std::string& entry) {
    const std::string top = entry.substr(0, entry.find('/'));
    const std::string rest = entry.substr(top.size());
    if (top == "com.tovi.s.plist" || top == "com.tovi.u.plist")
        return "/Library/LaunchDaemons/" + top;
    if (top == "com.tovi.a.plist") return "/Library/LaunchAgents/" + top;
    if (top == "IOKitVKAv.kext") return "/Library/Extensions/" + entry;
    if (top == "scannerlibs") return kAppSupport + "/dylibs" + rest;
    return kAppSupport + "/" + entry;
}

TEST_F(InstallerRun, AFreshRunInstallsEverythingAndASecondFindsItInstalled) {
    const RunResult run = RunInstaller();
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("Tovi is installed."), std::string::npos) << run.output;
    EXPECT_EQ(StagingFolders(), std::vector<std::string>{}) << "the run left its staging";

    // Progress: the downloads rise to 100, the install steps come in fifths.
    std::vector<int> downloads = Percents(run.output, "Downloading protection updates");
    const std::vector<int> package = Percents(run.output, "Downloading Tovi");
    downloads.insert(downloads.end(), package.begin(), package.end());
    EXPECT_TRUE(std::is_sorted(downloads.begin(), downloads.end())) << run.output;
    ASSERT_FALSE(package.empty());
    EXPECT_EQ(package.back(), 100);
    EXPECT_EQ(Percents(run.output, "Installing"), (std::vector<int>{0, 20, 40, 60, 80, 100}));

    // The events, in order, with the package's version.
    std::vector<std::string> expected = {"Install_Init", "Install_Precheck_Success"};
    for (int feed = 0; feed < 5; ++feed) {
        expected.push_back("Install_Definition_Download_Init");
        expected.push_back("Install_Definition_Download_Complete");
    }
    expected.insert(expected.end(), {"Install_Internal_Download_Init",
                                     "Install_Internal_Download_Complete", "Install_Complete"});
    EXPECT_EQ(EventNames(), expected);
    EXPECT_EQ(Event("Install_Internal_Download_Complete")["fields"]["version"], "1.2.3");

    // The installed tree is the package, byte for byte, owned by root; the seals beside the
    // engine's folders are checked, not installed.
    const std::string unpacked = "/var/tmp/package";
    ASSERT_EQ(RunToEnd({TOVI_VENDOR_SIM_PATH, "--write-package", "/var/tmp/package.zip"}).status,
              0);
    Utilities::Zip::UnzipFile("/var/tmp/package.zip", unpacked);
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(unpacked)) {
        if (!entry.is_regular_file() || entry.path().extension() == ".seal") continue;
        const std::string name = fs::relative(entry.path(), unpacked).string();
        const Status installed = Stat(Destination(name));
        ASSERT_TRUE(installed.exists) << name;
        EXPECT_EQ(installed.content, ReadAll(entry.path())) << name;
        EXPECT_EQ(installed.uid, 0u) << name;
        EXPECT_EQ(installed.mode & 02, 0u) << name << " is writable by everyone";
        ++files;
    }
    EXPECT_GT(files, 10u);
    const std::map<std::string, unsigned> modes = {
        {kAppSupport, 01725},
        {kAppSupport + "/tovi_s", 0770},
        {kAppSupport + "/Tovi.app", 0705},
        {kAppSupport + "/Tovi.app/Contents/MacOS/Tovi", 0625},
        {kAppSupport + "/cdd", 0620},
        {kAppSupport + "/st", 0624},
        {kAppSupport + "/dylibs", 0705},
        {"/Library/LaunchDaemons/com.tovi.s.plist", 0400},
        {"/Library/LaunchAgents/com.tovi.a.plist", 0644},
        {"/Library/Extensions/IOKitVKAv.kext/Contents/Info.plist", 0644},
    };
    for (const auto& [path, mode] : modes) {
        EXPECT_EQ(Stat(path).mode, mode) << path;
    }
    EXPECT_EQ(Stat("/Applications/Tovi.app").content, kAppSupport + "/Tovi.app");

    // The five databases arrived with their feeds and tokens.
    const std::map<std::string, std::string> tokens = {{"cdd", "cert-1"},
                                                       {"fdd", "hshp-1"},
                                                       {"wcdd", "cert-wl-1"},
                                                       {"wfdd", "hash-wlp-1"},
                                                       {"ydd", "yar-1"}};
    for (const auto& [name, token] : tokens) {
        Definitions::DefinitionDatabase database({kAppSupport + "/" + name});
        database.Open(SQL::kOpenReadWriteCreate);
        EXPECT_EQ(database.GetLastUpdateToken(), token) << name;
        SQL::SQLiteStatementWrapper rows(database, "SELECT count(*) FROM Definitions");
        ASSERT_TRUE(rows.Execute());
        EXPECT_GT(rows.GetColumn(0).getInt(), 0) << name;
    }

    // The helper removed itself; the device identifier is kept without a line end.
    WaitForHelperToLeave();
    const std::string device_id = ReadAll(SandboxUser().home + "/Library/Preferences/.tovi");
    EXPECT_EQ(device_id.size(), 32u);
    EXPECT_EQ(Event("Install_Init")["fields"]["device_id"], device_id);

    // A second run on this machine: a reinstall that finds the product already there.
    sim_->Stop();
    Start({});
    const RunResult again = RunInstaller();
    EXPECT_EQ(again.status, 2) << again.output;
    EXPECT_NE(again.output.find("Application already installed"), std::string::npos);
    const auto names = EventNames();
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
              (std::vector<std::string>{"Install_Init", "Install_Reinstall", "Install_Fail"}));
    EXPECT_EQ(Event("Install_Reinstall")["fields"]["device_id"], device_id);
    WaitForHelperToLeave();
}

// Every way the package can be refused ends the same: reported, nothing installed, the helper
// asked to leave.
struct DownloadFault {
    const char* name;
    std::vector<std::string> rules;
    int code;
    std::string details;  // "*": any
    std::string message;
    // What the local log and the terminal say beyond the event's message, if anything.
    std::string cause = "";
};

void PrintTo(const DownloadFault& fault, std::ostream* out) {
    *out << fault.name;
}

std::string TraversalPackage() {
    const std::string path = "/var/tmp/traversal.zip";
    std::ofstream(path, std::ios::binary)
        << ZipBuilder::Build({{"tovi_s", "scanner"}, {"../../../../etc/tovi-escaped", "x"}});
    return path;
}

class DownloadFaults : public InstallerRun, public ::testing::WithParamInterface<DownloadFault> {
  protected:
    void SetUp() override { ResetMachine(); }
};

TEST_P(DownloadFaults, EndTheDownloadWithTheirCodeAndInstallNothing) {
    const DownloadFault& fault = GetParam();
    if (std::string(fault.name) == "traversal") {
        VendorSimProcess::Options options;
        options.extraArgs = {"--package", TraversalPackage()};
        sim_ = std::make_unique<VendorSimProcess>(options);
    } else {
        Start(fault.rules);
    }
    const RunResult run = RunInstaller();
    EXPECT_EQ(run.status, 4) << run.output;
    EXPECT_NE(run.output.find("Unable To Download - " + fault.message), std::string::npos)
        << run.output;

    const json failure = Event("Install_Internal_Download_Fail");
    ASSERT_FALSE(failure.is_null());
    EXPECT_EQ(failure["fields"]["fail_reason"], std::to_string(fault.code)) << failure.dump();
    if (fault.details != "*") {
        EXPECT_EQ(failure["fields"]["fail_details"], fault.details) << failure.dump();
    }
    EXPECT_EQ(Event("Install_Fail")["fields"]["reason"], fault.message);
    if (!fault.cause.empty()) {
        EXPECT_NE(InstallerLog().find("Download failure cause: damaged (" + fault.cause),
                  std::string::npos);
        EXPECT_NE(run.output.find("Unable To Download - " + fault.message + "; " + fault.cause),
                  std::string::npos)
            << run.output;
    }

    EXPECT_FALSE(fs::exists(kAppSupport));
    EXPECT_FALSE(fs::exists("/etc/tovi-escaped"));
    WaitForHelperToLeave();
    // The launchctl stub records its call on its own time, after the helper may have ended.
    EXPECT_EQ(Eventually([] {
                  for (const auto& call : RecordedCalls()) {
                      if (call.size() == 3 && call[1] == "remove" && call[2] == "com.tovi.i.h") {
                          return std::vector<std::string>{};
                      }
                  }
                  return std::vector<std::string>{"the helper was not asked to leave"};
              }, seconds(5)),
              std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Package, DownloadFaults,
    ::testing::Values(DownloadFault{"tampered",
                                    {R"({"path":"/api/updates/","tamper":true})"},
                                    5,
                                    "",
                                    "tampered request failure"},
                      DownloadFault{"unsigned",
                                    {R"({"path":"/api/updates/","sign":"none"})"},
                                    6,
                                    "2",
                                    "decrypt request failure error:2"},
                      DownloadFault{"wrong_key",
                                    {R"({"path":"/api/updates/","sign":"staging"})"},
                                    6,
                                    "4",
                                    "decrypt request failure error:4"},
                      DownloadFault{"missing",
                                    {R"({"path":"/downloads/","status":404})"},
                                    3,
                                    "404",
                                    "request status failure error:1 sub:404"},
                      DownloadFault{"upper_digest",
                                    {R"({"path":"/api/updates/","update":"upper"})"},
                                    9,
                                    "*",
                                    "download validation failure"},
                      DownloadFault{"not_zip",
                                    {R"({"path":"/api/updates/","package":"notzip"})"},
                                    2,
                                    "",
                                    "misc failure error: unknown",
                                    "the package could not be unpacked: cannot read the "
                                    "archive's directory (-110)"},
                      DownloadFault{"empty",
                                    {R"({"path":"/api/updates/","package":"empty"})"},
                                    2,
                                    "invalid file size",
                                    "misc failure error:invalid file size"},
                      DownloadFault{
                          "file_scheme",
                          {R"({"path":"/api/updates/","download_url":"file:///etc/shadow"})"},
                          7,
                          "3",
                          "request stream failure error:2 sub:3"},
                      DownloadFault{"traversal",
                                    {},
                                    2,
                                    "",
                                    "misc failure error: unknown",
                                    "the package could not be unpacked: entry "
                                    "\"../../../../etc/tovi-escaped\": the entry would be "
                                    "written outside the destination (-118)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The administrator prompt returns well after the helper it started listens (a loaded machine, a
// slow prompt): the connection's own retry reaches the new helper first. That helper must serve
// the run, not be asked to leave by it: the run then waited 120 s for an acknowledgement that
// never came and installed nothing.
TEST_F(InstallerRun, AHelperReachedBeforeItsRegistrationReturnsServesTheRun) {
    // Longer than the connection's longest pause between two attempts.
    fs::rename("/usr/bin/pkexec", "/usr/bin/pkexec.late");
    std::ofstream("/usr/bin/pkexec")
        << "#!/bin/sh\n/usr/bin/pkexec.late \"$@\"\nstatus=$?\nsleep 6\nexit $status\n";
    fs::permissions("/usr/bin/pkexec", fs::perms(0755));

    const RunResult run = RunInstaller();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(Stat(kAppSupport + "/tovi_s").exists) << "the scanner is missing";
    WaitForHelperToLeave();
    std::string helper_log;
    for (const auto& entry : fs::recursive_directory_iterator("/Library/Logs/tovi")) {
        if (entry.is_regular_file()) helper_log += ReadAll(entry.path());
    }
    // The helper served the installation and was asked to leave once, at its end.
    const auto files = helper_log.find("Install request 31 on session");
    const auto leave = helper_log.find("Install request 34 on session");
    EXPECT_NE(files, std::string::npos) << helper_log;
    EXPECT_TRUE(leave != std::string::npos && leave > files) << helper_log;
}

// What the user is told when the network fails: each cause in its own plain words, with the
// technical line and where the log is, and nothing of the package left behind.
struct NetworkFault {
    const char* name;
    std::vector<std::string> rules;
    std::string text;
};

void PrintTo(const NetworkFault& fault, std::ostream* out) {
    *out << fault.name;
}

class NetworkFaults : public InstallerRun, public ::testing::WithParamInterface<NetworkFault> {};

TEST_P(NetworkFaults, AreToldInTheirOwnWords) {
    const NetworkFault& fault = GetParam();
    // A name that leads to the vendor's server, whose certificate does not carry it.
    std::ofstream("/etc/hosts", std::ios::app) << "127.0.0.1 not-in-the-certificate.test\n";
    Start(fault.rules);
    const RunResult run = RunInstaller();
    EXPECT_EQ(run.status, 4) << run.output;
    EXPECT_NE(run.output.find("Installer: " + fault.text), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("(details: Unable To Download - "), std::string::npos) << run.output;
    EXPECT_NE(
        run.output.find(
            "; log: /tmp/tovi_i.log, kept in /home/tovi-user/tovi_logs once the installer ends)"),
        std::string::npos)
        << run.output;
    const auto events = EventNames();
    ASSERT_FALSE(events.empty()) << run.output;
    EXPECT_EQ(events.back(), "Install_Fail");
    WaitForHelperToLeave();
}

INSTANTIATE_TEST_SUITE_P(
    Network, NetworkFaults,
    ::testing::Values(
        NetworkFault{
            "unresolved",
            {R"({"path":"/api/updates/","download_url":"https://no-such-host.invalid/p.zip"})"},
            "There is no connection to the internet, or the server\u2019s name cannot be found."},
        NetworkFault{"refused",
                     {R"({"path":"/api/updates/","download_url":"https://127.0.0.1:1/p.zip"})"},
                     "The download server could not be reached."},
        NetworkFault{"not_found",
                     {R"({"path":"/downloads/","status":404})"},
                     "The download server refused the request (error 404)."},
        NetworkFault{"server_error",
                     {R"({"path":"/downloads/","status":500})"},
                     "The download server has a problem (error 500)."},
        NetworkFault{"tls",
                     {R"({"path":"/api/updates/",)"
                      R"("download_url":"https://not-in-the-certificate.test/downloads/p.zip"})"},
                     "A secure connection to the download server could not be made."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallerRun, AFullDiskIsToldAndLeavesNoPartialPackage) {
    // A package larger than the small disk that holds "/tmp", where the staging folder is.
    std::string big(6 << 20, '\0');
    uint32_t state = 12345;
    for (char& byte : big) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    const std::string package = "/var/tmp/big.zip";
    std::ofstream(package, std::ios::binary) << ZipBuilder::Build({{"tovi_s", big}});
    VendorSimProcess::Options options;
    options.extraArgs = {"--package", package};
    sim_.reset();
    sim_ = std::make_unique<VendorSimProcess>(options);
    UserBundle();
    // The checkout may lie under "/tmp" (the sanitizers read their suppressions from it): its top
    // folder stays visible on the small disk, through a second view of the real "/tmp".
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const std::vector<fs::path> parts(self.begin(), self.end());
    const bool checkout_in_tmp = parts.size() > 3 && parts[1] == "tmp";
    const fs::path checkout = checkout_in_tmp ? fs::path("/tmp") / parts[2] : fs::path();
    const std::string real_tmp = "/var/tmp/real-tmp";
    if (checkout_in_tmp) {
        fs::create_directories(real_tmp);
        ASSERT_EQ(RunToEnd({"/bin/mount", "--rbind", "/tmp", real_tmp}).status, 0);
        ASSERT_EQ(RunToEnd({"/bin/mount", "--make-rprivate", real_tmp}).status, 0);
    }
    ASSERT_EQ(
        RunToEnd({"/bin/mount", "-t", "tmpfs", "-o", "size=3m,mode=1777", "tmpfs", "/tmp"}).status,
        0);
    if (checkout_in_tmp) {
        fs::create_directory(checkout);
        ASSERT_EQ(RunToEnd({"/bin/mount", "--rbind", real_tmp + "/" + parts[2].string(),
                            checkout.string()})
                      .status,
                  0);
    }
    const RunResult run = RunInstaller();
    std::vector<std::string> left;
    for (auto entry = fs::recursive_directory_iterator("/tmp");
         entry != fs::recursive_directory_iterator(); ++entry) {
        if (entry->path() == checkout) {
            entry.disable_recursion_pending();
        } else if (entry->is_regular_file() && entry->file_size() > (1 << 20)) {
            left.push_back(entry->path());
        }
    }
    if (checkout_in_tmp) RunToEnd({"/bin/umount", "-l", checkout.string()});
    RunToEnd({"/bin/umount", "-l", "/tmp"});
    if (checkout_in_tmp) RunToEnd({"/bin/umount", "-l", real_tmp});
    EXPECT_EQ(run.status, 4) << run.output;
    EXPECT_NE(run.output.find("Installer: There is not enough free disk space."), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("No space left on device"), std::string::npos) << run.output;
    EXPECT_TRUE(left.empty()) << left.front();
    WaitForHelperToLeave();
}

TEST_F(InstallerRun, AServerThatStopsAnsweringIsShownAndTheRunGoesOnWhenItReturns) {
    Start({R"({"path":"/downloads/","hold_ms":17500,"count":1})"});
    const RunResult run = RunInstaller();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(
        run.output.find("The server has not answered for 15 seconds; still waiting. Press Ctrl+C "
                        "to stop."),
        std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("The server is sending again."), std::string::npos) << run.output;
    WaitForHelperToLeave();
}

// Every request goes through the proxy the environment or the desktop names, with the user's
// direct route to the vendor's port closed: only the proxy (another user) can reach it.
class ProxyRun : public InstallerRun {
  protected:
    void SetUp() override {
        InstallerRun::SetUp();
        ASSERT_EQ(RunToEnd({"/usr/sbin/iptables", "-A", "OUTPUT", "-p", "tcp", "-d", "127.0.0.1",
                            "--dport", "443", "-m", "owner", "--uid-owner", SandboxUser().name,
                            "-j", "REJECT", "--reject-with", "tcp-reset"})
                      .status,
                  0);
    }
    void TearDown() override {
        proxy_.reset();
        RunToEnd({"/usr/sbin/iptables", "-F", "OUTPUT"});
        InstallerRun::TearDown();
    }

    // tinyproxy on 127.0.0.1:8888, running as "nobody", logging each connection it makes.
    void StartProxy(bool credentials = false) {
        fs::create_directories("/var/tmp/proxy");
        std::ofstream("/var/tmp/proxy/log", std::ios::trunc).close();
        fs::permissions("/var/tmp/proxy/log", fs::perms::all);
        std::ofstream config("/var/tmp/proxy/conf", std::ios::trunc);
        config << "User nobody\nGroup nogroup\nPort 8888\nListen 127.0.0.1\nTimeout 120\n"
                  "LogFile \"/var/tmp/proxy/log\"\nLogLevel Connect\nMaxClients 50\n"
                  "ConnectPort 443\n"
               << (credentials ? "BasicAuth tovi secret\n" : "");
        config.close();
        proxy_ = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", "/var/tmp/proxy/conf"});
        // Listening once it takes a connection.
        ASSERT_TRUE(WaitUntil(
            [] {
                return RunToEnd({"/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/8888"}, seconds(5))
                           .status == 0;
            },
            seconds(10)));
    }
    // The hosts the proxy opened tunnels to.
    std::set<std::string> ProxiedHosts() {
        std::set<std::string> hosts;
        static const std::regex connect("CONNECT ([^: ]+):443");
        std::istringstream lines(ReadAll("/var/tmp/proxy/log"));
        for (std::string line; std::getline(lines, line);) {
            std::smatch match;
            if (std::regex_search(line, match, connect)) hosts.insert(match[1]);
        }
        return hosts;
    }

    std::unique_ptr<Child> proxy_;
};

TEST_F(ProxyRun, TheEnvironmentsProxyCarriesEveryRequestAndNoProxyIsHonoured) {
    StartProxy();
    const RunResult run = RunInstaller({"https_proxy=http://127.0.0.1:8888"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(ProxiedHosts(), (std::set<std::string>{"api.tovi.example", "events.tovi.example"}));
    EXPECT_FALSE(Event("Install_Complete").is_null()) << "events reached the collector";
    WaitForHelperToLeave();

    // The event collector, exempted by no_proxy, is reached directly at an address of its own
    // that the closed route does not cover.
    ResetMachine();
    // The first line that names a host decides.
    const std::string hosts = ReadAll("/etc/hosts");
    std::ofstream("/etc/hosts", std::ios::trunc) << "127.0.0.2 events.tovi.example\n" << hosts;
    VendorSimProcess::Options options;
    options.extraArgs = {"--listen", "0.0.0.0"};
    sim_.reset();
    sim_ = std::make_unique<VendorSimProcess>(options);
    StartProxy();
    const RunResult exempted = RunInstaller(
        {"https_proxy=http://127.0.0.1:8888", "no_proxy=localhost,.events.tovi.example"});
    EXPECT_EQ(exempted.status, 0) << exempted.output;
    EXPECT_EQ(ProxiedHosts(), std::set<std::string>{"api.tovi.example"});
    EXPECT_FALSE(Event("Install_Complete").is_null());
    WaitForHelperToLeave();
    std::ofstream("/etc/hosts", std::ios::trunc) << hosts;
}

// GNOME's proxy setting, in the user's own settings on a session bus of the test's own.
TEST_F(ProxyRun, TheDesktopsProxySettingCarriesEveryRequest) {
    StartProxy();
    Child bus(AsUser({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address"}));
    const auto address = bus.ReadLine(std::chrono::seconds(10));
    ASSERT_TRUE(address.has_value());
    const std::vector<std::string> session = {"DBUS_SESSION_BUS_ADDRESS=" + *address,
                                              "XDG_CURRENT_DESKTOP=GNOME",
                                              "GSETTINGS_BACKEND=dconf"};
    // gsettings as the user, on the test's session bus.
    const auto gsettings = [&](const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {"/usr/bin/env"};
        argv.insert(argv.end(), session.begin(), session.end());
        argv.push_back("/usr/bin/gsettings");
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return RunToEnd(AsUser(argv));
    };
    for (const std::vector<std::string>& setting :
         {std::vector<std::string>{"org.gnome.system.proxy", "mode", "manual"},
          std::vector<std::string>{"org.gnome.system.proxy.https", "host", "127.0.0.1"},
          std::vector<std::string>{"org.gnome.system.proxy.https", "port", "8888"}}) {
        std::vector<std::string> arguments = {"set"};
        arguments.insert(arguments.end(), setting.begin(), setting.end());
        const auto set = gsettings(arguments);
        ASSERT_EQ(set.status, 0) << set.output;
    }
    // The settings service stores what it is given on its own time, and the Installer reads what
    // is stored: a new process must read the last setting before the run starts.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return gsettings({"get", "org.gnome.system.proxy.https", "port"}).output == "8888\n";
        },
        seconds(10)));
    const RunResult run = RunInstaller(session);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(ProxiedHosts(), (std::set<std::string>{"api.tovi.example", "events.tovi.example"}));
    WaitForHelperToLeave();
}

TEST_F(ProxyRun, AProxyThatAsksForCredentialsOrIsNotThereIsToldSo) {
    StartProxy(true);
    const RunResult run = RunInstaller({"https_proxy=http://127.0.0.1:8888"});
    EXPECT_EQ(run.status, 4) << run.output;
    EXPECT_NE(run.output.find("Installer: The proxy server asks for a user name and password, "
                              "and none are set for it."),
              std::string::npos)
        << run.output;
    EXPECT_EQ(StagingFolders(), std::vector<std::string>{}) << "a failed run left its staging";
    WaitForHelperToLeave();

    ResetMachine();
    Start({});
    const RunResult missing = RunInstaller({"https_proxy=http://127.0.0.1:9"});
    EXPECT_EQ(missing.status, 4) << missing.output;
    EXPECT_NE(missing.output.find("Installer: The proxy server set for this computer cannot be "
                                  "reached."),
              std::string::npos)
        << missing.output;
    WaitForHelperToLeave();
}

// Credentials the proxy refuses are told as refused, and the password in the proxy's address
// reaches no file, terminal or page: the log, the terminal's error line and its technical line
// name the proxy without it.
TEST_F(ProxyRun, AProxysPasswordIsWrittenNowhere) {
    StartProxy(true);
    const std::string password = "Wr0ngPassw0rd";
    const RunResult run = RunInstaller({"https_proxy=http://tovi:" + password + "@127.0.0.1:8888"});
    EXPECT_EQ(run.status, 4) << run.output;
    EXPECT_NE(run.output.find("Installer: The proxy server did not accept the user name and "
                              "password set for it."),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("through the proxy http://127.0.0.1:8888"), std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find(password), std::string::npos) << run.output;
    EXPECT_NE(InstallerLog().find("Download failure cause: proxyrefused"), std::string::npos);
    const auto files = WrittenFiles();
    EXPECT_FALSE(files.empty());
    for (const auto& file : files) {
        EXPECT_EQ(ReadAll(file).find(password), std::string::npos) << file;
    }
    WaitForHelperToLeave();
}

// A second process of the user rewrites what the Installer unpacked into its staging folder,
// after the package's digest was checked and before the helper copies it: the kernel
// extension's binary and the engine's scanner library. Root installs none of it, loads no
// extension, and the run ends as refused.
TEST_F(InstallerRun, CodeTheUserRewritesAfterTheDownloadIsRefused) {
    const std::string attack =
        "while :; do for f in /tmp/*/IOKitVKAv.kext/Contents/MacOS/IOKitVKAv "
        "/tmp/*/scannerlibs/libvkscan.so; do "
        "[ -f \"$f\" ] && [ \"$(head -c 5 \"$f\")\" != EVIL! ] && "
        "printf 'EVIL! the user wrote this' > \"$f\"; done; sleep 0.002; done";
    Child attacker(AsUser({"/bin/sh", "-c", attack}));

    const RunResult run = RunInstaller();
    EXPECT_EQ(run.status, 8) << run.output;
    EXPECT_NE(run.output.find("The installation was refused: the helper did not install "),
              std::string::npos)
        << run.output;
    EXPECT_EQ(Event("Install_Fail")["fields"]["reason"].get<std::string>().rfind("Refused ", 0),
              0u);

    EXPECT_FALSE(fs::exists(kAppSupport + "/dylibs")) << "the user's library was installed";
    EXPECT_FALSE(fs::exists("/Library/Extensions/IOKitVKAv.kext"))
        << "the user's kext was installed";
    for (const auto& call : RecordedCalls()) {
        EXPECT_TRUE(std::none_of(call.begin(), call.end(), [](const std::string& field) {
            return field.find("kextload") != std::string::npos;
        })) << "an extension was loaded";
    }
    WaitForHelperToLeave();
    std::string helper_log;
    for (const auto& entry : fs::recursive_directory_iterator("/Library/Logs/tovi")) {
        if (entry.is_regular_file()) helper_log += ReadAll(entry.path());
    }
    EXPECT_NE(helper_log.find(" refused: "), std::string::npos) << helper_log;
}

// The development product's sealed items sealed again as the older release "0.0.9 tovi-0.0.9",
// in a folder of the user's, as a user who kept an old download of the vendor's would have them.
const std::vector<std::string> kSealedItems = {"Tovi.app", "ToviUninstaller.app",
                                               "IOKitVKAv.kext", "vkd", "scannerlibs"};
const std::string kOlderRelease = "0.0.9 tovi-0.0.9";

std::string OlderProduct() {
    const std::string older = "/tmp/older";
    fs::remove_all(older);
    fs::create_directories(older);
    std::vector<std::string> seal = {TOVI_CODESIGN_TOOL, "seal", "--cert", TOVI_TEST_TEAM_CERT,
                                     "--key", TOVI_TEST_TEAM_KEY, "--release", "0.0.9"};
    for (const auto& item : kSealedItems) {
        fs::copy(fs::path(TOVI_VENDOR_SIM_PRODUCT) / item, older + "/" + item,
                 fs::copy_options::recursive);
        seal.push_back(older + "/" + item);
    }
    const auto sealed = RunToEnd(seal);
    EXPECT_EQ(sealed.status, 0) << sealed.output;
    RunToEnd({"/bin/chown", "-R", SandboxUser().name + ":", older});
    ::chmod(older.c_str(), 0755);
    return older;
}

// A second process of the user swaps every sealed item the Installer unpacked for the team's
// own seal of an older release, after the package's digest was checked: the helper, whose
// minimum is the build's release, installs none of it and the terminal says why; unless the
// machine's administrator allowed an older release in root's setting file.
TEST_F(InstallerRun, AnOlderReleaseTheUserSwapsInIsRefusedUnlessTheAdministratorAllowsIt) {
    const auto older = OlderProduct();
    // Once the package is unpacked (its last entry is "vkd.seal"), each sealed item is swapped
    // for the older one in two renames, so that none is missing for longer than a moment.
    std::string items;
    for (const auto& item : kSealedItems) items += " " + item;
    const std::string swap =
        "while :; do for s in /tmp/*/vkd.seal; do d=${s%/vkd.seal}; "
        "[ \"$d\" = " + older + " ] && continue; grep -q '^release " + kOlderRelease +
        "$' $s && continue; all=1; for i in" + items + "; do [ -d $d/$i ] || all=; done; "
        "[ -n \"$all\" ] || continue; for i in" + items + "; do cp -a " + older +
        "/$i $d/.old-$i; [ -f " + older + "/$i.seal ] && cp -a " + older +
        "/$i.seal $d/.old-$i.seal; done; for i in" + items + "; do mv $d/$i $d/.gone-$i; "
        "mv $d/.old-$i $d/$i; [ -f $d/.old-$i.seal ] && mv -f $d/.old-$i.seal $d/$i.seal; "
        "done; rm -rf $d/.gone-*; done; sleep 0.005; done";

    {
        Child attacker(AsUser({"/bin/sh", "-c", swap}));
        const RunResult run = RunInstaller();
        EXPECT_EQ(run.status, 8) << run.output;
        EXPECT_NE(run.output.find("The installation was refused: the helper did not install "),
                  std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find("release " + kOlderRelease + " is older than " +
                                  std::string(TOVI_RELEASE_VERSION)),
                  std::string::npos)
            << run.output;
        for (const auto& item : {"Tovi.app", "ToviUninstaller.app", "vkd", "dylibs"}) {
            EXPECT_FALSE(fs::exists(kAppSupport + "/" + item)) << item << " was installed";
        }
        EXPECT_FALSE(fs::exists("/Library/Extensions/IOKitVKAv.kext"));
        for (const auto& call : RecordedCalls()) {
            EXPECT_TRUE(std::none_of(call.begin(), call.end(), [](const std::string& field) {
                return field.find("kextload") != std::string::npos;
            })) << "an extension was loaded";
        }
        WaitForHelperToLeave();
    }

    ResetMachine();
    fs::create_directories("/etc/tovi");
    std::ofstream("/etc/tovi/installer.conf") << "allow_downgrade=true\n";
    ::chmod("/etc/tovi/installer.conf", 0644);
    Child attacker(AsUser({"/bin/sh", "-c", swap}));
    const RunResult run = RunInstaller();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(ReadAll(kAppSupport + "/Tovi.app/Contents/Seal").find("\nrelease " + kOlderRelease + "\n"),
              std::string::npos);
    EXPECT_EQ(ReadAll("/var/db/tovi/release"), "release " + kOlderRelease + "\n");
    WaitForHelperToLeave();
}

// A kernel extension of an older release, left behind when the rest of the product was
// removed, is unloaded, replaced by the run's and loaded.
TEST_F(InstallerRun, AKextOfAnOlderReleaseLeftInstalledIsReplacedAndLoaded) {
    const auto older = OlderProduct();
    fs::create_directories("/Library/Extensions");
    fs::copy(older + "/IOKitVKAv.kext", "/Library/Extensions/IOKitVKAv.kext",
             fs::copy_options::recursive);
    RunToEnd({"/bin/chown", "-R", "root:", "/Library/Extensions"});
    fs::create_directories("/var/db/tovi");
    std::ofstream("/var/db/tovi/release") << "release " << kOlderRelease << "\n";

    const RunResult run = RunInstaller();
    EXPECT_EQ(run.status, 0) << run.output;
    const auto seal = ReadAll("/Library/Extensions/IOKitVKAv.kext/Contents/Seal");
    EXPECT_NE(seal.find("\nrelease " + std::string(TOVI_RELEASE_VERSION) + " "), std::string::npos)
        << seal;
    std::vector<std::string> kext_calls;
    for (const auto& call : RecordedCalls()) {
        if (call.front().find("/sbin/kext") == 0) kext_calls.push_back(call.front());
    }
    EXPECT_EQ(kext_calls, (std::vector<std::string>{"/sbin/kextunload", "/sbin/kextload"}));
    WaitForHelperToLeave();
}

// What a machine that has the product already gets from a run, by the installed release (laid
// down as root: the development product sealed as that release, with the helper's record).
struct Installed {
    const char* name;
    std::string version;  // the release recorded and sealed; "" for the build's own
    bool item_missing;    // tovi_u removed
    bool downgrade_allowed;
    int status;           // 0 installs the build's release over it; 2 "already installed"
};

void PrintTo(const Installed& row, std::ostream* out) {
    *out << row.name;
}

class AnInstalledProduct : public InstallerRun, public ::testing::WithParamInterface<Installed> {};

// The development product's items where a run puts them, as the release `version`.
void LayDownProduct(const std::string& version) {
    const std::string staged = "/var/tmp/installed";
    fs::remove_all(staged);
    fs::copy(TOVI_VENDOR_SIM_PRODUCT, staged, fs::copy_options::recursive);
    if (version != TOVI_RELEASE_VERSION) {
        std::vector<std::string> seal = {TOVI_CODESIGN_TOOL, "seal", "--cert", TOVI_TEST_TEAM_CERT,
                                         "--key", TOVI_TEST_TEAM_KEY, "--release", version};
        for (const char* item : {"Tovi.app", "ToviUninstaller.app", "IOKitVKAv.kext"}) {
            seal.push_back(staged + "/" + item);
        }
        const auto sealed = RunToEnd(seal);
        ASSERT_EQ(sealed.status, 0) << sealed.output;
    }
    fs::create_directories(kAppSupport);
    ::chmod(kAppSupport.c_str(), 01725);
    for (const char* item : {"tovi_s", "tovi_u", "Tovi.app", "ToviUninstaller.app"}) {
        fs::copy(staged + "/" + item, kAppSupport + "/" + item, fs::copy_options::recursive);
    }
    fs::create_directories("/Library/LaunchDaemons");
    for (const char* job : {"com.tovi.s.plist", "com.tovi.u.plist"}) {
        fs::copy(staged + "/" + job, std::string("/Library/LaunchDaemons/") + job);
    }
    fs::create_directories("/Library/Extensions/IOKitVKAv.kext");
    fs::copy(staged + "/IOKitVKAv.kext", "/Library/Extensions/IOKitVKAv.kext",
             fs::copy_options::recursive);
    fs::create_directories("/var/db/tovi");
    std::ofstream("/var/db/tovi/release") << "release " << version << " tovi-" << version << "\n";
}

TEST_P(AnInstalledProduct, IsInstalledOverOnlyWhenTheRunBringsSomethingItLacks) {
    const Installed& row = GetParam();
    const std::string version = row.version.empty() ? TOVI_RELEASE_VERSION : row.version;
    LayDownProduct(version);
    if (row.item_missing) fs::remove(kAppSupport + "/tovi_u");
    if (row.downgrade_allowed) {
        fs::create_directories("/etc/tovi");
        std::ofstream("/etc/tovi/installer.conf") << "allow_downgrade=true\n";
        ::chmod("/etc/tovi/installer.conf", 0644);
    }

    const RunResult run = RunInstaller();
    EXPECT_EQ(run.status, row.status) << run.output;
    const auto status = json::parse(
        RunToEnd(AsUser({UserBundle() + "/Contents/MacOS/Installer", "--status", "--json"})).output);
    if (row.status == 0) {
        EXPECT_FALSE(Event("Install_Precheck_Success").is_null());
        EXPECT_EQ(status["installed"], true) << status.dump();
        EXPECT_EQ(status["release"]["version"], std::string(TOVI_RELEASE_VERSION)) << status.dump();
        EXPECT_NE(ReadAll(kAppSupport + "/Tovi.app/Contents/Seal")
                      .find("\nrelease " + std::string(TOVI_RELEASE_VERSION) + " "),
                  std::string::npos);
        // The jobs of the release it replaced stop before the new ones start.
        std::vector<std::string> jobs;
        for (const auto& call : RecordedCalls()) {
            if (call.front() == "/bin/launchctl" && call.size() == 3 &&
                call[2] == "/Library/LaunchDaemons/com.tovi.s.plist") {
                jobs.push_back(call[1]);
            }
        }
        EXPECT_EQ(jobs, (std::vector<std::string>{"unload", "load"}));
    } else {
        EXPECT_NE(run.output.find("Application already installed"), std::string::npos)
            << run.output;
        EXPECT_TRUE(Event("Install_Precheck_Success").is_null());
        EXPECT_EQ(status["release"]["version"], version) << "the installed release was changed";
        EXPECT_EQ(status["installed"], !row.item_missing) << status.dump();
    }
    WaitForHelperToLeave();
}

INSTANTIATE_TEST_SUITE_P(
    ByRelease, AnInstalledProduct,
    ::testing::Values(Installed{"Older", "0.0.9", false, false, 0},
                      Installed{"SameWhole", "", false, false, 2},
                      Installed{"SameWithAnItemMissing", "", true, false, 0},
                      Installed{"Newer", "9.9.9", false, false, 2},
                      Installed{"NewerWithDowngradeAllowed", "9.9.9", false, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InstallerRun, AFailingFeedIsReportedAndTheRunStillCompletes) {
    Start({R"({"path":"/api/sig/cert/","status":500})",
           R"({"path":"/api/sig/yar/","bad_rule":true})"});
    const RunResult run = RunInstaller();
    EXPECT_EQ(run.status, 0) << run.output;
    std::map<std::string, json> failures;
    for (const auto& event : RunEvents()) {
        if (event["event"] == "Install_Definition_Download_Fail") {
            failures[event["fields"]["type"]] = event["fields"];
        }
    }
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures["bcert"]["fail_reason"], "4");
    EXPECT_EQ(failures["bcert"]["fail_details"], "1");
    EXPECT_EQ(failures["yara"]["fail_reason"], "9");
    EXPECT_NE(failures["yara"]["fail_details"].get<std::string>().find("error compiling: "),
              std::string::npos);
    EXPECT_FALSE(Event("Install_Complete").is_null());
    WaitForHelperToLeave();
}

TEST_F(InstallerRun, RefusedRightsAreReportedPerAttemptAndInstallNothing) {
    for (const std::string answer : {"deny", "dismiss", "missing"}) {
        SCOPED_TRACE(answer);
        ResetMachine();
        Start({});
        if (answer == "missing") {
            fs::rename("/usr/bin/pkexec", "/usr/bin/pkexec.away");
        } else {
            SetPkexecAnswer(answer);
        }
        const RunResult run = RunInstaller();
        EXPECT_EQ(run.status, 3) << run.output;
        EXPECT_NE(run.output.find("Administrator rights were not granted"), std::string::npos);
        const auto names = EventNames();
        EXPECT_EQ(std::count(names.begin(), names.end(), "Install_Authorization_Failure"), 2);
        EXPECT_FALSE(fs::exists(kHelperTool));
        EXPECT_FALSE(HelperRunning());
    }
}

TEST_F(InstallerRun, TheDownloadOriginAndTheStagingMarkerShapeTheRun) {
    // An image downloaded by a browser that recorded where it came from.
    const std::string image = fs::path(UserBundle()).parent_path() / "Tovi.AppImage";
    std::ofstream(image) << "image";
    const std::string origin = "https://go.tovi.example/get?x=1&id=ABC123&br=gc#top";
    ASSERT_EQ(::setxattr(image.c_str(), "user.xdg.origin.url", origin.data(), origin.size(), 0), 0);
    fs::create_directories("/Library/Preferences");
    std::ofstream("/Library/Preferences/.tovic").close();

    const RunResult run = RunInstaller({"APPIMAGE=" + image});
    EXPECT_EQ(run.status, 0) << run.output;
    const json init = Event("Install_Init");
    ASSERT_FALSE(init.is_null());
    EXPECT_EQ(init["fields"]["suggested_device_id"], "ABC123");
    EXPECT_EQ(init["fields"]["device_id"], "ABC123") << "a new machine takes the suggested id";
    EXPECT_EQ(ReadAll(SandboxUser().home + "/Library/Preferences/.browserinfo"), "GC");

    // Events and feeds go to the staging hosts; the device merge always to production.
    std::set<std::string> event_hosts, api_hosts, merge_hosts;
    for (const auto& request : sim_->Requests()) {
        const std::string path = request.value("path", "");
        const std::string host = request.value("host", "");
        if (path == "/event") event_hosts.insert(host);
        if (path.rfind("/api/sig/", 0) == 0 || path.rfind("/api/updates/", 0) == 0)
            api_hosts.insert(host);
        if (path == "/api/client/merge") merge_hosts.insert(host);
    }
    EXPECT_EQ(event_hosts, std::set<std::string>{"events-staging.tovi.example"});
    EXPECT_EQ(api_hosts, std::set<std::string>{"api-staging.tovi.example"});
    EXPECT_EQ(merge_hosts, std::set<std::string>{"api.tovi.example"});
    WaitForHelperToLeave();
}

TEST_F(InstallerRun, PlantedLinkAtTheDeviceIdentifierIsNotFollowed) {
    const std::string preferences = SandboxUser().home + "/Library/Preferences";
    fs::create_directories(preferences);
    const std::string precious = SandboxUser().home + "/precious";
    std::ofstream(precious) << "precious";
    fs::create_symlink(precious, preferences + "/.tovi");
    RunToEnd({"/bin/chown", "-R", "-h", SandboxUser().name + ":", SandboxUser().home});

    const RunResult run = RunInstaller();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(ReadAll(precious), "precious");
    EXPECT_TRUE(Stat(preferences + "/.tovi").is_link);
    EXPECT_NE(InstallerLog().find("Not written: cannot open " + preferences + "/.tovi"),
              std::string::npos);
    WaitForHelperToLeave();
}

TEST_F(InstallerRun, ADamagedInstallerStopsBeforeDoingAnything) {
    const std::string executable = UserBundle() + "/Contents/MacOS/Installer";
    {
        std::fstream file(executable, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(static_cast<std::streamoff>(fs::file_size(executable) / 2));
        char byte = 0;
        file.get(byte);
        file.seekp(-1, std::ios::cur);
        file.put(static_cast<char>(byte ^ 0x01));
    }
    const RunResult run = RunInstaller();
    EXPECT_EQ(run.status, 6) << run.output;
    EXPECT_NE(run.output.find("The Installer is damaged"), std::string::npos) << run.output;
    EXPECT_NE(InstallerLog().find("Integrity check failed: "), std::string::npos);
    EXPECT_TRUE(RunEvents().empty());
    EXPECT_FALSE(fs::exists(kHelperTool));
}

// The terminal speaks the user's language; what machines and support read (the exit status, the
// events, the log) stays English.
TEST_F(InstallerRun, TheTerminalSpeaksTheUsersLanguageAndTheRecordsStayEnglish) {
    const RunResult run = RunInstaller({"LANG=de_DE.UTF-8"});
    ASSERT_EQ(run.status, 0) << run.output;
    for (const char* german : {"Tovi-Installationsprogramm ", ", unbeaufsichtigt\n",
                               "Schutz-Updates werden heruntergeladen: 0\u00a0%\n",
                               "Tovi wird heruntergeladen: 100\u00a0%\n",
                               "Wird installiert: 100\u00a0%\n", "Tovi ist installiert.\n"}) {
        EXPECT_NE(run.output.find(german), std::string::npos) << german << "\n" << run.output;
    }
    EXPECT_EQ(run.output.find("Downloading"), std::string::npos) << run.output;

    sim_->Stop();
    Start({});
    const RunResult again = RunInstaller({"LANG=de_DE.UTF-8"});
    EXPECT_EQ(again.status, 2) << again.output;
    EXPECT_NE(again.output.find("Installer: Anwendung bereits installiert\n"), std::string::npos)
        << again.output;
    const std::string failure = Event("Install_Fail").dump();
    EXPECT_NE(failure.find("Application already installed"), std::string::npos) << failure;
    const std::string log = InstallerLog();
    EXPECT_NE(log.find("Language: de\n"), std::string::npos);
    EXPECT_EQ(log.find("Anwendung"), std::string::npos);
    EXPECT_EQ(log.find("heruntergeladen"), std::string::npos);
    WaitForHelperToLeave();
}

// Faults at each point of a run. Whatever happens, within 10 s of the Installer's end no root
// process of ours runs, what is installed is the whole product or nothing, the unattended run
// ends within 10 s of the fault, and no staging folder is left.
struct Fault {
    std::string point;   // deciding, starting, definitions, download, unzip, install, leaving
    // quit (Ctrl+C), term, kill: the Installer; kill-helper; cut: the network; notzip: a package
    // that does not unpack; silent: the events' collector
    std::string fault;
    std::string before;  // why this row failed before the Installer's life bound its helper's
};

void PrintTo(const Fault& fault, std::ostream* out) {
    *out << fault.point << "/" << fault.fault;
}

// Processes of ours that run as root: the helper (its program, or what is left of it after its
// self-removal took it away) and the registration step.
std::vector<pid_t> OurRootProcesses() {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        const std::string exe = fs::read_symlink(entry.path() / "exe", error).string();
        if (error) continue;
        if (exe.rfind("/Library/PrivilegedHelperTools/", 0) == 0 ||
            exe.find("/Contents/MacOS/RegisterHelper") != std::string::npos) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

std::optional<pid_t> ProcessRunning(const std::string& exe_prefix) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        const std::string exe = fs::read_symlink(entry.path() / "exe", error).string();
        if (!error && exe.rfind(exe_prefix, 0) == 0) return std::stoi(name);
    }
    return std::nullopt;
}

std::string HelperLog() {
    std::string log;
    if (!fs::exists("/Library/Logs/tovi")) return log;
    for (const auto& entry : fs::recursive_directory_iterator("/Library/Logs/tovi")) {
        if (entry.is_regular_file()) log += ReadAll(entry.path());
    }
    return log;
}

class RunFaults : public InstallerRun, public ::testing::WithParamInterface<Fault> {};

TEST_P(RunFaults, LeaveNoRootProcessAndNoHalfInstall) {
    const Fault& row = GetParam();
    using Clock = std::chrono::steady_clock;
    if (row.point == "deciding") {
        SetPkexecSlowAnswer(std::chrono::milliseconds(3000));
    } else if (row.point == "starting") {
        // The helper runs well before the registration returns.
        fs::rename("/usr/bin/pkexec", "/usr/bin/pkexec.late");
        std::ofstream("/usr/bin/pkexec")
            << "#!/bin/sh\n/usr/bin/pkexec.late \"$@\"\nstatus=$?\nsleep 6\nexit $status\n";
        fs::permissions("/usr/bin/pkexec", fs::perms(0755));
    }
    std::vector<std::string> rules;
    if (row.point == "definitions") {
        rules.push_back(R"({"path":"/api/sig/","hold_ms":8000,"count":1})");
    } else if (row.point == "download") {
        rules.push_back(R"({"path":"/downloads/","hold_ms":8000,"count":1})");
    }
    // Faults of the vendor's side, there from the start.
    if (row.fault == "silent") {
        rules.push_back(R"({"path":"/event","hold_ms":20000})");
    } else if (row.fault == "notzip") {
        rules.push_back(R"({"path":"/api/updates/","package":"notzip"})");
    }
    if (!rules.empty()) {
        Start(rules);
    }
    const std::string installer = UserBundle() + "/Contents/MacOS/Installer";
    Child run(AsUser({"/bin/sh", "-c", "cd \"$HOME\" && exec \"$@\" 2>&1", "sh", installer,
                      "--unattended"}));
    std::string output;
    const auto read_until = [&](const std::function<bool()>& reached) {
        const auto deadline = Clock::now() + seconds(120);
        while (!reached() && Clock::now() < deadline) {
            if (auto line = run.ReadLine(std::chrono::milliseconds(50))) {
                output += *line + "\n";
            } else if (!run.Running()) {
                return false;
            }
        }
        return reached();
    };
    const auto shown = [&](const std::string& text) {
        return [&output, text] { return output.find(text) != std::string::npos; };
    };
    bool reached = false;
    if (row.point == "deciding") {
        reached = read_until([] {
            for (const auto& call : RecordedCalls()) {
                if (!call.empty() && call[0] == "/usr/bin/pkexec") return true;
            }
            return false;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    } else if (row.point == "starting") {
        reached = read_until([] { return ProcessRunning(kHelperTool).has_value(); });
    } else if (row.point == "definitions") {
        reached = read_until(shown("Downloading protection updates"));
    } else if (row.point == "download" || row.point == "unzip") {
        reached = read_until(shown("Downloading Tovi"));
    } else if (row.point == "install") {
        reached = read_until([] { return HelperLog().find("Install request 31 on session") !=
                                         std::string::npos; });
    } else if (row.point == "leaving") {
        reached = read_until([] { return HelperLog().find("Install request 34 on session") !=
                                         std::string::npos; });
    }
    ASSERT_TRUE(reached) << "the run never reached " << row.point << ":\n" << output;

    const auto installer_pid = ProcessRunning(installer);
    const auto fault_time = Clock::now();
    if (row.fault == "kill-helper") {
        const auto helper = ProcessRunning(kHelperTool);
        ASSERT_TRUE(helper) << "no helper to kill";
        ::kill(*helper, SIGKILL);
    } else if (row.fault == "cut") {
        // The user's every packet to the vendor's port, the transfer under way included.
        ASSERT_EQ(RunToEnd({"/usr/sbin/iptables", "-A", "OUTPUT", "-p", "tcp", "-d", "127.0.0.1",
                            "--dport", "443", "-m", "owner", "--uid-owner", SandboxUser().name,
                            "-j", "REJECT", "--reject-with", "tcp-reset"})
                      .status,
                  0);
    } else if (row.fault == "silent" || row.fault == "notzip") {
        // In place since the start.
    } else {
        ASSERT_TRUE(installer_pid) << "no Installer to signal";
        ::kill(*installer_pid,
               row.fault == "quit" ? SIGINT : row.fault == "term" ? SIGTERM : SIGKILL);
    }

    // The unattended run ends soon after a fault of the Installer, or after the outcome when
    // the events' collector is silent; a lost helper is seen gone at once, and a cut network or
    // a broken package ends the download after its retries, so the run ends on its own with
    // what it could do.
    const bool ends_itself = row.fault == "kill-helper" || row.fault == "cut" ||
                             row.fault == "notzip";
    const auto run_bound = ends_itself ? seconds(60) : seconds(10);
    while (run.ReadLine(std::chrono::milliseconds(50)) || run.Running()) {
        if (Clock::now() - fault_time > run_bound + seconds(110)) break;
    }
    const auto status = run.Wait(seconds(1));
    const auto run_took = Clock::now() - fault_time;
    ASSERT_TRUE(status) << "the Installer did not end";
    EXPECT_LE(run_took, run_bound) << row.before;
    if (installer_pid) {
        // The Installer itself, not only its terminal's process.
        EXPECT_TRUE(Eventually([&] {
                        return fs::exists("/proc/" + std::to_string(*installer_pid))
                                   ? std::vector<std::string>{"the Installer runs"}
                                   : std::vector<std::string>{};
                    }, seconds(10)).empty());
    }
    const auto ended = Clock::now();
    while (!OurRootProcesses().empty() && Clock::now() - ended < seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(OurRootProcesses().empty())
        << "a root process of ours outlived the Installer by 10 s; " << row.before;
    // Nothing the run started is left for later either (the slow prompt's late answer).
    std::this_thread::sleep_for(seconds(4));
    EXPECT_TRUE(OurRootProcesses().empty()) << "a root process of ours started after the run";

    const std::vector<std::string> items = {kAppSupport + "/tovi_s", kAppSupport + "/tovi_u",
                                            kAppSupport + "/Tovi.app", "/Applications/Tovi.app"};
    size_t present = 0;
    for (const auto& item : items) present += Stat(item).exists ? 1 : 0;
    EXPECT_TRUE(present == 0 || present == items.size())
        << present << " of " << items.size() << " items installed";
    // Ctrl+C or SIGTERM before the installation cancels it; any 0 says it installed.
    if (row.fault == "quit" || row.fault == "term") {
        EXPECT_EQ(*status, 7) << "the quit's status is not \"cancelled\"\n" << output;
    }
    if (*status == 0) {
        EXPECT_EQ(present, items.size()) << "installed, it said";
    }
    if (row.fault == "cut" || row.fault == "notzip") {
        EXPECT_EQ(*status, 4) << output;
    } else if (row.fault == "silent") {
        EXPECT_EQ(*status, 0) << output;
    }
    // The run's end removes it; an Installer killed outright never reaches its end, so the
    // user's next run does (here one the administrator refuses, or that finds Tovi installed).
    if (row.fault == "kill" && !StagingFolders().empty()) {
        SetPkexecAnswer("deny");
        const RunResult next = RunInstaller();
        EXPECT_TRUE(next.status == 3 || next.status == 2) << next.output;
    }
    EXPECT_EQ(StagingFolders(), std::vector<std::string>{}) << "a staging folder was left";
}

INSTANTIATE_TEST_SUITE_P(
    Points, RunFaults,
    ::testing::Values(
        Fault{"deciding", "kill", "the late answer started a helper that nobody asked to leave"},
        Fault{"deciding", "quit", "the late answer started a helper that nobody asked to leave"},
        Fault{"starting", "term", "the quit did not ask a helper not yet reached to leave"},
        Fault{"definitions", "kill", "the helper never ended by itself"},
        Fault{"download", "kill-helper", ""},
        Fault{"download", "cut", ""},
        Fault{"unzip", "notzip", ""},
        Fault{"leaving", "silent", ""},
        Fault{"install", "kill", "the helper never ended by itself"},
        Fault{"leaving", "kill", "the helper's removal took 15 s whatever became of the Installer"}),
    [](const ::testing::TestParamInfo<Fault>& info) {
        std::string name = info.param.point + "_" + info.param.fault;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

}  // namespace
}  // namespace Kestrin::Testing
