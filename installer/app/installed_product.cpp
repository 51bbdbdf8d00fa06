#include "installer_app/installed_product.h"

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

nlohmann::json Status() {
    nlohmann::json items = nlohmann::json::array();
    bool all = true;
    for (const auto& item : kItems) {
        const bool present = IsInstalled(item);
        all = all && present;
        items.push_back({{"name", item.name}, {"path", item.Path()}, {"present", present}});
    }
    nlohmann::json release;
    if (const auto record = Utilities::Releases::ReadRecord()) {
        release = {{"version", record->version.Text()}, {"id", record->id}};
    }
    std::error_code error;
    const bool helper = std::filesystem::exists(std::filesystem::symlink_status(
                            HelperInstall::kInstalledHelperPath, error)) ||
                        std::filesystem::exists(
                            std::filesystem::symlink_status(HelperInstall::kHelperJobPath, error));
    return {{"installed", all && !release.is_null()},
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
