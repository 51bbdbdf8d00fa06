// What an administrator deploying to many machines relies on, with the real programs as root in
// the sandbox: the settings file and options, the JSON answers of `--status` and
// `--unattended`, a run as root that starts nothing, and an installation from a mirror that
// tovi-mirror made and a static web server (nginx) serves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox_testing/sandbox_test_support.h"
#include "test_support/files.h"
#include "test_support/wait.h"
#include "vendor_sim_testing/vendor_sim_fixture.h"

namespace Kestrin::Testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

const std::string kHelperTool = "/Library/PrivilegedHelperTools/com.tovi.i.h";
const std::string kSettings = "/etc/tovi/installer.conf";

struct JsonRun {
    int status = -1;
    std::vector<json> lines;  // standard output, each line parsed
    std::string text;         // standard output as it came
    std::string errors;       // standard error
};

class Fleet : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::remove_all("/etc/tovi");
        SetPkexecAnswer("allow");
        Start({});
    }

    void Start(const std::vector<std::string>& rules) {
        sim_.reset();
        VendorSimProcess::Options options;
        options.rules = rules;
        sim_ = std::make_unique<VendorSimProcess>(options);
    }

    // The bundle in the user's Downloads folder, theirs.
    std::string Installer() {
        return UsersDownloadedCopy(TOVI_INSTALLER_BUNDLE) + "/Contents/MacOS/Installer";
    }

    // The Installer with `arguments`, as the user (or root) runs it from their home folder;
    // standard output and standard error apart.
    JsonRun Run(const std::vector<std::string>& arguments, bool as_root = false) {
        const std::string errors = "/tmp/installer-errors";
        std::vector<std::string> argv = {
            "/bin/sh",  "-c",           "cd \"$HOME\" && exec \"$@\" 2>" + errors,
            "sh",       "/usr/bin/env", "LANG=C.UTF-8",
            Installer()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        if (!as_root) {
            argv = AsUser(argv);
        }
        const auto run = RunToEnd(argv, seconds(300));
        JsonRun result{run.status, {}, run.output, ReadFile(errors)};
        std::istringstream lines(run.output);
        for (std::string line; std::getline(lines, line);) {
            result.lines.push_back(json::parse(line, nullptr, false));
        }
        return result;
    }

    void WaitForHelperToLeave() {
        EXPECT_TRUE(WaitUntil([] { return !fs::exists(kHelperTool); }, seconds(40)))
            << "the helper stayed";
    }

    void WriteSettings(const std::string& text, uid_t owner, mode_t mode) {
        fs::create_directories("/etc/tovi");
        std::ofstream(kSettings, std::ios::trunc) << text;
        ASSERT_EQ(::chown(kSettings.c_str(), owner, owner), 0);
        ASSERT_EQ(::chmod(kSettings.c_str(), mode), 0);
    }

    size_t VendorRequests() { return sim_->Requests().size(); }

    std::unique_ptr<VendorSimProcess> sim_;
};

// Every line is a JSON object with a type, the outcome is the last and its exit status is the
// process's; a progress line's percent stays within its phase's order.
void ExpectWellFormed(const JsonRun& run) {
    ASSERT_FALSE(run.lines.empty()) << run.errors;
    for (const auto& line : run.lines) {
        ASSERT_TRUE(line.is_object() && line.contains("type")) << run.text;
    }
    const json& outcome = run.lines.back();
    ASSERT_EQ(outcome["type"], "outcome") << run.text;
    EXPECT_EQ(outcome["exit_status"], run.status);
    EXPECT_EQ(std::count_if(run.lines.begin(), run.lines.end(),
                            [](const json& line) { return line["type"] == "outcome"; }),
              1);
    EXPECT_TRUE(outcome["message"].is_string());
}

// A run that installs and one whose vendor fails, as a management tool reads them.
TEST_F(Fleet, TheJsonLinesSayHowEachRunEnded) {
    struct Case {
        std::vector<std::string> rules;
        std::string outcome;
        int status;
        json cause;
        json http_status;
    };
    // The failure first: the installed product would fail the next run's pre-install check.
    const Case cases[] = {
        {{R"({"path":"/api/updates/","status":500})"}, "failed", 4, "failing", 500},
        {{}, "installed", 0, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        Start(c.rules);
        const auto run = Run({"--unattended", "--json"});
        ExpectWellFormed(run);
        const json& outcome = run.lines.back();
        EXPECT_EQ(run.status, c.status) << run.text << run.errors;
        EXPECT_EQ(outcome["outcome"], c.outcome);
        EXPECT_EQ(outcome["cause"], c.cause);
        EXPECT_EQ(outcome["http_status"], c.http_status);
        std::vector<std::string> phases;
        for (const auto& line : run.lines) {
            if (line["type"] == "phase") phases.push_back(line["phase"]);
        }
        if (c.status == 0) {
            EXPECT_EQ(phases, (std::vector<std::string>{"preparing", "definitions", "download",
                                                        "install"}));
            bool bytes = false;
            for (const auto& line : run.lines) {
                if (line["type"] != "progress" || !line.contains("bytes_total")) continue;
                bytes = true;
                EXPECT_EQ(line["phase"], "download");
                EXPECT_LE(line["bytes_done"].get<uint64_t>(), line["bytes_total"].get<uint64_t>());
            }
            EXPECT_TRUE(bytes) << "no line counted the package's bytes";
            WaitForHelperToLeave();
            const auto status = Run({"--status", "--json"});
            ASSERT_EQ(status.lines.size(), 1u) << status.text;
            EXPECT_EQ(status.status, 0);
            EXPECT_EQ(status.lines[0]["installed"], true) << status.text;
            EXPECT_EQ(status.lines[0]["release"]["version"], TOVI_RELEASE_VERSION);
            EXPECT_EQ(status.lines[0]["helper"], "gone");
            EXPECT_EQ(status.lines[0]["items"].size(), 5u);
        } else {
            EXPECT_EQ(std::find(phases.begin(), phases.end(), "install"), phases.end());
            WaitForHelperToLeave();
            const auto status = Run({"--status", "--json"});
            EXPECT_EQ(status.lines.at(0)["installed"], false);
            EXPECT_EQ(status.lines.at(0)["release"], nullptr);
        }
    }
}

// A settings file someone other than root could change is refused before anything happens,
// with words that say so; so is one that names a setting the Installer does not know.
TEST_F(Fleet, SettingsAUserCouldChangeAreRefused) {
    const struct {
        const char* name;
        std::string text;
        uid_t owner;
        mode_t mode;
        const char* said;
    } cases[] = {
        {"writable by all", "events=none\n", 0, 0666, "may be changed by someone other than root"},
        {"the user's", "events=none\n", SandboxUser().uid, 0644,
         "may be changed by someone other than root"},
        {"an unknown setting", "mirorr=http://127.0.0.1/\n", 0, 0644, "unknown setting \"mirorr\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteSettings(c.text, c.owner, c.mode);
        const size_t before = VendorRequests();
        const size_t calls = RecordedCalls().size();
        const auto run = Run({"--unattended", "--json"});
        ExpectWellFormed(run);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.lines.back()["cause"], "settings");
        EXPECT_NE(
            run.errors.find("the administrator's settings are refused: /etc/tovi/installer.conf"),
            std::string::npos)
            << run.errors;
        EXPECT_NE(run.errors.find(c.said), std::string::npos) << run.errors;
        EXPECT_EQ(VendorRequests(), before);
        EXPECT_EQ(RecordedCalls().size(), calls) << "the Installer asked for rights";
    }
}

// The role runs the release file as root: the same run works, and --no-start leaves the daemons
// and the kernel extension installed but nothing loaded.
TEST_F(Fleet, RootInstallsWithoutStartingAnything) {
    const auto run = Run({"--unattended", "--json", "--no-start"}, true);
    ExpectWellFormed(run);
    EXPECT_EQ(run.status, 0) << run.text << run.errors;
    EXPECT_TRUE(fs::exists("/Library/LaunchDaemons/com.tovi.s.plist"));
    EXPECT_TRUE(fs::exists("/Library/Extensions/IOKitVKAv.kext"));
    for (const auto& call : RecordedCalls()) {
        const bool loads = call.front().find("kextload") != std::string::npos ||
                           (call.size() > 1 && call[0] == "/bin/launchctl" && call[1] == "load");
        EXPECT_FALSE(loads) << call.front() << " " << (call.size() > 1 ? call[1] : "");
    }
    WaitForHelperToLeave();
}

// tovi-mirror copies the release into a folder that nginx serves as the README shows; the
// Installer, pointed at it, installs without one request to the vendor, and refuses the mirror
// once its package was changed.
TEST_F(Fleet, AMirrorServedByNginxInstallsWithoutTheVendor) {
    const std::string folder = "/srv/tovi-mirror";
    const auto mirrored = RunToEnd({TOVI_MIRROR_TOOL, folder}, seconds(120));
    ASSERT_EQ(mirrored.status, 0) << mirrored.output;
    const std::string config = "/tmp/nginx.conf";
    std::ofstream(config) << "pid /tmp/nginx.pid;\nerror_log /tmp/nginx-error.log;\n"
                             "events {}\nhttp {\n  access_log /tmp/nginx-access.log;\n"
                             "  client_body_temp_path /tmp/nginx-body;\n"
                             "  proxy_temp_path /tmp/nginx-proxy;\n"
                             "  fastcgi_temp_path /tmp/nginx-fastcgi;\n"
                             "  uwsgi_temp_path /tmp/nginx-uwsgi;\n"
                             "  scgi_temp_path /tmp/nginx-scgi;\n"
                             "  server {\n    listen 127.0.0.1:8080;\n"
                             "    location /tovi/ {\n      alias " +
                                 folder +
                                 "/;\n      default_type application/octet-stream;\n"
                                 "    }\n  }\n}\n";
    Child nginx({"/usr/sbin/nginx", "-c", config, "-g", "daemon off;"});
    ASSERT_TRUE(WaitUntil(
        [] {
            return RunToEnd({"/usr/bin/curl", "-sf", "-o", "/dev/null",
                             "http://127.0.0.1:8080/tovi/tovi-mirror.json"})
                       .status == 0;
        },
        seconds(20)))
        << ReadFile("/tmp/nginx-error.log");

    const std::vector<std::string> settings = {
        "--unattended", "--json", "--mirror", "http://127.0.0.1:8080/tovi/", "--events", "none"};
    const size_t before = VendorRequests();
    const auto run = Run(settings);
    ExpectWellFormed(run);
    EXPECT_EQ(run.status, 0) << run.text << run.errors;
    EXPECT_EQ(VendorRequests(), before) << "the vendor was asked";
    WaitForHelperToLeave();
    // Every feed came from the mirror, none failed.
    const std::string access = ReadFile("/tmp/nginx-access.log");
    for (const char* feed : {"cert", "hshp", "cert-wl", "hash-wlp", "yar"}) {
        EXPECT_NE(access.find("/tovi/api/sig/" + std::string(feed) + "/0.sig "), std::string::npos)
            << feed << "\n"
            << access;
    }

    // A package changed in the mirror does not match the signed manifest's digest.
    const json index = json::parse(ReadFile(folder + "/tovi-mirror.json"));
    const std::string package = folder + "/" + index["package"].get<std::string>();
    {
        std::fstream file(package, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(fs::file_size(package) / 2));
        file.put('\x7f');
    }
    fs::remove_all("/Library/Application Support/tovi");
    const auto refused = Run(settings);
    ExpectWellFormed(refused);
    EXPECT_EQ(refused.status, 4) << refused.text;
    EXPECT_EQ(refused.lines.back()["cause"], "damaged");
    EXPECT_FALSE(fs::exists("/Library/Application Support/tovi/Tovi.app"));
    EXPECT_EQ(VendorRequests(), before) << "the vendor was asked";
    WaitForHelperToLeave();
}

}  // namespace
}  // namespace Kestrin::Testing
