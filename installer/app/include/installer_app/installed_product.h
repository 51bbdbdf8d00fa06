#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/release.h"

// What an installation leaves on the machine, as the run's last check and `--status` see it.
namespace Kestrin::ClientInstaller::InstalledProduct {

struct Item {
    const char* directory;
    const char* name;
    bool directory_expected;
    // The run's failure when it is missing afterwards ("Missing app").
    const char* failure;

    std::string Path() const;
};

// tovi_s, tovi_u, Tovi.app, ToviUninstaller.app and the kernel extension.
extern const std::vector<Item> kItems;

bool IsInstalled(const Item& item);

// What the machine has: the release the helper recorded (none when there is no valid record)
// and which items are present, in the order of kItems.
struct Installation {
    std::optional<Utilities::Releases::Release> release;
    std::vector<bool> present;

    // Every item present and the release recorded.
    bool Whole() const;
};

Installation Read();

// A release as `--status --json` and the JSON lines name it: {"version", "id"}, or null.
nlohmann::json ReleaseJson(const std::optional<Utilities::Releases::Release>& release);

// Whether a run that brings `brought` has something to do over what the machine has. Nothing
// when it does (a new install, an upgrade, a repair of missing items, or a downgrade the
// administrator allowed); otherwise why not, in English for the log: the same release is
// installed whole, or the installed one is newer (or another build of the same version).
std::optional<std::string> NothingToInstall(const Installation& installed,
                                            const Utilities::Releases::Release& brought,
                                            bool downgrade_allowed);

// `--status --json`, read from the machine without network or rights: {"installed": every
// item present and the release recorded, "release": {"version", "id"} or null, "items":
// [{"name", "path", "present"}], "helper": "running" while its program or job is installed,
// else "gone"}.
nlohmann::json Status();

// The same in English words, one fact a line.
std::string StatusText(const nlohmann::json& status);

}  // namespace Kestrin::ClientInstaller::InstalledProduct
