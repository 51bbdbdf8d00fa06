// The real helper, as root in the sandbox, driven over its real socket by the signed test
// clients. Each test stages a tree as the user would and checks the installed result.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/zip.h"
#include "helper_testing/helper_test_support.h"

namespace Kestrin::ClientInstallerHelper::Testing {
namespace {

namespace fs = boost::filesystem;
using Kind = Item::Kind;
using std::chrono::seconds;

const std::string kAppSupport = "/Library/Application Support/tovi";

// Stages `items` as the vendor sealed them; returns them with their seals, which the installed
// bundles then hold too.
std::map<std::string, Item> StageSealed(const std::string& root,
                                        const std::map<std::string, Item>& items) {
    // Callers that compare the result must pass the returned map to InstalledFiles, not the one
    // they gave, because the installed bundles contain the seals added here.
    auto sealed = WithSeals(items);
    MakeTree(root, sealed);
    return sealed;
}

// An extension already in "/Library/Extensions" (root's folder), sealed or not.
void PlaceKext(const std::map<std::string, Item>& kext, bool sealed) {
    // Both ways leave the extension's files with the user as owner, and only the folder around
    // them is given back to root afterwards. Tests use that owner to see whether the helper
    // replaced the extension.
    if (sealed) {
        MakeSealedTree("/Library/Extensions", kext);
    } else {
        MakeTree("/Library/Extensions", kext);
    }
    ::chown("/Library/Extensions", 0, 0);
    ::chmod("/Library/Extensions", 0755);
}

struct Expected {
    Kind kind;
    unsigned int mode;  // ignored for links
    std::string content;
};

// Where each staged item lands and with which mode.
std::map<std::string, Expected> InstalledFiles(const std::map<std::string, Item>& staged) {
    // Builds the expected result in two passes. The first sends each staged file to its target by
    // the first part of its path; the second adds the folders, which the staged map doesn't list
    // but Compare needs, since it reports unlisted folders as extra.
    std::map<std::string, Expected> expected;
    // Collects the folders below top from the parents of the staged files. "vkd/defs-1/base.vdb"
    // with top "vkd" gives "vkd/defs-1"; top itself is left out because it has a mode of its own.
    auto staged_dirs = [&](const std::string& top) {
        std::set<std::string> dirs;
        for (const auto& [path, item] : staged) {
            if (path.rfind(top + "/", 0) != 0) continue;
            for (auto p = fs::path(path).parent_path(); p.string().size() > top.size();
                 p = p.parent_path()) {
                dirs.insert(p.string());
            }
        }
        return dirs;
    };
    for (const auto& [path, item] : staged) {
        // "scannerlibs/libshield.dylib" splits into "scannerlibs" and "/libshield.dylib", which
        // lets the first part be renamed to "dylibs". A path without a slash is all top, and rest
        // stays empty.
        auto top = path.substr(0, path.find('/'));
        auto rest = path.size() > top.size() ? path.substr(top.size()) : "";
        Expected e{item.kind, 0, item.content};
        std::string target;
        // Only the first part of the path is tested, so a seal beside a bundle is skipped while
        // one inside a bundle is still expected in the installed tree.
        if (top.size() > 5 && top.substr(top.size() - 5) == ".seal") {
            continue;  // checked, not installed
        } else if (top == "com.tovi.s.plist" || top == "com.tovi.u.plist") {
            target = "/Library/LaunchDaemons/" + top, e.mode = 0400;
        } else if (top == "com.tovi.a.plist") {
            target = "/Library/LaunchAgents/" + top, e.mode = 0644;
        } else if (top == "IOKitVKAv.kext") {
            target = "/Library/Extensions/" + path, e.mode = 0644;
        } else if (top == "tovi_s" || top == "tovi_u") {
            target = kAppSupport + "/" + top, e.mode = 0770;
        } else if (top == "scannerlibs") {
            target = kAppSupport + "/dylibs" + rest, e.mode = 0400;
        } else if (top == "vkd") {
            target = kAppSupport + "/" + path, e.mode = 0660;
        } else if (top == "Tovi.app" || top == "ToviUninstaller.app") {
            target = kAppSupport + "/" + path;
            bool executable =
                rest == "/Contents/MacOS/Tovi" || rest == "/Contents/MacOS/ToviUninstaller" ||
                rest == "/Contents/Library/LoginItems/helper.app/Contents/MacOS/ToviAgent";
            // Others may run the three named programs, mode 0625, but only read the rest of the
            // bundle, mode 0624. The names must agree with the executables Product() writes into
            // the Info.plist files.
            e.mode = executable ? 0625 : 0624;
        } else {
            // What is left are the single data files. "st" is the one that others may read as
            // well.
            target = kAppSupport + "/" + top, e.mode = top == "st" ? 0624 : 0620;
        }
        expected[target] = e;
    }
    // The slash means that something must be staged below the folder. A map with only the
    // databases therefore expects no bundles, libraries or engine.
    auto has = [&](const std::string& top) {
        return std::any_of(staged.begin(), staged.end(),
                           [&](const auto& entry) { return entry.first.rfind(top + "/", 0) == 0; });
    };
    for (const std::string top : {"Tovi.app", "ToviUninstaller.app", "vkd", "IOKitVKAv.kext"}) {
        if (!has(top)) continue;
        bool kext = top == "IOKitVKAv.kext";
        std::string base = kext ? "/Library/Extensions/" : kAppSupport + "/";
        for (const auto& dir : staged_dirs(top)) {
            // Folders inside a bundle or the engine get 0725 and the topmost one 0705, so only the
            // inner ones have the group write bit. An extension has 0755 throughout.
            expected[base + dir] = {Kind::kDirectory, kext ? 0755u : 0725u, ""};
        }
        expected[base + top] = {Kind::kDirectory, kext ? 0755u : 0705u, ""};
    }
    // Added whatever was staged, so this function fits only requests that create the support
    // folder. The leading 1 is the sticky bit.
    expected[kAppSupport] = {Kind::kDirectory, 01725, ""};
    if (has("scannerlibs")) {
        expected[kAppSupport + "/dylibs"] = {Kind::kDirectory, 0705, ""};
    }
    if (has("vkd")) {
        // The engine is expected under a second name too. at() throws if anything below vkd is
        // staged without this file, so such a map can't be used here.
        expected[kAppSupport + "/vkd/vkcore.so"] = {
            Kind::kFile, 0660, staged.at("vkd/vkcore.so.macosx-x86_64").content};
    }
    return expected;
}

// Mismatches between the installed trees and `expected`, with extra entries when asked.
std::vector<std::string> Compare(const std::map<std::string, Expected>& expected,
                                 bool check_extra = true) {
    // Returns texts and not a bool, so a failed comparison with an empty list prints each
    // difference. One entry gathers all that is wrong with a path, for example its owner and its
    // mode together.
    std::vector<std::string> mismatches;
    for (const auto& [path, e] : expected) {
        auto status = Stat(path);
        if (!status.exists) {
            mismatches.push_back("missing " + path);
            continue;
        }
        std::ostringstream problem;
        if (status.uid != 0 || status.gid != 0)
            problem << " owner " << status.uid << ":" << status.gid;
        if (status.is_link != (e.kind == Kind::kLink)) problem << " kind";
        // Linux doesn't use the mode of a link, so it isn't compared.
        if (e.kind != Kind::kLink && status.mode != e.mode)
            problem << std::oct << " mode 0" << status.mode;
        // For links this compares the target; folders have no content to compare.
        if (e.kind != Kind::kDirectory && status.content != e.content)
            problem << " content '" << status.content << "'";
        if (!problem.str().empty()) mismatches.push_back(path + problem.str());
    }
    if (!check_extra) return mismatches;
    for (const auto* root : {kAppSupport.c_str(), "/Library/Extensions", "/Library/LaunchDaemons",
                             "/Library/LaunchAgents"}) {
        boost::system::error_code error;
        // A root that doesn't exist sets error and skips the loop, which counts as having no extra
        // entries. The walk doesn't enter linked folders. "/Applications" is not among the roots,
        // so tests check the links there themselves.
        for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
             it.increment(error)) {
            if (!expected.count(it->path().string()))
                mismatches.push_back("extra " + it->path().string());
        }
    }
    return mismatches;
}

// What the install-files request alone takes.
std::map<std::string, Item> FilesOnly(const std::string& tag) {
    auto items = StagedProduct(tag);
    std::erase_if(items, [](const auto& entry) {
        return entry.first.rfind("IOKitVKAv.kext", 0) == 0 ||
               entry.first.rfind("com.tovi.", 0) == 0;
    });
    return items;
}

class InstallRequests : public ::testing::Test {
  protected:
    void SetUp() override {
        // The installed trees, the staging folder and the record of loader calls are all reset
        // before the helper starts, so what a test finds afterwards comes from its own run.
        for (const auto* path : {"/Library", "/Applications"}) RemoveAll(path);
        kStaging = NewStagingFolder();
        std::ofstream("/var/log/tovi-sandbox/calls", std::ios::trunc);
        helper_ = StartHelper();
    }

    // Keys are relative to root: the cut at root.size() + 1 also drops the slash, so root must not
    // end with one. Call it before sending requests, as installing empties the staging folder.
    std::map<std::string, unsigned long> Inodes(const std::string& root) {
        std::map<std::string, unsigned long> inodes;
        for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
            inodes[it->path().string().substr(root.size() + 1)] = Stat(it->path().string()).inode;
        }
        return inodes;
    }

    // Sends the requests and returns the client's report of them. The client stays connected
    // until the test ends, as the Installer does: a peer that is gone before the helper has
    // checked its signature is refused.
    std::vector<std::string> Send(const std::string& client,
                                  const std::vector<std::string>& requests) {
        std::vector<std::string> args{client, "connect"};
        for (const auto& request : requests) {
            args.insert(args.end(), {"send", request});
            // These two requests are sent without a folder; the others name the staging folder.
            if (request != "34" && request != "99") args.push_back(kStaging);
        }
        args.insert(args.end(), {"expect-closed", "120"});
        // The client is kept in the fixture, so it outlives this call. Its closing "expect-closed"
        // step keeps it connected while the test looks at the result.
        clients_.push_back(std::make_unique<Child>(AsInstallerUser(args)));
        std::vector<std::string> lines;
        // The client prints "connected" and then one line per request, so there is one line more
        // than requests: four requests give five lines. A line that doesn't come within 15 seconds
        // is left out, which makes the caller's comparison fail. The lines show that requests were
        // sent, not that they were handled, so callers still have to wait for the results.
        for (std::size_t i = 0; i <= requests.size(); ++i) {
            if (auto line = clients_.back()->ReadLine(seconds(15))) lines.push_back(*line);
        }
        return lines;
    }

    std::string kStaging;
    std::unique_ptr<Child> helper_;
    // Declared after helper_ and so destroyed before it: the clients end first, then the helper.
    std::vector<std::unique_ptr<Child>> clients_;
};

TEST_F(InstallRequests, InstallsTheWholeProductWithRootOwnersAndModes) {
    auto staged = StageSealed(kStaging, StagedProduct("1"));
    auto inodes = Inodes(kStaging);

    auto output = Send(kClient, {"31", "32", "33", "65"});
    EXPECT_EQ(output,
              (std::vector<std::string>{"connected", "sent 31", "sent 32", "sent 33", "sent 65"}));

    auto expected = InstalledFiles(staged);
    // The loaders run in parallel with the helper; wait for their records too.
    EXPECT_EQ(Eventually([&] {
                  auto mismatches = Compare(expected);
                  if (CallLines().size() < 3) mismatches.push_back("loaders not run yet");
                  return mismatches;
              }),
              std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(kStaging)) << "installed items are gone from the staging folder";
    // Root's own copies, never the user's files.
    EXPECT_NE(Stat(kAppSupport + "/Tovi.app/Contents/MacOS/Tovi").inode,
              inodes["Tovi.app/Contents/MacOS/Tovi"]);
    EXPECT_NE(Stat(kAppSupport + "/cdd").inode, inodes["cdd"]);
    EXPECT_EQ(Stat(kAppSupport + "/vkd/vkcore.so").inode,
              Stat(kAppSupport + "/vkd/vkcore.so.macosx-x86_64").inode);
    for (const auto* app : {"Tovi.app", "ToviUninstaller.app"}) {
        auto link = Stat(std::string("/Applications/") + app);
        EXPECT_TRUE(link.is_link);
        EXPECT_EQ(link.content, kAppSupport + "/" + app);
    }
    // The loaders are started without waiting, so their records may come in any order.
    auto calls = CallLines();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "/bin/launchctl load /Library/LaunchDaemons/com.tovi.s.plist",
                         "/bin/launchctl load /Library/LaunchDaemons/com.tovi.u.plist",
                         "/sbin/kextload /Library/Extensions/IOKitVKAv.kext"}))
        << "the launch agent is installed but not loaded";
    EXPECT_TRUE(helper_->Running());
}

// The development package as the Installer unpacks it: every request installs its part.
TEST_F(InstallRequests, TheDevelopmentPackageInstallsWhole) {
    const std::string package = "/var/tmp/package.zip";
    // The package is written by a separate program, so its contents aren't known here. The test
    // therefore checks that one or more entries of each part exist, and not their bytes or modes.
    ASSERT_EQ(Child({TOVI_VENDOR_SIM, "--write-package", package}).Wait(seconds(60)), 0);
    Utilities::Zip::UnzipFile(package, kStaging);
    // The test unpacks as itself, so the entries are handed to the user, from whom the helper
    // normally gets them.
    for (fs::recursive_directory_iterator it(kStaging), end; it != end; ++it) {
        ::lchown(it->path().c_str(), User(), User());
    }
    Send(kClient, {"31", "32", "33", "65"});
    EXPECT_EQ(Eventually([&] {
                  std::vector<std::string> missing;
                  for (const auto& path :
                       {kAppSupport + "/tovi_s", kAppSupport + "/Tovi.app/Contents/MacOS/Tovi",
                        kAppSupport + "/vkd/vkcore.so", kAppSupport + "/dylibs",
                        std::string("/Library/LaunchDaemons/com.tovi.u.plist"),
                        std::string("/Library/LaunchAgents/com.tovi.a.plist"),
                        std::string("/Library/Extensions/IOKitVKAv.kext/Contents/Info.plist")}) {
                      if (!Stat(path).exists) missing.push_back(path);
                  }
                  return missing;
              }),
              std::vector<std::string>{});
    // An empty folder shows that the requests together took everything in the package, so an item
    // that no request knows would be noticed.
    EXPECT_TRUE(fs::is_empty(kStaging));
    EXPECT_TRUE(helper_->Running());
}

// Uses no fixture and starts the helper directly, because StartHelper() throws when no socket
// appears.
TEST(HelperStart, UnusableSocketPathEndsWithStatusZero) {
    // A directory with content at the socket path is not removed, so the bind fails.
    RemoveAll("/var/kviucss");
    MakeTree("/var/kviucss", {{"keep", File("x")}});
    Child helper({TOVI_HELPER_PATH});
    EXPECT_EQ(helper.Wait(seconds(10)), 0);
    EXPECT_TRUE(Stat("/var/kviucss/keep").exists);
    // Needed for the tests that follow: StartHelper() clears the path with unlink, which can't
    // remove a folder.
    RemoveAll("/var/kviucss");
}

TEST_F(InstallRequests, ReinstallReplacesBundlesEngineAndLibrariesCompletely) {
    auto first = StageSealed(kStaging, FilesOnly("1"));
    Send(kClient, {"31"});
    // The first install must be complete before the second set is staged in the same folder, or
    // the helper could take a mixture of both.
    ASSERT_EQ(Eventually([&] { return Compare(InstalledFiles(first)); }),
              std::vector<std::string>{});
    auto second = StageSealed(kStaging, FilesOnly("2"));
    auto link_before = Stat("/Applications/Tovi.app");
    Send(kClient, {"31"});

    // The comparison also lists extra entries, so a file from the first run such as "index-1.html"
    // or "libshield_1.dylib" makes it fail. Merging the new bundle into the old one would not
    // pass.
    EXPECT_EQ(Eventually([&] { return Compare(InstalledFiles(second)); }),
              std::vector<std::string>{});
    auto link_after = Stat("/Applications/Tovi.app");
    EXPECT_EQ(link_after.inode, link_before.inode) << "the existing link stays as it is";
    EXPECT_EQ(link_after.content, kAppSupport + "/Tovi.app");
}

TEST_F(InstallRequests, ExistingApplicationsEntryIsKept) {
    fs::create_directories("/Applications");
    // An empty item map creates just the folder itself, owned by the user. It stands where the
    // helper would otherwise place its link.
    MakeTree("/Applications/Tovi.app", {});
    auto staged = StageSealed(kStaging, FilesOnly("1"));
    Send(kClient, {"31"});
    EXPECT_EQ(Eventually([&] { return Compare(InstalledFiles(staged)); }),
              std::vector<std::string>{});
    auto entry = Stat("/Applications/Tovi.app");
    EXPECT_FALSE(entry.is_link);
    EXPECT_EQ(entry.uid, User());
}

TEST_F(InstallRequests, StagingWithOnlyDatabasesEndsTheHelperAtTheLibrariesStep) {
    std::map<std::string, Item> databases;
    for (const auto* name : {"cdd", "fdd", "wcdd", "wfdd", "ydd", "vkdb", "st"})
        databases[name] = File(name);
    MakeTree(kStaging, databases);
    Send(kClient, {"31"});

    // Waiting for the exit makes polling unnecessary: nothing changes after it. The databases are
    // compared afterwards, which shows that they were installed before the helper ended and were
    // not rolled back.
    EXPECT_EQ(helper_->Wait(seconds(10)), 0);
    EXPECT_EQ(Compare(InstalledFiles(databases)), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(kStaging));
}

TEST_F(InstallRequests, DaemonsRequestWithOnlyTheUpdaterInstallsAndLoadsThatOne) {
    MakeTree(kStaging, {{"com.tovi.u.plist", File(DaemonPlist("u"))}});
    Send(kClient, {"32"});
    EXPECT_EQ(Eventually([] {
                  return CallLines().empty() ? std::vector<std::string>{"no call"}
                                         : std::vector<std::string>{};
              }),
              std::vector<std::string>{});
    EXPECT_EQ(CallLines(), std::vector<std::string>{
                           "/bin/launchctl load /Library/LaunchDaemons/com.tovi.u.plist"});
    EXPECT_EQ(Compare({{"/Library/LaunchDaemons/com.tovi.u.plist",
                        {Kind::kFile, 0400, DaemonPlist("u")}}}),
              std::vector<std::string>{});
}

TEST_F(InstallRequests, UnknownRequestIsIgnoredAndInstalledKextIsLeftAlone) {
    const std::map<std::string, Item> old_kext = {
        {"IOKitVKAv.kext/Contents/Info.plist", File(InfoPlist("IOKitVKAv"))},
        {"IOKitVKAv.kext/Contents/MacOS/IOKitVKAv", File("old")}};
    PlaceKext(old_kext, true);
    StageSealed(kStaging, {{"IOKitVKAv.kext/Contents/Info.plist", File(InfoPlist("IOKitVKAv"))},
                           {"IOKitVKAv.kext/Contents/MacOS/IOKitVKAv", File("new")},
                           {"com.tovi.a.plist", File(AgentPlist())}});
    // The agent request after the others shows when they have all been handled.
    auto output = Send(kClient, {"99", "33", "65"});
    EXPECT_EQ(output, (std::vector<std::string>{"connected", "sent 99", "sent 33", "sent 65"}));
    EXPECT_EQ(Eventually([] {
                  return Compare({{"/Library/LaunchAgents/com.tovi.a.plist",
                                   {Kind::kFile, 0644, AgentPlist()}}},
                                 false);
              }),
              std::vector<std::string>{});
    // Taken from the staging folder as if it had been installed: only a refused item stays.
    EXPECT_FALSE(Stat(kStaging + "/IOKitVKAv.kext").exists);
    auto installed = Stat("/Library/Extensions/IOKitVKAv.kext/Contents/MacOS/IOKitVKAv");
    EXPECT_EQ(installed.content, "old");
    EXPECT_EQ(installed.uid, User());
    EXPECT_EQ(CallLines(), std::vector<std::string>{});
    EXPECT_TRUE(helper_->Running());
}

// An installed extension that no longer matches its seal (changed, or from before seals) is
// unloaded and replaced by the staged one, which is loaded; one the vendor did not seal is never
// loaded.
TEST_F(InstallRequests, InstalledKextThatNoLongerMatchesItsSealIsReplaced) {
    const auto kext = [](const std::string& binary) {
        return std::map<std::string, Item>{
            {"IOKitVKAv.kext/Contents/Info.plist", File(InfoPlist("IOKitVKAv"))},
            {"IOKitVKAv.kext/Contents/MacOS/IOKitVKAv", File(binary)}};
    };
    const std::string installed = "/Library/Extensions/IOKitVKAv.kext/Contents/MacOS/IOKitVKAv";
    for (const bool sealed_before : {true, false}) {
        RemoveAll("/Library");
        std::ofstream("/var/log/tovi-sandbox/calls", std::ios::trunc);
        PlaceKext(kext("old"), sealed_before);
        std::ofstream(installed, std::ios::app) << " changed";
        StageSealed(kStaging, kext("new"));
        Send(kClient, {"33"});
        EXPECT_EQ(Eventually([&] {
                      return Stat(installed).content == "new"
                                 ? std::vector<std::string>{}
                                 : std::vector<std::string>{"not replaced: " + Stat(installed).content};
                  }),
                  std::vector<std::string>{});
        EXPECT_EQ(Stat(installed).uid, 0u);
        const std::vector<std::string> loaded = {
            "/sbin/kextunload /Library/Extensions/IOKitVKAv.kext",
            "/sbin/kextload /Library/Extensions/IOKitVKAv.kext"};
        EXPECT_EQ(Eventually([&] {
                      return CallLines() == loaded ? std::vector<std::string>{}
                                               : std::vector<std::string>{"not loaded once"};
                  }),
                  std::vector<std::string>{})
            << (sealed_before ? "sealed before" : "never sealed");
    }
}

TEST_F(InstallRequests, PeersOfAnotherTeamOrUnsignedAreDisconnectedAndTheHelperKeepsServing) {
    MakeTree(kStaging, {{"com.tovi.a.plist", File(AgentPlist())}});
    for (const auto& client : {kOtherTeamClient, kUnsignedClient}) {
        EXPECT_EQ(
            RunClient(client, {"connect", "expect-closed", "5", "send", "65", kStaging}).at(1),
            "closed")
            << client;
    }
    // The staged plist is still there, so the refused peers' request had no effect. The accepted
    // client then needs it for its own request to the same helper.
    EXPECT_TRUE(Stat(kStaging + "/com.tovi.a.plist").exists);
    EXPECT_EQ(Send(kClient, {"65"}), (std::vector<std::string>{"connected", "sent 65"}));
    EXPECT_EQ(Eventually([] {
                  return Compare({{"/Library/LaunchAgents/com.tovi.a.plist",
                                   {Kind::kFile, 0644, AgentPlist()}}});
              }),
              std::vector<std::string>{});
}

// Links planted in the user's staging tree never hand root's changes to their targets: a request
// with a link anywhere in what it installs is refused whole.
TEST_F(InstallRequests, PlantedLinksRefuseTheirRequestAndLeaveTheirTargetsUnchanged) {
    MakeTree("/victim", {{"file", File("secret")},
                         {"dir/inner", File("inner")},
                         {"Contents/Info.plist", File(InfoPlist("x"))},
                         {"Contents/MacOS/x", File("x")}});
    ::chmod("/victim/file", 0600);
    std::vector<std::string> victims{"/victim", "/victim/file", "/victim/dir", "/victim/dir/inner",
                                     "/victim/Contents/MacOS/x"};
    std::map<std::string, Status> before;
    for (const auto& path : victims) before[path] = Stat(path);

    const std::vector<std::map<std::string, Item>> plantings = {
        {{"Tovi.app/Contents/Resources/link-to-file", Link("/victim/file")}},
        {{"Tovi.app/Contents/Resources/link-to-dir", Link("/victim/dir")}},
        {{"Tovi.app/Contents/Info.plist", File(InfoPlist("../../../../../../../../victim/file"))}},
        {{"vkd/link-to-dir", Link("/victim/dir")}},
        {{"scannerlibs/link-to-file", Link("/victim/file")}},
        {{"cdd", Link("/victim/file")}},
        {{"ToviUninstaller.app", Link("/victim")}},
    };
    for (const auto& planted : plantings) {
        RemoveAll(kStaging);
        // Planted after sealing, as a user would change what the vendor sealed.
        StageSealed(kStaging, StagedProduct("1"));
        for (const auto& [path, item] : planted) {
            RemoveAll(kStaging + "/" + path);
        }
        MakeTree(kStaging, planted);
        const auto agent = "agent " + planted.begin()->first;
        MakeTree(kStaging, {{"com.tovi.a.plist", File(AgentPlist(agent))}});
        ::lchown(kStaging.c_str(), User(), User());

        // The agent request after the others shows when they have been handled.
        EXPECT_EQ(Send(kClient, {"31", "33", "65"}),
                  (std::vector<std::string>{"connected", "sent 31", "sent 33", "sent 65"}));
        EXPECT_EQ(Eventually([&] {
                      return Stat("/Library/LaunchAgents/com.tovi.a.plist").content ==
                                     AgentPlist(agent)
                                 ? std::vector<std::string>{}
                                 : std::vector<std::string>{"agent not installed"};
                  }),
                  std::vector<std::string>{});
        for (const auto& path : victims) {
            auto after = Stat(path);
            EXPECT_EQ(after.uid, before[path].uid) << path;
            EXPECT_EQ(after.mode, before[path].mode) << path;
        }
        for (const auto* item : {"cdd", "Tovi.app", "ToviUninstaller.app", "vkd", "dylibs"}) {
            EXPECT_FALSE(Stat(kAppSupport + "/" + item).exists)
                << item << " published although " << planted.begin()->first << " is planted";
        }
        EXPECT_FALSE(Stat("/Applications/ToviUninstaller.app").exists);
        EXPECT_TRUE(Stat(kStaging + "/tovi_s").exists) << "a refused request leaves the staging";
    }
    EXPECT_TRUE(helper_->Running());
}

}  // namespace
}  // namespace Kestrin::ClientInstallerHelper::Testing
