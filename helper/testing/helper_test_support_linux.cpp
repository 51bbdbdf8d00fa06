#include "helper_testing/helper_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "codesign/signer.h"
#include "foundation/release_reference.h"
#include "foundation/seal.h"
#include "messaging/shared_names.h"

namespace Kestrin::ClientInstallerHelper::Testing {

namespace fs = boost::filesystem;

// These strings are built during static initialization, so initializers in other source files must
// not read them.
const std::string kClient = TOVI_TEST_CLIENT;
const std::string kOtherTeamClient = TOVI_TEST_CLIENT_OTHER_TEAM;
const std::string kUnsignedClient = TOVI_TEST_CLIENT_UNSIGNED;
const std::string kTeamProgram = TOVI_TEST_PROGRAM_TEAM;
const std::string kOtherTeamProgram = TOVI_TEST_PROGRAM_OTHER_TEAM;
const std::string kRogueProgram = TOVI_TEST_PROGRAM_ROGUE;
const std::string kUnsignedProgram = TOVI_TEST_PROGRAM_UNSIGNED;
const std::string kPreloadLibrary = TOVI_TEST_PRELOAD_LIBRARY;
const std::string kHidingPreloadLibrary = TOVI_TEST_HIDING_PRELOAD_LIBRARY;

unsigned int User() {
    return Kestrin::Testing::SandboxUser().uid;
}

std::vector<std::string> AsInstallerUser(std::vector<std::string> argv,
                                         const std::vector<std::string>& environment) {
    // The second insert lands in front of the first: {client, "connect"} with {"LD_PRELOAD=x"}
    // becomes /usr/bin/env LD_PRELOAD=x client connect. Only the program that env starts sees the
    // variable, not env itself.
    if (!environment.empty()) {
        argv.insert(argv.begin(), environment.begin(), environment.end());
        argv.insert(argv.begin(), "/usr/bin/env");
    }
    return Kestrin::Testing::AsUser(std::move(argv));
}

std::unique_ptr<Child> StartHelper() {
    // A socket file left by an earlier helper would end the wait below at once, so it is removed
    // before the new one starts.
    auto socket = Shared::kInstallerToHelperCommandConnectionString;
    ::unlink(socket.c_str());
    auto helper = std::make_unique<Child>(std::vector<std::string>{TOVI_HELPER_PATH});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    struct stat status {};
    while (::stat(socket.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) {
        if (std::chrono::steady_clock::now() > deadline || !helper->Running()) {
            throw std::runtime_error("the helper did not start listening");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return helper;
}

std::vector<std::string> RunClient(const std::string& client,
                                   const std::vector<std::string>& args) {
    std::vector<std::string> argv{client};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(AsInstallerUser(argv));
    std::vector<std::string> lines;
    // The 60 seconds apply to each line, not to the whole run. An empty line still counts as
    // output; only a missing one ends the loop.
    while (auto line = child.ReadLine(std::chrono::seconds(60))) {
        lines.push_back(*line);
    }
    child.Wait(std::chrono::seconds(10));
    return lines;
}

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void MakeTree(const std::string& root, const std::map<std::string, Item>& items) {
    const unsigned int user = User();
    // True only when the folder was made here, so a later call keeps a mode set in between, such
    // as the 0755 of /tmp/attacker.
    if (fs::create_directories(root)) {
        ::chmod(root.c_str(), 0700);
    }
    ::chown(root.c_str(), user, user);
    for (const auto& [relative, item] : items) {
        fs::path path = fs::path(root) / relative;
        // Climbs from the item's folder to just below the root: for /tmp/x and a/b/c it visits
        // /tmp/x/a/b, then /tmp/x/a. The first step creates all missing levels; the others are
        // still needed to change each owner.
        for (auto parent = path.parent_path(); parent.string().size() > root.size();
             parent = parent.parent_path()) {
            if (!fs::exists(parent)) {
                fs::create_directories(parent);
            }
            ::chown(parent.c_str(), user, user);
        }
        switch (item.kind) {
            case Item::Kind::kFile: {
                // The temporary stream closes at the end of this statement, so the bytes are
                // written before mode and owner change.
                std::ofstream(path.string(), std::ios::binary) << item.content;
                ::chmod(path.c_str(), 0644);
                break;
            }
            case Item::Kind::kDirectory:
                fs::create_directories(path);
                ::chmod(path.c_str(), 0755);
                break;
            case Item::Kind::kLink:
                // Throws if the path already exists. The lchown below changes the link itself;
                // chown would hand its target, perhaps root's file, to the user.
                fs::create_symlink(item.content, path);
                break;
        }
        ::lchown(path.c_str(), user, user);
    }
}

const std::vector<std::string> kSealedItems = {"Tovi.app", "ToviUninstaller.app", "IOKitVKAv.kext",
                                               "vkd", "scannerlibs"};

Utilities::Releases::Release BuildRelease() {
    return Utilities::Releases::BuildRelease();
}

Utilities::Releases::Release MakeRelease(const std::string& text) {
    return Utilities::Releases::ParseRelease(text);
}

void Seal(const std::string& root, const std::string& item, bool other_team,
          const std::optional<Utilities::Releases::Release>& release) {
    // The seal describes the item as it is now, so contents and modes must be final before this
    // call.
    const auto named = release.value_or(BuildRelease());
    const auto seal = other_team ? CodeSign::SealItem(root + "/" + item, TOVI_TEST_OTHER_CERT,
                                                      TOVI_TEST_OTHER_KEY, named)
                                 : CodeSign::SealItem(root + "/" + item, TOVI_TEST_TEAM_CERT,
                                                      TOVI_TEST_TEAM_KEY, named);
    ::chown(seal.c_str(), User(), User());
}

std::map<std::string, Item> WithSeals(std::map<std::string, Item> items, bool other_team,
                                      const std::optional<Utilities::Releases::Release>& release) {
    const std::string scratch = "/var/tmp/tovi-test-seals";
    RemoveAll(scratch);
    // Uses the same function as the final tree so that the execute bits recorded in the seals
    // match it.
    MakeTree(scratch, items);
    for (const auto& item : kSealedItems) {
        // Absent items and links are skipped, so a map holding only a launchd job comes back
        // unchanged.
        if (fs::is_directory(fs::symlink_status(scratch + "/" + item))) {
            Seal(scratch, item, other_team, release);
            const auto seal = Utilities::Seal::SealPathFor(item);
            items[seal] = {Item::Kind::kFile, ReadBytes(scratch + "/" + seal)};
        }
    }
    RemoveAll(scratch);
    return items;
}

void MakeSealedTree(const std::string& root, const std::map<std::string, Item>& items,
                    const std::optional<Utilities::Releases::Release>& release) {
    MakeTree(root, WithSeals(items, false, release));
}

std::string LaunchdPlist(const std::string& label, const std::string& program,
                         const std::string& note, const std::string& extra_keys) {
    // Values are inserted without XML escaping, and extra_keys must hold complete key and value
    // pairs. An empty note is left out, as it would otherwise become an empty program argument.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>Label</key><string>" +
           label + "</string><key>ProgramArguments</key><array><string>" + program + "</string>" +
           (note.empty() ? "" : "<string>" + note + "</string>") +
           "</array><key>RunAtLoad</key><true/>" + extra_keys + "</dict></plist>\n";
}

std::string DaemonPlist(const std::string& name, const std::string& note) {
    // One name sets both label and program: "s" gives com.tovi.s and tovi_s.
    return LaunchdPlist("com.tovi." + name, "/Library/Application Support/tovi/tovi_" + name, note);
}

std::string AgentPlist(const std::string& note) {
    return LaunchdPlist(
        "com.tovi.a",
        "/Applications/Tovi.app/Contents/Library/LoginItems/helper.app/Contents/MacOS/ToviAgent",
        note);
}

std::string NewStagingFolder() {
    static int count = 0;
    char name[64];
    // Twelve digits fill the GUID's last group: the first call ends in 000000000001. The count
    // restarts with each process, so a leftover folder of that name is removed first, which also
    // lets MakeTree set 0700.
    std::snprintf(name, sizeof(name), "/tmp/1b4e28ba-2fa1-11d2-883f-%012d", ++count);
    RemoveAll(name);
    MakeTree(name, {});
    return name;
}

Item File(const std::string& content) {
    return {Item::Kind::kFile, content};
}

Item Link(const std::string& target) {
    return {Item::Kind::kLink, target};
}

Item Dir() {
    return {Item::Kind::kDirectory, ""};
}

Item Program() {
    return File(ReadBytes(kTeamProgram));
}

std::string InfoPlist(const std::string& executable) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleExecutable</key><string>" +
           executable + "</string></dict></plist>\n";
}

std::map<std::string, Item> StagedProduct(const std::string& tag) {
    std::map<std::string, Item> items;
    for (const auto* name : {"cdd", "fdd", "wcdd", "wfdd", "ydd", "vkdb", "st"}) {
        items[name] = File(std::string(name) + "-" + tag);
    }
    const std::string app = "Tovi.app/Contents/";
    items[app + "Info.plist"] = File(InfoPlist("Tovi"));
    items[app + "MacOS/Tovi"] = Program();
    items[app + "Resources/index-" + tag + ".html"] = File("page-" + tag);
    items[app + "Frameworks/Engine.framework/Versions/A/Engine"] = File("framework-" + tag);
    items[app + "Library/LoginItems/helper.app/Contents/Info.plist"] = File(InfoPlist("ToviAgent"));
    items[app + "Library/LoginItems/helper.app/Contents/MacOS/ToviAgent"] = Program();
    items["ToviUninstaller.app/Contents/Info.plist"] = File(InfoPlist("ToviUninstaller"));
    items["ToviUninstaller.app/Contents/MacOS/ToviUninstaller"] = Program();
    items["vkd/vkcore.so.macosx-x86_64"] = Program();
    items["vkd/defs-" + tag + "/base.vdb"] = File("defs-" + tag);
    items["tovi_s"] = Program();
    items["tovi_u"] = Program();
    items["scannerlibs/libshield.dylib"] = File("shield-" + tag);
    items["scannerlibs/libshield_" + tag + ".dylib"] = File("shield-extra-" + tag);
    items["com.tovi.s.plist"] = File(DaemonPlist("s", tag));
    items["com.tovi.u.plist"] = File(DaemonPlist("u", tag));
    items["com.tovi.a.plist"] = File(AgentPlist(tag));
    items["IOKitVKAv.kext/Contents/Info.plist"] = File(InfoPlist("IOKitVKAv"));
    items["IOKitVKAv.kext/Contents/Resources/strings-" + tag] = File("kext-strings-" + tag);
    items["IOKitVKAv.kext/Contents/MacOS/IOKitVKAv"] = File("kext-" + tag);
    return items;
}

std::vector<std::string> CallLines() {
    std::vector<std::string> lines;
    for (const auto& call : RecordedCalls()) {
        std::string line;
        for (const auto& field : call) line += (line.empty() ? "" : " ") + field;
        lines.push_back(line);
    }
    return lines;
}

}  // namespace Kestrin::ClientInstallerHelper::Testing
