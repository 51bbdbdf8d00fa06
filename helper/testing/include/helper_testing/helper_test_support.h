#pragma once

// Runs the real helper and the signed test clients inside the sandbox, and builds and reads
// the trees they work on.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/release.h"
#include "sandbox_testing/sandbox_test_support.h"

namespace Kestrin::ClientInstallerHelper::Testing {

using Kestrin::Testing::Child;
using Kestrin::Testing::Eventually;
using Kestrin::Testing::RecordedCalls;
using Kestrin::Testing::RemoveAll;
using Kestrin::Testing::Stat;
using Kestrin::Testing::Status;

// The sandbox's ordinary user, who runs the Installer in these tests, and another one.
unsigned int User();
inline constexpr unsigned int kOtherUser = 65534;

// `argv` run as the user, with `environment` ("NAME=value") added.
std::vector<std::string> AsInstallerUser(std::vector<std::string> argv,
                                         const std::vector<std::string>& environment = {});

// Starts the helper and waits until its socket is there.
std::unique_ptr<Child> StartHelper();

// Runs a test client as the user to its end and returns its output lines.
std::vector<std::string> RunClient(const std::string& client, const std::vector<std::string>& args);

extern const std::string kClient;           // signed by the expected team
extern const std::string kOtherTeamClient;  // signed by another team
extern const std::string kUnsignedClient;
// Small programs for the product's executables.
extern const std::string kTeamProgram;
extern const std::string kOtherTeamProgram;
extern const std::string kRogueProgram;  // names the team, signed by nobody the helper trusts
extern const std::string kUnsignedProgram;
extern const std::string kPreloadLibrary;  // an unsigned library to preload
// An unsigned library to preload that hides itself once loaded: the loader variable renamed in
// the environment block, the process undumpable, its code moved into anonymous memory.
extern const std::string kHidingPreloadLibrary;

// The bytes of a file; "" when it cannot be read.
std::string ReadBytes(const std::string& path);

struct Item {
    enum class Kind { kFile, kDirectory, kLink };
    Kind kind;
    std::string content;  // file bytes or link target
};

// Tree items: a file's bytes, a link's target, an empty folder.
Item File(const std::string& content);
Item Link(const std::string& target);
Item Dir();
// The team's signed program, as every executable of the staged product.
Item Program();
// A bundle's Info.plist that names its executable.
std::string InfoPlist(const std::string& executable);

// Everything the Installer stages for a run; `tag` makes the bytes of each run (or release)
// distinct, except for the executables.
std::map<std::string, Item> StagedProduct(const std::string& tag);

// The stubs' record of calls, one line a call, its fields separated by spaces.
std::vector<std::string> CallLines();

// Creates the items below `root` as the user would (owner User(), modes 0644 / 0755; `root`
// itself 0700 when it is made here).
void MakeTree(const std::string& root, const std::map<std::string, Item>& items);

// The items the helper installs only as the vendor sealed them.
extern const std::vector<std::string> kSealedItems;

// The release this build seals; another from its text ("VERSION ID").
Utilities::Releases::Release BuildRelease();
Utilities::Releases::Release MakeRelease(const std::string& text);

// Seals `item` below `root` as the vendor does, as part of `release` (the build's when none),
// with the team's identity or the second team's (`other_team`), and gives the seal to the user
// like the rest of the tree.
void Seal(const std::string& root, const std::string& item, bool other_team = false,
          const std::optional<Utilities::Releases::Release>& release = std::nullopt);

// `items` with the seals of those of kSealedItems that they hold, as the vendor makes them.
std::map<std::string, Item> WithSeals(
    std::map<std::string, Item> items, bool other_team = false,
    const std::optional<Utilities::Releases::Release>& release = std::nullopt);

// MakeTree with WithSeals(items).
void MakeSealedTree(const std::string& root, const std::map<std::string, Item>& items,
                    const std::optional<Utilities::Releases::Release>& release = std::nullopt);

// Launchd jobs as the product stages them; `note` (an extra argument) tells them apart.
std::string DaemonPlist(const std::string& name, const std::string& note = "");  // "s" or "u"
std::string AgentPlist(const std::string& note = "");
std::string LaunchdPlist(const std::string& label, const std::string& program,
                         const std::string& note, const std::string& extra_keys = "");

// A fresh staging folder as the Installer makes it: "/tmp/" + a GUID, the user's, mode 0700.
std::string NewStagingFolder();

}  // namespace Kestrin::ClientInstallerHelper::Testing
