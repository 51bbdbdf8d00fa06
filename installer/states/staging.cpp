#include "staging.h"

#include <memory>

#include "definitions/settings_database.h"
#include "foundation/filesystem.h"
#include "installer_app/user_files.h"
#include "messaging/shared_names.h"

namespace Kestrin::ClientInstaller {

namespace {

constexpr const char* kDeviceIdKey = "deid";

}  // namespace

void PrepareStagingDirectory(Context& context) {
    UserFiles::CreateStagingDirectory(context.staging_dir);
    auto settings = std::make_shared<Settings::SettingsDatabase>(
        Utilities::Path::PathCombine(context.staging_dir, Settings::kSettingsDatabaseFile));
    settings->Open();
    settings->SetStringSetting(Shared::kSessionIdKey, context.session_id);
    settings->SetStringSetting(kDeviceIdKey, context.device_id);
    settings->SetStringSetting(Shared::kSuggestedDeviceIdKey, context.suggested_device_id);
    context.settings_manager = settings;
    // The administrator's choices the helper must know of: it reads them beside what it installs.
    const auto mark = [&context](const std::string& name) {
        UserFiles::WriteFile(Utilities::Path::PathCombine(context.staging_dir, name), "");
    };
    if (context.settings.allow_downgrade) {
        mark(Shared::kStagedAllowDowngrade);
    }
    if (!context.settings.start_after_install) {
        mark(Shared::kStagedNoStart);
    }
}

}  // namespace Kestrin::ClientInstaller
