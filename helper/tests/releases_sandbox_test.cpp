// Which of the vendor's sealed releases root installs: one release per run and only forward from
// what the machine has (the helper's record, the installed items' seals, the minimum built in),
// unless the machine's administrator allows an older one; an installed kernel extension of
// another release is replaced and loaded. The real helper, as root in the sandbox.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "codesign/signer.h"
#include "foundation/seal.h"
#include "helper_testing/helper_test_support.h"
#include "messaging/shared_names.h"

namespace Kestrin::ClientInstallerHelper::Testing {
namespace {

namespace fs = boost::filesystem;
using Kind = Item::Kind;
using Release = Utilities::Releases::Release;
using std::chrono::seconds;

const std::string kAppSupport = "/Library/Application Support/tovi";
const std::string kAgent = "/Library/LaunchAgents/com.tovi.a.plist";
const std::string kKext = "/Library/Extensions/IOKitVKAv.kext";
const std::string kRecord = "/var/db/tovi/release";
const std::string kSettings = "/etc/tovi/installer.conf";
const std::string kHelperLog = Kestrin::Shared::kHelperLogFile;

// The release a seal names, or "" when there is no seal there.
std::string SealedRelease(const std::string& seal) {
    const auto text = ReadBytes(seal);
    const auto line = text.find("\nrelease ");
    return line == std::string::npos ? ""
                                     : text.substr(line + 9, text.find('\n', line + 1) - line - 9);
}

class Releases : public ::testing::Test {
  protected:
    void SetUp() override {
        Reset();
        helper_ = StartHelper();
    }

    // A machine without the product; the helper's log, which it keeps open, stays.
    void Reset() {
        fs::create_directories("/Library");
        for (const auto& entry : fs::directory_iterator("/Library")) {
            if (entry.path().filename() != "Logs") RemoveAll(entry.path().string());
        }
        for (const auto* path : {"/Applications", "/var/db/tovi", "/etc/tovi"}) RemoveAll(path);
        std::ofstream("/var/log/tovi-sandbox/calls", std::ios::trunc);
    }

    // The product, sealed as `release`, in a new staging folder.
    std::string Stage(const std::string& release, const std::string& note = "") {
        const auto staging = NewStagingFolder();
        // The product's names carry the tag: no spaces.
        std::string tag = note.empty() ? release : note;
        std::replace(tag.begin(), tag.end(), ' ', '-');
        MakeSealedTree(staging, StagedProduct(tag), MakeRelease(release));
        return staging;
    }

    // Sends install-files and install-kext on `staging`, then an agent request from a folder of
    // its own, and waits until that agent is installed: by then both have been handled. Returns
    // what the helper logged meanwhile.
    // `as_root`: the client runs as root, as an Installer root started does, and the staging
    // folders are root's.
    std::string Install(const std::string& staging, bool as_root = false) {
        const auto log_before = ReadBytes(kHelperLog).size();
        const auto barrier = NewStagingFolder();
        const auto content = "barrier " + std::to_string(++barriers_);
        MakeTree(barrier, {{"com.tovi.a.plist", File(AgentPlist(content))}});
        const std::vector<std::string> argv = {
            kClient, "connect", "send", "31",    staging,         "send", "33",
            staging, "send",    "65",   barrier, "expect-closed", "120"};
        if (as_root) {
            for (const auto& folder : {staging, barrier}) {
                Kestrin::Testing::RunToEnd({"/bin/chown", "-R", "root:root", folder});
            }
        }
        Child client(as_root ? argv : AsInstallerUser(argv));
        EXPECT_EQ(Eventually([&] {
                      return ReadBytes(kAgent) == AgentPlist(content)
                                 ? std::vector<std::string>{}
                                 : std::vector<std::string>{"barrier"};
                  }),
                  std::vector<std::string>{});
        return ReadBytes(kHelperLog).substr(log_before);
    }

    std::unique_ptr<Child> helper_;
    int barriers_ = 0;
};

// Older than the helper's minimum, older than what the machine has, two releases in one run, or
// a seal that names no release: refused before anything is published, with both releases in the
// log; newer replaces; the administrator may allow an older one, a user may not.
TEST_F(Releases, RootInstallsOnlyForwardAndOneReleaseAtATime) {
    const std::string build = BuildRelease().Text();
    struct Case {
        std::string name;
        std::function<void()> before;  // the machine before the run
        std::function<std::string()> stage;
        std::string installed;  // the release of the installed product afterwards, "" for none
        std::string kext;       // and of the installed kernel extension
        std::string logged;
        bool as_root = false;  // the Installer runs as root
    };
    const auto installed = [&](const std::string& release) {
        return [this, release] { Install(Stage(release)); };
    };
    const auto allow = [](const std::string& line, uid_t owner, mode_t mode) {
        fs::create_directories("/etc/tovi");
        std::ofstream(kSettings) << "# the administrator's\n" << line << "\n";
        ::chown(kSettings.c_str(), owner, owner);
        ::chmod(kSettings.c_str(), mode);
    };
    const std::vector<Case> cases = {
        {"older than the helper's minimum", [] {}, [&] { return Stage("0.0.1 r-old"); }, "", "",
         "Install request 31 refused: release 0.0.1 r-old is older than " +
             BuildRelease().version.Text() + ", the oldest release this installer installs"},
        {"two releases in one staging folder", [] {},
         [&] {
             const auto staging = Stage(build);
             Seal(staging, "Tovi.app", false, MakeRelease("99.0 r-99"));
             return staging;
         },
         "", "", "Install request 31 refused: items of two releases: Tovi.app is of 99.0 r-99, "},
        {"a seal of the first format", [] {},
         [&] {
             const auto staging = Stage(build);
             const auto seal = staging + "/vkd.seal";
             std::ofstream(seal, std::ios::trunc) << "tovi-seal 1\nitem vkd\nfile "
                                                  << "0 - " << std::string(64, '0') << " x\n";
             CodeSign::SignFile(seal, TOVI_TEST_TEAM_CERT, TOVI_TEST_TEAM_KEY, "",
                                Kestrin::Utilities::File::SignatureKind::kSeal);
             ::chown(seal.c_str(), User(), User());
             return staging;
         },
         "", build,
         "Install request 31 refused: vkd: not a seal: line 1: a seal of the first format"},
        {"older than the release recorded, the product removed",
         [&] {
             installed("99.0 r-99")();
             RemoveAll(kAppSupport);
             RemoveAll(kKext);
         },
         [&] { return Stage("98.0 r-98"); }, "", "",
         "refused: release 98.0 r-98 is older than 99.0, the release installed on this machine"},
        {"older than an installed item, the record gone",
         [&] {
             installed("99.0 r-99")();
             RemoveAll("/var/db/tovi");
         },
         [&] { return Stage("98.0 r-98"); }, "99.0 r-99", "99.0 r-99",
         "refused: release 98.0 r-98 is older than 99.0, the release of the installed "},
        {"another release of the same version", installed("99.0 r-a"),
         [&] { return Stage("99.0 r-b"); }, "99.0 r-a", "99.0 r-a",
         "refused: release 99.0 r-b is another release than 99.0 r-a"},
        {"newer replaces", installed("99.0 r-99"), [&] { return Stage("99.1 r-991"); },
         "99.1 r-991", "99.1 r-991", ""},
        {"older, allowed by the administrator",
         [&] {
             installed("99.0 r-99")();
             allow("allow_downgrade=true", 0, 0644);
         },
         [&] { return Stage("98.0 r-98"); }, "98.0 r-98", "98.0 r-98",
         "Installing release 98.0 r-98 is older than 99.0, the release installed on this "
         "machine: the administrator allows it"},
        // The Installer's --allow-downgrade leaves a mark in its staging folder: the user's own
        // Installer can leave it too, so it counts only from a root peer.
        {"older, asked for by the user's Installer", installed("99.0 r-99"),
         [&] {
             const auto staging = Stage("98.0 r-98");
             MakeTree(staging, {{Shared::kStagedAllowDowngrade, File("")}});
             return staging;
         },
         "99.0 r-99", "99.0 r-99", "refused: release 98.0 r-98 is older than 99.0"},
        {"older, asked for by an Installer running as root", installed("99.0 r-99"),
         [&] {
             const auto staging = Stage("98.0 r-98");
             MakeTree(staging, {{Shared::kStagedAllowDowngrade, File("")}});
             return staging;
         },
         "98.0 r-98", "98.0 r-98", "The Installer, running as root, allows an older release", true},
        {"older, allowed by a settings file a user may write",
         [&] {
             installed("99.0 r-99")();
             allow("allow_downgrade=true", 0, 0666);
         },
         [&] { return Stage("98.0 r-98"); }, "99.0 r-99", "99.0 r-99",
         "refused: release 98.0 r-98 is older than 99.0"},
    };
    for (const auto& c : cases) {
        Reset();
        c.before();
        std::ofstream("/var/log/tovi-sandbox/calls", std::ios::trunc);
        const auto staging = c.stage();
        const auto log = Install(staging, c.as_root);
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << ":\n" << log;
        EXPECT_EQ(SealedRelease(kAppSupport + "/Tovi.app/Contents/Seal"), c.installed) << c.name;
        EXPECT_EQ(SealedRelease(kKext + "/Contents/Seal"), c.kext) << c.name;
        const bool refused = log.find(" refused: ") != std::string::npos;
        EXPECT_EQ(refused, c.logged.find("refused") != std::string::npos) << c.name << ":\n" << log;
        if (refused) {
            // Nothing of the refused request: its items stay in the staging folder.
            EXPECT_TRUE(Stat(staging + "/Tovi.app").exists) << c.name;
            EXPECT_EQ(Stat(kAppSupport + "/dylibs").exists, !c.installed.empty()) << c.name;
        } else {
            EXPECT_EQ(ReadBytes(kRecord), "release " + c.installed + "\n") << c.name;
            EXPECT_EQ(Stat(kRecord).uid, 0u);
            EXPECT_EQ(Stat(kRecord).mode, 0644u);
        }
    }
    EXPECT_TRUE(helper_->Running());
}

// The same release again puts back what differs from its seal.
TEST_F(Releases, TheSameReleaseAgainRepairs) {
    const std::string build = BuildRelease().Text();
    Install(Stage(build, "genuine"));
    const auto page = kAppSupport + "/Tovi.app/Contents/Resources/index-genuine.html";
    ASSERT_EQ(ReadBytes(page), "page-genuine");
    std::ofstream(page, std::ios::trunc) << "damaged";
    const auto log = Install(Stage(build, "genuine"));
    EXPECT_EQ(log.find(" refused: "), std::string::npos) << log;
    EXPECT_EQ(ReadBytes(page), "page-genuine");
    EXPECT_EQ(ReadBytes(kRecord), "release " + build + "\n");
}

// A kernel extension of release N left behind when the rest was removed: installing N+1
// unloads it, replaces it and loads the new one. One of N+1 staged beside a product of another
// release is refused and the installed one stays.
TEST_F(Releases, AKextOfAnotherReleaseIsReplacedAndLoaded) {
    Install(Stage("99.0 r-99"));
    // The loader runs beside the helper: its call is recorded before the next run's are.
    EXPECT_EQ(Eventually([] {
                  return CallLines().empty() ? std::vector<std::string>{"not loaded"}
                                         : std::vector<std::string>{};
              }),
              std::vector<std::string>{});
    RemoveAll(kAppSupport);
    RemoveAll("/Applications");
    ASSERT_EQ(SealedRelease(kKext + "/Contents/Seal"), "99.0 r-99");
    std::ofstream("/var/log/tovi-sandbox/calls", std::ios::trunc);

    const auto log = Install(Stage("99.1 r-991"));
    EXPECT_EQ(log.find(" refused: "), std::string::npos) << log;
    EXPECT_NE(log.find("Installed IOKitVKAv.kext is of release 99.0 r-99, the staged one of 99.1 "
                       "r-991: replacing it"),
              std::string::npos)
        << log;
    EXPECT_EQ(SealedRelease(kKext + "/Contents/Seal"), "99.1 r-991");
    EXPECT_EQ(ReadBytes(kKext + "/Contents/MacOS/IOKitVKAv"), "kext-99.1-r-991");
    const std::vector<std::string> reloaded = {"/sbin/kextunload " + kKext,
                                               "/sbin/kextload " + kKext};
    EXPECT_EQ(Eventually([&] {
                  return CallLines() == reloaded ? std::vector<std::string>{} : CallLines();
              }),
              std::vector<std::string>{});

    // The files request of this run installed 99.1; a kext of 99.2 is refused.
    std::ofstream("/var/log/tovi-sandbox/calls", std::ios::trunc);
    const auto staging = Stage("99.1 r-991");
    RemoveAll(staging + "/IOKitVKAv.kext");
    MakeTree(staging,
             WithSeals({{"IOKitVKAv.kext/Contents/Info.plist", File(InfoPlist("IOKitVKAv"))},
                        {"IOKitVKAv.kext/Contents/MacOS/IOKitVKAv", File("kext 99.2")}},
                       false, MakeRelease("99.2 r-992")));
    const auto mixed = Install(staging);
    EXPECT_NE(mixed.find("Install request 33 refused: IOKitVKAv.kext is of release 99.2 r-992, "
                         "the product installed of 99.1 r-991"),
              std::string::npos)
        << mixed;
    EXPECT_EQ(ReadBytes(kKext + "/Contents/MacOS/IOKitVKAv"), "kext-99.1-r-991");
    EXPECT_TRUE(Stat(staging + "/IOKitVKAv.kext").exists);
    EXPECT_EQ(CallLines(), std::vector<std::string>{});
}

}  // namespace
}  // namespace Kestrin::ClientInstallerHelper::Testing
