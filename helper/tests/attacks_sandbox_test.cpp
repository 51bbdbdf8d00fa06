// A local user with a shell attacks the real helper (root, in the sandbox) through its requests
// and its socket. One table per class of attack; each attack is the one that gave root to the
// user before the helper copied, checked and judged as it does now.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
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

#include "helper_testing/helper_test_support.h"
#include "messaging/shared_names.h"

namespace Kestrin::ClientInstallerHelper::Testing {
namespace {

namespace fs = boost::filesystem;
using Kind = Item::Kind;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const std::string kAppSupport = "/Library/Application Support/tovi";
const std::string kAgent = "/Library/LaunchAgents/com.tovi.a.plist";
const std::string kDaemon = "/Library/LaunchDaemons/com.tovi.s.plist";
const std::string kKext = "/Library/Extensions/IOKitVKAv.kext";
// Where the helper writes its lines.
const std::string kHelperLog = Kestrin::Shared::kHelperLogFile;
// Root's file that the user wants to change.
const std::string kVictim = "/etc/tovi-victim";

// What install-files takes, with the team's signed program as every executable.
std::map<std::string, Item> Files() {
    const Item program = File(ReadBytes(kTeamProgram));
    return {
        {"cdd", File("cdd")},
        {"st", File("st")},
        {"Tovi.app/Contents/Info.plist", File(InfoPlist("Tovi"))},
        {"Tovi.app/Contents/MacOS/Tovi", program},
        {"Tovi.app/Contents/Resources/page.html", File("page")},
        {"Tovi.app/Contents/Library/LoginItems/helper.app/Contents/Info.plist",
         File(InfoPlist("ToviAgent"))},
        {"Tovi.app/Contents/Library/LoginItems/helper.app/Contents/MacOS/ToviAgent", program},
        {"ToviUninstaller.app/Contents/Info.plist", File(InfoPlist("ToviUninstaller"))},
        {"ToviUninstaller.app/Contents/MacOS/ToviUninstaller", program},
        {"vkd/vkcore.so.macosx-x86_64", program},
        {"tovi_s", program},
        {"tovi_u", program},
        {"scannerlibs/libshield.dylib", File("shield")},
    };
}

// The engine vendor's kernel extension as the package holds it.
std::map<std::string, Item> Kext() {
    return {{"IOKitVKAv.kext/Contents/Info.plist", File(InfoPlist("IOKitVKAv"))},
            {"IOKitVKAv.kext/Contents/MacOS/IOKitVKAv", File("kext binary")},
            {"IOKitVKAv.kext/Contents/Resources/strings", File("strings")}};
}

bool Installed(const std::string& path, const std::string& content) {
    const auto status = Stat(path);
    return status.exists && !status.is_link && status.content == content;
}

// Makes the file an attacker waits for, whole at once.
void Signal(const std::string& path, const std::string& line) {
    std::ofstream(path + ".part") << line << "\n";
    fs::rename(path + ".part", path);
}

std::vector<std::string> Waiting(bool done, const std::string& what) {
    return done ? std::vector<std::string>{} : std::vector<std::string>{what};
}

class Attacks : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const auto* path : {"/Library", "/Applications", "/tmp/attacker"}) RemoveAll(path);
        MakeTree("/tmp/attacker", {});
        ::chmod("/tmp/attacker", 0755);
        std::ofstream("/var/log/tovi-sandbox/calls", std::ios::trunc);
        std::ofstream(kVictim) << "secret";
        ::chmod(kVictim.c_str(), 0600);
        staging_ = NewStagingFolder();
        helper_ = StartHelper();
    }

    // The Installer's requests, each with its staging folder; it stays connected, as the
    // Installer does.
    void Install(const std::vector<std::pair<std::string, std::string>>& requests) {
        std::vector<std::string> args{kClient, "connect"};
        for (const auto& [id, path] : requests) {
            args.insert(args.end(), {"send", id, path});
        }
        args.insert(args.end(), {"expect-closed", "120"});
        children_.push_back(std::make_unique<Child>(AsInstallerUser(args)));
        for (std::size_t i = 0; i <= requests.size(); ++i) {
            children_.back()->ReadLine(seconds(15));
        }
    }

    // Sends `id` on `staging`, then an agent request from a folder of its own, and waits until
    // that agent is installed: by then the first request has been handled.
    void InstallAndWait(const std::string& id, const std::string& staging) {
        const auto barrier = NewStagingFolder();
        const auto content = "barrier " + std::to_string(++barriers_);
        MakeTree(barrier, {{"com.tovi.a.plist", File(AgentPlist(content))}});
        Install({{id, staging}, {"65", barrier}});
        EXPECT_EQ(
            Eventually([&] { return Waiting(Installed(kAgent, AgentPlist(content)), "barrier"); }),
            std::vector<std::string>{})
            << "request " << id << " on " << staging;
        // Done with: a user may keep only a few connections open.
        children_.clear();
    }

    void ExpectVictimUntouched() {
        const auto victim = Stat(kVictim);
        EXPECT_EQ(victim.content, "secret");
        EXPECT_EQ(victim.mode, 0600u);
        EXPECT_EQ(victim.uid, 0u);
    }

    // A copy of `file` that the user owns, in the user's own folder.
    std::string UserCopy(const std::string& file, const std::string& name) {
        MakeTree("/tmp/attacker", {{name, File(ReadBytes(file))}});
        const auto path = "/tmp/attacker/" + name;
        ::chmod(path.c_str(), 0755);
        return path;
    }

    std::string staging_;
    std::unique_ptr<Child> helper_;
    std::vector<std::unique_ptr<Child>> children_;
    int barriers_ = 0;
};

// 1. A descriptor the user kept on a staged file must not reach the installed one.
TEST_F(Attacks, KeptDescriptorsCannotChangeWhatIsInstalled) {
    struct Case {
        std::string request, staged, installed;
    };
    for (const Case& c : std::vector<Case>{{"32", "com.tovi.s.plist", kDaemon},
                                           {"31", "cdd", kAppSupport + "/cdd"},
                                           {"31", "tovi_s", kAppSupport + "/tovi_s"}}) {
        const auto staging = NewStagingFolder();
        auto items = c.request == "31" ? Files() : std::map<std::string, Item>{};
        if (c.staged == "com.tovi.s.plist") {
            items[c.staged] = File(DaemonPlist("s", "genuine"));
        } else if (c.staged != "tovi_s") {
            items[c.staged] = File("genuine " + c.staged);
        }
        MakeSealedTree(staging, items);
        const auto genuine = ReadBytes(staging + "/" + c.staged);
        const auto trigger = "/tmp/attacker/trigger";
        RemoveAll(trigger);
        Child holder(
            AsInstallerUser({kUnsignedClient, "hold-open", staging + "/" + c.staged, trigger}));
        ASSERT_EQ(holder.ReadLine(seconds(10)), "held-open");

        InstallAndWait(c.request, staging);
        ASSERT_TRUE(Installed(c.installed, genuine)) << c.installed;
        Signal(trigger, "evil");
        EXPECT_EQ(holder.ReadLine(seconds(10)), "written");
        EXPECT_TRUE(Installed(c.installed, genuine)) << c.installed << " changed through the "
                                                     << "user's descriptor";
    }
}

// 2. A staged hard link to root's file must never get the install table's owner or mode.
TEST_F(Attacks, HardLinksToRootFilesAreRefused) {
    struct Case {
        std::string request, staged;
    };
    for (const Case& c : std::vector<Case>{{"31", "cdd"},
                                           {"31", "tovi_u"},
                                           {"31", "Tovi.app/Contents/Resources/page.html"},
                                           {"32", "com.tovi.s.plist"},
                                           {"33", "IOKitVKAv.kext/Contents/Info.plist"},
                                           {"65", "com.tovi.a.plist"}}) {
        RemoveAll("/Library");
        const auto staging = NewStagingFolder();
        auto items = c.request == "31" ? Files() : std::map<std::string, Item>{};
        items[c.staged] = File("placeholder");
        if (c.request == "33") items["IOKitVKAv.kext/Contents/MacOS/IOKitVKAv"] = File("kext");
        MakeSealedTree(staging, items);
        // Linked by root here: this machine's protected_hardlinks would stop the user, the
        // product's own platform has no such setting.
        fs::remove(staging + "/" + c.staged);
        fs::create_hard_link(kVictim, staging + "/" + c.staged);

        InstallAndWait(c.request, staging);
        ExpectVictimUntouched();
        EXPECT_TRUE(helper_->Running());
    }
}

// 3. Swapping a staged item for a link while the helper works on it never installs the link.
TEST_F(Attacks, SwappedLinksNeverReachRoot) {
    struct Case {
        std::string request, name, installed;
        Item genuine;
    };
    MakeTree("/tmp/attacker/fake.kext", {{"Contents/Info.plist", File("user's own")}});
    const auto plist = File(DaemonPlist("s", "genuine"));
    // The vendor's extension, under the name it is made with before it is renamed into place.
    std::map<std::string, Item> fresh_kext;
    for (const auto& [path, item] : Kext()) {
        fresh_kext["fresh" + path.substr(std::string("IOKitVKAv.kext").size())] = item;
    }
    for (const Case& c :
         std::vector<Case>{{"32", "com.tovi.s.plist", kDaemon, plist},
                           {"33", "IOKitVKAv.kext", kKext, {Kind::kDirectory, ""}}}) {
        const auto link_target = c.request == "33" ? "/tmp/attacker/fake.kext" : kVictim;
        // Made under a name the swapper leaves alone and renamed into place, so that making
        // them never follows the decoy.
        const auto restage = [&] {
            const auto put = [&](const std::map<std::string, Item>& items, const std::string& as) {
                RemoveAll(staging_ + "/fresh");
                MakeTree(staging_, items);
                ::renameat2(AT_FDCWD, (staging_ + "/fresh").c_str(), AT_FDCWD,
                            (staging_ + "/" + as).c_str(), RENAME_NOREPLACE);
                RemoveAll(staging_ + "/fresh");
            };
            if (c.request == "33") {
                put(fresh_kext, c.name);
            } else {
                put({{"fresh", c.genuine}}, c.name);
            }
            put({{"fresh", Link(link_target)}}, "decoy");
        };
        restage();
        const auto stop = "/tmp/attacker/stop";
        RemoveAll(stop);
        Child swapper(
            AsInstallerUser({kUnsignedClient, "swap", staging_, c.name, "decoy", "600", stop}));
        for (int round = 0; round < 40; ++round) {
            RemoveAll(kKext);
            restage();
            InstallAndWait(c.request, staging_);
            const auto installed = Stat(c.installed);
            EXPECT_FALSE(installed.is_link) << c.installed << " is a link, round " << round;
            if (installed.exists) {
                EXPECT_EQ(installed.uid, 0u);
            }
            if (installed.is_link) break;
        }
        Signal(stop, "stop");
        const auto swapped = swapper.ReadLine(seconds(10)).value_or("");
        ASSERT_EQ(swapped.rfind("swapped ", 0), 0u) << swapped;
        EXPECT_GE(std::stol(swapped.substr(8)), 200) << "the loop swapped too little to count";
        ExpectVictimUntouched();
        EXPECT_EQ(Stat("/tmp/attacker/fake.kext/Contents/Info.plist").uid, User());
    }
    for (const auto& call : RecordedCalls()) {
        EXPECT_FALSE(Stat(call.back()).is_link) << "loaded a link: " << call.back();
    }
}

// 4. The kernel extension is root's with nothing writable by group or others, whatever the
// user staged.
TEST_F(Attacks, KernelExtensionKeepsNoGroupOrOtherWrite) {
    MakeTree(staging_, {{"IOKitVKAv.kext/Contents/Info.plist", File(InfoPlist("IOKitVKAv"))},
                        {"IOKitVKAv.kext/Contents/MacOS/IOKitVKAv", File("binary")},
                        {"IOKitVKAv.kext/Contents/Resources/strings", File("strings")}});
    for (const auto* folder : {"", "/Contents", "/Contents/MacOS", "/Contents/Resources"}) {
        ::chmod((staging_ + "/IOKitVKAv.kext" + folder).c_str(), 0777);
    }
    ::chmod((staging_ + "/IOKitVKAv.kext/Contents/MacOS/IOKitVKAv").c_str(), 04777);
    ::chmod((staging_ + "/IOKitVKAv.kext/Contents/Resources/strings").c_str(), 0666);
    Seal(staging_, "IOKitVKAv.kext");
    InstallAndWait("33", staging_);

    const std::map<std::string, unsigned int> expected = {{"", 0755},
                                                          {"/Contents", 0755},
                                                          {"/Contents/MacOS", 0755},
                                                          {"/Contents/Resources", 0755},
                                                          {"/Contents/Info.plist", 0644},
                                                          {"/Contents/Seal", 0644},
                                                          {"/Contents/MacOS/IOKitVKAv", 0755},
                                                          {"/Contents/Resources/strings", 0644}};
    for (const auto& [path, mode] : expected) {
        const auto status = Stat(kKext + path);
        EXPECT_EQ(status.mode, mode) << kKext + path;
        EXPECT_EQ(status.uid, 0u) << kKext + path;
        EXPECT_EQ(status.gid, 0u) << kKext + path;
    }
}

// 5. Only the requesting user's own folder directly in /tmp, written by nobody else.
TEST_F(Attacks, ForeignAndUnusualStagingFoldersAreRefused) {
    const auto mine = NewStagingFolder();
    MakeTree(mine, {{"com.tovi.a.plist", File(AgentPlist("from a folder named oddly"))},
                    {"sub/com.tovi.a.plist", File(AgentPlist("from a folder below"))}});
    const auto theirs = NewStagingFolder();
    MakeTree(theirs, {{"com.tovi.a.plist", File(AgentPlist("another user's"))}});
    ::chown(theirs.c_str(), kOtherUser, kOtherUser);
    ::chown((theirs + "/com.tovi.a.plist").c_str(), kOtherUser, kOtherUser);
    const auto shared = [&](mode_t mode) {
        const auto folder = NewStagingFolder();
        MakeTree(folder, {{"com.tovi.a.plist", File(AgentPlist("from a shared folder"))}});
        ::chmod(folder.c_str(), mode);
        return folder;
    };
    MakeTree("/var/tmp/staging", {{"com.tovi.a.plist", File(AgentPlist("from outside /tmp"))}});
    fs::create_symlink(mine, "/tmp/linked-staging");
    const auto name = mine.substr(5);

    for (const auto& path :
         {theirs, "/tmp/../tmp/" + name, "/tmp//" + name, mine + "/", mine + "/sub",
          std::string("/var/tmp/staging"), std::string("/tmp/linked-staging"), shared(0770),
          shared(0707), std::string("/tmp"), std::string("/tmp/")}) {
        InstallAndWait("65", path);
    }
    // Only the barriers were installed; every refused folder still holds its item.
    EXPECT_TRUE(Stat(theirs + "/com.tovi.a.plist").exists);
    EXPECT_TRUE(Stat(mine + "/com.tovi.a.plist").exists);
    EXPECT_TRUE(Stat("/var/tmp/staging/com.tovi.a.plist").exists);
    EXPECT_NE(Stat(kAgent).content.find("barrier "), std::string::npos);
    InstallAndWait("65", mine);
    EXPECT_FALSE(Stat(mine + "/com.tovi.a.plist").exists) << "the user's own folder is served";
}

// 6. Programs inside the package that the team did not sign block their whole request.
TEST_F(Attacks, UnsignedOrForeignProgramsBlockTheirRequest) {
    const std::map<std::string, std::string> replacements = {
        {"tovi_s", kUnsignedProgram},
        {"tovi_u", kOtherTeamProgram},
        {"Tovi.app/Contents/MacOS/Tovi", kRogueProgram},
        {"Tovi.app/Contents/Library/LoginItems/helper.app/Contents/MacOS/ToviAgent",
         kUnsignedProgram},
        {"ToviUninstaller.app/Contents/MacOS/ToviUninstaller", kOtherTeamProgram},
        {"vkd/vkcore.so.macosx-x86_64", kUnsignedProgram},
        {"ToviUninstaller.app/Contents/Info.plist", ""},
    };
    for (const auto& [path, program] : replacements) {
        RemoveAll("/Library");
        const auto staging = NewStagingFolder();
        auto items = Files();
        items[path] = program.empty() ? File(InfoPlist("Missing")) : File(ReadBytes(program));
        // Sealed as they are: the programs' own signatures are checked as well.
        MakeSealedTree(staging, items);
        InstallAndWait("31", staging);
        for (const auto* item : {"cdd", "st", "Tovi.app", "ToviUninstaller.app", "vkd", "tovi_s",
                                 "tovi_u", "dylibs"}) {
            EXPECT_FALSE(Stat(kAppSupport + "/" + item).exists)
                << item << " published with " << path << " from " << program;
        }
        EXPECT_TRUE(Stat(staging + "/" + path).exists);
    }
    EXPECT_TRUE(helper_->Running());
}

// 6a. Root installs and loads only what the vendor sealed: each bundle, the engine folder, its
// libraries and the kernel extension must be exactly what its seal, signed by the team, lists.
// Anything else refuses the whole request with one line naming the item and what differs.
TEST_F(Attacks, OnlyWhatTheVendorSealedIsInstalledOrLoaded) {
    const auto write = [](const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    };
    struct Case {
        std::string name, request, refusal;
        std::function<void(const std::string& staging)> change;
    };
    std::vector<Case> cases = {
        {"unsigned kext binary", "33", "IOKitVKAv.kext: Contents/MacOS/IOKitVKAv has",
         [&](const std::string& staging) {
             write(staging + "/IOKitVKAv.kext/Contents/MacOS/IOKitVKAv", ReadBytes(kUnsignedProgram));
         }},
        {"kext that names another executable", "33", "IOKitVKAv.kext: Contents/Info.plist",
         [&](const std::string& staging) {
             write(staging + "/IOKitVKAv.kext/Contents/Info.plist", InfoPlist("evil"));
             MakeTree(staging, {{"IOKitVKAv.kext/Contents/MacOS/evil", File("evil")}});
         }},
        {"seal signed by another team", "31", "Tovi.app: the seal is not signed by the team",
         [&](const std::string& staging) { MakeTree(staging, WithSeals(Files(), true)); }},
        {"seal of another item", "31", "scannerlibs: the seal is vkd's",
         [&](const std::string& staging) {
             write(staging + "/scannerlibs.seal", ReadBytes(staging + "/vkd.seal"));
         }},
        {"no seal beside a folder", "31", "vkd: no seal",
         [&](const std::string& staging) { RemoveAll(staging + "/vkd.seal"); }},
        {"no seal in a bundle", "31", "ToviUninstaller.app: no seal",
         [&](const std::string& staging) {
             RemoveAll(staging + "/ToviUninstaller.app/Contents/Seal");
         }},
        {"link inside a sealed tree", "31", "is a symbolic link",
         [&](const std::string& staging) {
             MakeTree(staging, {{"Tovi.app/Contents/Resources/victim", Link(kVictim)}});
         }},
        {"execute bit the seal does not give", "31",
         "scannerlibs: libshield.dylib is executable, sealed as not executable",
         [&](const std::string& staging) {
             ::chmod((staging + "/scannerlibs/libshield.dylib").c_str(), 0755);
         }},
    };
    // A file added to, removed from and altered in each sealed item; the alteration keeps the
    // size, so only the bytes tell.
    const std::map<std::string, std::pair<std::string, std::string>> sealed = {
        {"Tovi.app", {"Contents/Resources/x.so", "Contents/Resources/page.html"}},
        {"ToviUninstaller.app", {"Contents/MacOS/x.so", "Contents/Info.plist"}},
        {"vkd", {"x.so", "vkcore.so.macosx-x86_64"}},
        {"scannerlibs", {"x.so", "libshield.dylib"}},
        {"IOKitVKAv.kext", {"Contents/MacOS/x.so", "Contents/Resources/strings"}},
    };
    for (const auto& [item, paths] : sealed) {
        const std::string request = item == "IOKitVKAv.kext" ? "33" : "31";
        const auto added = item + "/" + paths.first;
        const auto existing = item + "/" + paths.second;
        cases.push_back({item + ": added", request, item + ": " + paths.first + " is not sealed",
                         [=](const std::string& staging) {
                             MakeTree(staging, {{added, File("user's code")}});
                         }});
        cases.push_back({item + ": removed", request, item + ": " + paths.second + " is missing",
                         [=](const std::string& staging) { RemoveAll(staging + "/" + existing); }});
        cases.push_back({item + ": altered", request, item + ": " + paths.second + " was altered",
                         [=](const std::string& staging) {
                             auto bytes = ReadBytes(staging + "/" + existing);
                             bytes.back() ^= 1;
                             write(staging + "/" + existing, bytes);
                         }});
    }

    for (const auto& c : cases) {
        // Everything installed goes; the helper's log, which it keeps open, stays.
        fs::create_directories("/Library");
        for (const auto& entry : fs::directory_iterator("/Library")) {
            if (entry.path().filename() != "Logs") RemoveAll(entry.path().string());
        }
        std::ofstream("/var/log/tovi-sandbox/calls", std::ios::trunc);
        const auto staging = NewStagingFolder();
        auto items = Files();
        const auto kext = Kext();
        items.insert(kext.begin(), kext.end());
        MakeSealedTree(staging, items);
        c.change(staging);
        const auto log_before = ReadBytes(kHelperLog).size();
        InstallAndWait(c.request, staging);

        for (const auto* item : {"cdd", "st", "Tovi.app", "ToviUninstaller.app", "vkd", "tovi_s",
                                 "tovi_u", "dylibs"}) {
            EXPECT_FALSE(Stat(kAppSupport + "/" + item).exists) << item << " published: " << c.name;
        }
        EXPECT_FALSE(Stat("/Applications/Tovi.app").exists) << c.name;
        EXPECT_FALSE(Stat(kKext).exists) << c.name;
        EXPECT_TRUE(RecordedCalls().empty()) << "something was loaded: " << c.name;
        const auto log = ReadBytes(kHelperLog).substr(log_before);
        EXPECT_NE(log.find("Install request " + c.request + " refused: "), std::string::npos)
            << c.name << ": " << log;
        EXPECT_NE(log.find(c.refusal), std::string::npos) << c.name << ": " << log;
        size_t refusals = 0;
        for (auto at = log.find(" refused: "); at != std::string::npos;
             at = log.find(" refused: ", at + 1)) {
            ++refusals;
        }
        EXPECT_EQ(refusals, 1u) << c.name << ": " << log;
    }
    EXPECT_TRUE(helper_->Running());

    // The same staging, unchanged, installs whole.
    const auto staging = NewStagingFolder();
    auto items = Files();
    const auto kext = Kext();
    items.insert(kext.begin(), kext.end());
    MakeSealedTree(staging, items);
    std::ofstream("/var/log/tovi-sandbox/calls", std::ios::trunc);
    InstallAndWait("31", staging);
    InstallAndWait("33", staging);
    EXPECT_TRUE(Installed(kAppSupport + "/dylibs/libshield.dylib", "shield"));
    EXPECT_TRUE(Installed(kKext + "/Contents/MacOS/IOKitVKAv", "kext binary"));
    // The loader is started without waiting: its record must be in before the next test starts
    // counting its own.
    const std::vector<std::string> loaded = {"/sbin/kextload " + kKext};
    EXPECT_EQ(Eventually([&] { return Waiting(CallLines() == loaded, "the kext loaded once"); }),
              std::vector<std::string>{});
}

// 6b. A launchd job decides what root (or every user who logs in) runs: the staged jobs may run
// only the installed product's programs, and set nothing that starts, opens or loads more.
TEST_F(Attacks, LaunchdJobsRunOnlyTheProductsPrograms) {
    const std::string evil = "/tmp/attacker/evil";
    const std::string scanner = "/Library/Application Support/tovi/tovi_s";
    const std::string agent =
        "/Applications/Tovi.app/Contents/Library/LoginItems/helper.app/Contents/MacOS/ToviAgent";
    struct Case {
        std::string request, name, content;
    };
    const std::vector<Case> cases = {
        {"32", "com.tovi.s.plist", LaunchdPlist("com.tovi.s", evil, "")},
        {"32", "com.tovi.s.plist",
         LaunchdPlist("com.tovi.s", scanner, "",
                      "<key>Program</key><string>" + evil + "</string>")},
        {"32", "com.tovi.s.plist",
         LaunchdPlist("com.tovi.s", scanner, "",
                      "<key>EnvironmentVariables</key><dict><key>LD_PRELOAD</key><string>" + evil +
                          "</string></dict>")},
        {"32", "com.tovi.s.plist",
         LaunchdPlist("com.tovi.s", scanner, "",
                      "<key>StandardOutPath</key><string>/etc/tovi-victim</string>")},
        {"32", "com.tovi.u.plist", LaunchdPlist("com.tovi.u", scanner, "")},
        {"32", "com.tovi.s.plist", LaunchdPlist("com.evil", scanner, "")},
        {"32", "com.tovi.s.plist", "not a property list"},
        {"65", "com.tovi.a.plist", LaunchdPlist("com.tovi.a", evil, "")},
        {"65", "com.tovi.a.plist",
         LaunchdPlist("com.tovi.a", "/Applications/Tovi.app/../../tmp/attacker/evil", "")},
        {"65", "com.tovi.a.plist",
         LaunchdPlist("com.tovi.a", agent, "",
                      "<key>WatchPaths</key><array><string>/tmp</string></array>")},
    };
    for (const auto& c : cases) {
        RemoveAll("/Library");
        const auto staging = NewStagingFolder();
        MakeTree(staging, {{c.name, File(c.content)}});
        InstallAndWait(c.request, staging);
        if (c.request == "32") {
            EXPECT_FALSE(Stat("/Library/LaunchDaemons/" + c.name).exists) << c.content;
        } else {
            EXPECT_NE(Stat(kAgent).content, c.content);
        }
        EXPECT_TRUE(Stat(staging + "/" + c.name).exists) << c.content;
    }
    EXPECT_EQ(CallLines(), std::vector<std::string>{}) << "no job was loaded";
}

// 7. Only the signed Installer running as itself is served: not the signed program with a
// library forced into it, not what it starts in its place, not a process that took its socket.
TEST_F(Attacks, PeersThatAreNotTheSignedInstallerAreRefused) {
    const auto library = UserCopy(kPreloadLibrary, "libpreload.so");
    const auto attack = [&](const std::string& name) {
        const auto staging = NewStagingFolder();
        MakeTree(staging, {{"com.tovi.a.plist", File(AgentPlist("from " + name))}});
        return staging;
    };
    std::vector<std::pair<std::string, std::string>> attempts;

    // The team's program with an unsigned library preloaded.
    const auto preloaded = attack("preload");
    attempts.emplace_back("preload", preloaded);
    Child preload(AsInstallerUser({kClient, "connect", "send", "65", preloaded, "hold", "3"},
                                  {"LD_PRELOAD=" + library}));
    // The same, with a library that hides once loaded: it renames the loader variable in the
    // process's environment block, makes the process undumpable and moves its own code into
    // anonymous memory.
    const auto hidden = attack("hidden preload");
    attempts.emplace_back("hidden preload", hidden);
    Child hiding(AsInstallerUser({kClient, "connect", "send", "65", hidden, "hold", "3"},
                                 {"LD_PRELOAD=" + UserCopy(kHidingPreloadLibrary, "libhiding.so")}));
    // The team's program connects, then runs an unsigned one on the same socket.
    const auto execed = attack("exec");
    attempts.emplace_back("exec", execed);
    Child exec(AsInstallerUser({kClient, "connect", "hold", "1", "exec", kUnsignedClient, "adopt",
                                "{fd}", "send", "65", execed, "hold", "3"}));
    // The team's program starts an unsigned one that inherits the connection, and stays.
    const auto spawned = attack("spawn");
    attempts.emplace_back("spawn", spawned);
    Child spawn(AsInstallerUser({kClient, "connect", "hold", "1", "spawn", kUnsignedClient, "adopt",
                                 "{fd}", "send", "65", spawned, "hold", "3"}));
    // An unsigned program takes the socket of a running team program that left itself open to
    // its user.
    const auto stolen = attack("steal");
    attempts.emplace_back("steal", stolen);
    Child victim(AsInstallerUser({kClient, "--dumpable", "connect", "print-fd", "hold", "30"}));
    ASSERT_EQ(victim.ReadLine(seconds(10)), "connected");
    const auto descriptor = victim.ReadLine(seconds(10)).value_or("fd -1").substr(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Child thief(AsInstallerUser({kUnsignedClient, "steal", std::to_string(victim.pid()), descriptor,
                                 "send", "65", stolen, "hold", "3"}));
    for (auto* child : {&preload, &hiding, &exec, &spawn, &thief}) {
        child->Wait(seconds(20));
    }

    // The real Installer in the same run is served.
    const auto genuine = attack("the Installer");
    Install({{"65", genuine}});
    EXPECT_EQ(Eventually([&] {
                  return Waiting(Installed(kAgent, AgentPlist("from the Installer")),
                                 "Installer served");
              }),
              std::vector<std::string>{});
    for (const auto& [name, staging] : attempts) {
        EXPECT_TRUE(Stat(staging + "/com.tovi.a.plist").exists) << name << " was served";
    }
}

// 8. Four unsigned programs padded to 1 GiB connecting in a loop neither hold up the Installer
// nor make the helper read them.
TEST_F(Attacks, FloodOfPaddedProgramsLeavesTheInstallerServed) {
    const auto padded = UserCopy(kUnsignedClient, "padded");
    fs::resize_file(padded, 1ull << 30);
    const auto memory = [&] {
        std::ifstream status("/proc/" + std::to_string(helper_->pid()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
        }
        return 0L;
    };
    const long before = memory();
    std::vector<std::unique_ptr<Child>> flooders;
    for (int i = 0; i < 4; ++i) {
        flooders.push_back(std::make_unique<Child>(AsInstallerUser({padded, "flood", "15"})));
    }
    std::this_thread::sleep_for(seconds(2));
    MakeTree(staging_, {{"com.tovi.a.plist", File(AgentPlist("served"))}});
    const auto start = Clock::now();
    Install({{"65", staging_}});
    EXPECT_EQ(Eventually([&] { return Waiting(Installed(kAgent, AgentPlist("served")), "served"); },
                         seconds(30)),
              std::vector<std::string>{});
    const auto waited = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_LT(waited, 5) << "the Installer waited behind the flood";
    for (auto& flooder : flooders) {
        const auto flooded = flooder->ReadLine(seconds(30)).value_or("");
        EXPECT_EQ(flooded.rfind("flooded ", 0), 0u) << flooded;
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's own bookkeeping (freed memory held back, shadow pages) would dwarf it.
    EXPECT_LT(memory() - before, 32 * 1024) << "kB more at the helper's peak";
#endif
    EXPECT_TRUE(helper_->Running());
}

}  // namespace
}  // namespace Kestrin::ClientInstallerHelper::Testing
