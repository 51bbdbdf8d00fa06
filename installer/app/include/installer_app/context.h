#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/command_line.h"
#include "installer_app/administrator_settings.h"
#include "installer_app/helper_link.h"
#include "installer_app/run_signals.h"
#include "installer_app/work_queue.h"
#include "telemetry/telemetry_context.h"
#include "web/web_client.h"

namespace Kestrin::StringLocalization {
class LocaleStringDatabase;
struct Catalogue;
}  // namespace Kestrin::StringLocalization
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

// The state of one run, shared by every state, page call and the shell, in parts that each say
// which thread may touch them. The event senders read the logger and the identifiers through
// TelemetryContext.
struct Context : TelemetryContext {
    Context(int32_t argc, const char** argv) : app_args_count(argc), app_args_array(argv) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Set once, then only read. The program's entry sets the arguments, the bundle, the shell
    // and the helper link's connection before any other thread starts. The initialize state
    // sets the rest, TelemetryContext's event sender and identifiers, and starts the helper
    // link, on the installer thread before it has the main thread build the window
    // (Events::RunOnMainThread hands them over, see run_set_up); the page calls and the threads
    // started later come after.
    int32_t app_args_count = 0;
    const char** app_args_array = nullptr;
    std::string bundle_path;
    // The administrator's settings file with the options laid over it.
    AdministratorSettings settings;
    // The window, its menu and its page, or the terminal.
    std::shared_ptr<IShell> shell;
    Utilities::CommandLine::CommandArguments command_args;
    bool use_staging = false;
    std::string download_url;
    std::string download_browser_code;
    int32_t download_browser = 0;
    bool is_reinstall = false;
    std::string staging_dir;
    std::shared_ptr<StringLocalization::LocaleStringDatabase> locale_db;
    // The user's language's texts, chosen from locale_db; read by the window and the terminal.
    std::shared_ptr<const StringLocalization::Catalogue> words;

    // Any thread: each part guards itself.
    // Start, cancel and quit, between the page, the shell and the states.
    RunSignals signals;
    // The privileged helper: install requests, the one way of asking it to leave, its reply.
    HelperLink helper;
    // Work the page's calls hand to the installer thread.
    InstallerWorkQueue work_queue;
    // The run's memory of hosts that went quiet, shared by its web clients.
    const std::shared_ptr<Web::QuietHosts> quiet_hosts = std::make_shared<Web::QuietHosts>();

    // Set and cleared by the download states on the installer thread, read by the page's cancel
    // call on the main thread.
    std::atomic<std::shared_ptr<Definitions::DefinitionUpdater>> definition_updater;
    std::atomic<std::shared_ptr<Web::KestrinAPIWebClient>> download_client;

    // The installer thread only (the states).
    std::shared_ptr<Settings::SettingsManager> settings_manager;
    std::atomic<int32_t> download_total{0};
    std::atomic<double> download_progress{0.0};
    std::atomic<int32_t> install_total{0};
    std::atomic<double> install_progress{0.0};

    // A package transfer that broke, kept so that "Try again" continues it: which file it is
    // (the manifest's URL and digest), where it lies in the staging directory and how much of
    // it is there.
    struct PartialPackage {
        std::string url;
        std::string digest;
        std::string path;
        Web::PartialDownload file;
    };
    std::optional<PartialPackage> partial_package;

    // The main thread only: the set-once part above has been handed to the main thread. Until
    // then a quit finds no event sender and no helper to end with.
    bool run_set_up = false;
};

// Adds `amount` to a progress value: a load, then a store of the sum (only the installer thread
// writes progress).
inline void AddProgress(std::atomic<double>& progress, double amount) {
    progress.store(progress.load() + amount);
}

}  // namespace Kestrin::ClientInstaller
