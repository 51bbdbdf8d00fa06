#include "installer_app/installed_product.h"

#include <algorithm>
#include <filesystem>

#include "foundation/filesystem.h"
#include "foundation/release_reference.h"
#include "helper_install.h"

namespace Kestrin::ClientInstaller::InstalledProduct {

const std::vector<Item> kItems = {
    {"/Library/Application Support/tovi", "tovi_s", false, "Missing scanner"},
    {"/Library/Application Support/tovi", "tovi_u", false, "Missing updater"},
    {"/Library/Application Support/tovi", "Tovi.app", false, "Missing app"},
    {"/Library/Application Support/tovi", "ToviUninstaller.app", false, "Missing uninstaller"},
    {"/Library/Extensions", "IOKitVKAv.kext", true, "Missing kext"},
};

std::string Item::Path() const {
    return Utilities::Path::PathCombine(directory, name);
}

bool IsInstalled(const Item& item) {
    if (item.directory_expected) {
        return Utilities::Directory::DirectoryExists(item.Path());
    }
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(item.Path(), error));
}

bool Installation::Whole() const {
    return release && std::find(present.begin(), present.end(), false) == present.end();
}

Installation Read() {
    Installation installed;
    for (const auto& item : kItems) {
        installed.present.push_back(IsInstalled(item));
    }
    installed.release = Utilities::Releases::ReadRecord();
    return installed;
}

nlohmann::json ReleaseJson(const std::optional<Utilities::Releases::Release>& release) {
    if (!release) {
        return nullptr;
    }
    return {{"version", release->version.Text()}, {"id", release->id}};
}

std::optional<std::string> NothingToInstall(const Installation& installed,
                                            const Utilities::Releases::Release& brought,
                                            bool downgrade_allowed) {
    if (!installed.release) {
        return std::nullopt;  // what the machine has names no release: the helper decides
    }
    const Utilities::Releases::Reference reference{installed.release->version,
                                                   installed.release->id, "the installed release"};
    if (const auto backward = Utilities::Releases::NotForward(brought, reference)) {
        if (!downgrade_allowed) {
            return *backward + ", and no downgrade is allowed";
        }
        return std::nullopt;
    }
    if (*installed.release == brought && installed.Whole()) {
        return "release " + brought.Text() + " is installed with every item";
    }
    return std::nullopt;
}

nlohmann::json Status() {
    const Installation installed = Read();
    nlohmann::json items = nlohmann::json::array();
    for (size_t i = 0; i < kItems.size(); ++i) {
        items.push_back({{"name", kItems[i].name},
                         {"path", kItems[i].Path()},
                         {"present", static_cast<bool>(installed.present[i])}});
    }
    const nlohmann::json release = ReleaseJson(installed.release);
    std::error_code error;
    const bool helper = std::filesystem::exists(std::filesystem::symlink_status(
                            HelperInstall::kInstalledHelperPath, error)) ||
                        std::filesystem::exists(
                            std::filesystem::symlink_status(HelperInstall::kHelperJobPath, error));
    return {{"installed", installed.Whole()},
            {"release", release},
            {"items", items},
            {"helper", helper ? "running" : "gone"}};
}

std::string StatusText(const nlohmann::json& status) {
    std::string text =
        status["installed"].get<bool>() ? "Tovi is installed.\n" : "Tovi is not installed.\n";
    const auto& release = status["release"];
    text += release.is_null() ? "Release: none recorded\n"
                              : "Release: " + release["version"].get<std::string>() + " (" +
                                    release["id"].get<std::string>() + ")\n";
    for (const auto& item : status["items"]) {
        text += item["path"].get<std::string>() +
                (item["present"].get<bool>() ? ": present\n" : ": missing\n");
    }
    text += status["helper"] == "gone" ? "Installation helper: gone\n"
                                       : "Installation helper: still installed\n";
    return text;
}

}  // namespace Kestrin::ClientInstaller::InstalledProduct
