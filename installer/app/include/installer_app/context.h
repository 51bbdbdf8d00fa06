#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/command_line.h"
#include "telemetry/telemetry_context.h"
#include "web/web_client.h"

namespace Kestrin::StringLocalization {
class LocaleStringDatabase;
}
namespace Kestrin::Settings {
class SettingsManager;
}
namespace Kestrin::Definitions {
class DefinitionUpdater;
}
namespace Kestrin::Web {
class KestrinAPIWebClient;
}

namespace Kestrin::ClientInstaller {

class IShell;
class IHelperConnection;
class HelperMessageHandler;
class JSMessageHandler;

// The state of one run, shared by every state, page call and the shell. The event senders read
// the logger and the identifiers through TelemetryContext. Fields written by the main thread
// are atomic; definition_updater and download_client are read and written with the atomic
// shared-pointer operations.
struct Context : TelemetryContext {
    Context(int32_t argc, const char** argv) : app_args_count(argc), app_args_array(argv) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    int32_t app_args_count = 0;
    const char** app_args_array = nullptr;
    Utilities::CommandLine::CommandArguments command_args;
    // The application bundle the Installer runs from.
    std::string bundle_path;
    std::shared_ptr<StringLocalization::LocaleStringDatabase> locale_db;
    // The window, its menu and its page, or the terminal.
    std::shared_ptr<IShell> shell;
    std::shared_ptr<JSMessageHandler> js_message_handler;
    std::shared_ptr<IHelperConnection> helper_communication;
    std::shared_ptr<HelperMessageHandler> helper_message_handler;
    std::shared_ptr<Settings::SettingsManager> settings_manager;
    std::string download_url;
    std::string download_browser_code;
    int32_t download_browser = 0;
    bool is_reinstall = false;
    std::string staging_dir;

    std::mutex helper_reply_mutex;
    std::atomic<bool> helper_replied{false};
    std::condition_variable helper_reply_condition;

    std::atomic<int32_t> download_total{0};
    std::atomic<double> download_progress{0.0};
    std::atomic<int32_t> install_total{0};
    std::atomic<double> install_progress{0.0};

    std::shared_ptr<Definitions::DefinitionUpdater> definition_updater;
    std::shared_ptr<Web::KestrinAPIWebClient> download_client;
    // A package transfer that broke, kept so that "Try again" continues it: which file it is
    // (the manifest's URL and digest), where it lies in the staging directory and how much of
    // it is there. Installer thread only.
    struct PartialPackage {
        std::string url;
        std::string digest;
        std::string path;
        Web::PartialDownload file;
    };
    std::optional<PartialPackage> partial_package;

    std::atomic<bool> download_cancelled{false};
    std::atomic<bool> install_cancelled{false};
    std::atomic<bool> quit_blocked{false};
    std::atomic<bool> start_requested{false};
    std::mutex start_mutex;
    std::condition_variable start_condition;

    bool use_staging = false;
};

// Adds `amount` to a progress value: a load, then a store of the sum (only the installer thread
// writes progress).
inline void AddProgress(std::atomic<double>& progress, double amount) {
    progress.store(progress.load() + amount);
}

}  // namespace Kestrin::ClientInstaller
