#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// `--status --json`, read from the machine without network or rights: {"installed": every
// item present and the release recorded, "release": {"version", "id"} or null, "items":
// [{"name", "path", "present"}], "helper": "running" while its program or job is installed,
// else "gone"}.
nlohmann::json Status();

// The same in English words, one fact a line.
std::string StatusText(const nlohmann::json& status);

}  // namespace Kestrin::ClientInstaller::InstalledProduct
