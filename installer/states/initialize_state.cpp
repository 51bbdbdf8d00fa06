#include "installer_states/initialize_state.h"

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "definitions/catalogue.h"
#include "definitions/locale_string_database.h"
#include "foundation/command_line.h"
#include "foundation/event_server.h"
#include "foundation/filesystem.h"
#include "foundation/guid.h"
#include "foundation/logging.h"
#include "foundation/release_reference.h"
#include "installer_app/constants.h"
#include "installer_app/download_origin.h"
#include "installer_app/helper_connection.h"
#include "installer_app/installed_product.h"
#include "installer_app/js_message_handler.h"
#include "installer_app/own_program.h"
#include "installer_app/page_messages.h"
#include "installer_app/quit.h"
#include "installer_app/shell.h"
#include "installer_app/user_files.h"
#include "installer_app/user_languages.h"
#include "messaging/shared_names.h"
#include "plan.h"
#include "staging.h"
#include "telemetry/device_facts.h"
#include "telemetry/event_senders.h"
#include "telemetry/inventory.h"
#include "telemetry/server_logger.h"
#include "web/api_web_client.h"
#include "web/hosts.h"

namespace Kestrin::ClientInstaller {

using Utilities::Path::PathCombine;
using Utilities::Path::ResolveUserPath;

namespace {

constexpr int kSetupFailureStatus = -1;
constexpr int kOpenReadOnly = 1;
// In bytes and compared with a strict greater-than, so 1,000,000,000 available bytes are the least
// that pass.
constexpr std::uintmax_t kRequiredSpace = 999'999'999;

const std::string kStagingMarker = "/Library/Preferences/.tovic";
// Paths beginning with a tilde have to go through ResolveUserPath before use, as WriteUserFile and
// EstablishDeviceId do.
const std::string kDeviceIdFile = "~/Library/Preferences/.tovi";
const std::string kBrowserFile = "~/Library/Preferences/.browserinfo";
const std::string kProductDirectory = "/Library/Application Support/tovi";

// Losing one of the user's small files costs the run nothing it needs: it goes on without.
void WriteUserFile(const std::string& path, const std::string& content) {
    try {
        UserFiles::WriteFile(ResolveUserPath(path), content);
    } catch (const std::exception& error) {
        Logging::log("Not written: ", error.what());
    }
}

void DetectDownloadOrigin(Context& context) {
    const DownloadOrigin origin =
        ParseDownloadAddresses(FindDownloadAddresses(context.bundle_path));
    context.download_url = origin.download_url;
    context.suggested_device_id = origin.suggested_device_id;
    context.download_browser_code = origin.download_browser_code;
    context.download_browser = origin.download_browser;
    // A code of 0 writes nothing and leaves a file from an earlier run as it is.
    if (context.download_browser != 0) {
        WriteUserFile(kBrowserFile, context.download_browser_code);
    }
}

// A stored id wins over the one suggested by the download, and a new one is made only when both
// are missing. Only the stored id marks the run as a reinstall.
void EstablishDeviceId(Context& context) {
    const auto stored = UserFiles::ReadFile(ResolveUserPath(kDeviceIdFile));
    // A GUID has 32 hexadecimal digits, or 36 characters with its four hyphens. Only the length is
    // checked: an id followed by a line break has 33 or 37 characters and is passed over.
    if (stored && (stored->size() == 32 || stored->size() == 36)) {
        context.device_id = *stored;
        context.is_reinstall = true;
    } else if (!context.suggested_device_id.empty()) {
        context.device_id = context.suggested_device_id;
    } else {
        // Without the hyphens the new id has 32 characters, a length the check above accepts on
        // the next run.
        context.device_id =
            Utilities::String::FindAndReplace(Utilities::Guid::GenerateGuidString(), "-", "");
    }
}

// Tells the vendor which identifier the download page had proposed; the answer is not used.
void SendDeviceMerge(const Context& context) {
    try {
        Web::KestrinAPIWebClient client(false, context.use_staging);
        client.quietHosts = context.quiet_hosts;
        client.SetHeaders();
        const std::string body = nlohmann::json{{"actualId", context.device_id},
                                                {"suggestedId", context.suggested_device_id}}
                                     .dump();
        const auto answer =
            client.UploadData(std::string("https://") + Web::Hosts::kApiHost + "/api/client/merge",
                              body.data(), body.size());
        if (client.ValidateDataFromResponse(answer)) {
            client.GetDataFromResponse(answer);
        }
    } catch (...) {
        // The merge is a courtesy to the vendor; the run does not depend on it.
    }
}

// Gives an empty string when the page file is missing or cannot be examined; BuildWindow passes
// that on to the web view unchanged.
std::string PagePath(const Context& context) {
    const std::string page =
        PathCombine(context.bundle_path, "Contents/Resources",
                    context.use_staging ? "staging_site" : "site", "index.html");
    std::error_code error;
    return std::filesystem::is_regular_file(page, error) ? page : "";
}

// The window, the menu and the web view are set up in this order, one call after another. The
// lambdas capture local variables by reference, so they must have run before this function
// returns.
void BuildWindow(Context& context) {
    auto shell = context.shell;
    Context* run = &context;
    const std::string page = PagePath(context);
    // Hands the run's set-once part to the main thread: from here on, its quit may use it.
    Kestrin::Events::RunOnMainThread([&] {
        run->run_set_up = true;
        shell->SetupAppWindow(run);
    });
    Kestrin::Events::RunOnMainThread([&] { shell->SetupMenu(run); });
    Kestrin::Events::RunOnMainThread([&] { shell->SetupWebView(run, page); });
}

void SendFirstEvents(Context& context) {
    const auto facts = Stats::GatherDeviceFacts();
    Events::SendEvent<ServerLogging::InstallInitEvent>(
        &context, facts.machine_id, facts.os_version, facts.minor_os_version, facts.cpu_cores,
        facts.cpu_freq, facts.memory, facts.free_memory_pct, facts.is_admin);
    if (context.is_reinstall) {
        Events::SendEvent<ServerLogging::ReinstallEvent>(&context);
    }
}

// What the machine has, when it stops the run: this Installer's release adds nothing to it (the
// same release with every item, or a newer one the administrator did not allow to replace).
std::optional<InstalledProduct::Installation> InstalledAlready(const Context& context) {
    if (!Utilities::Directory::DirectoryExists(kProductDirectory)) {
        return std::nullopt;
    }
    const auto installed = InstalledProduct::Read();
    const auto brought = Utilities::Releases::BuildRelease();
    if (const auto why = InstalledProduct::NothingToInstall(installed, brought,
                                                            context.settings.allow_downgrade)) {
        Logging::log("Nothing to install: ", *why);
        return installed;
    }
    Logging::log("Installing release ", brought.Text(), " over ",
                 installed.release ? "release " + installed.release->Text() : "no recorded release",
                 installed.Whole() ? "" : " with items missing");
    return std::nullopt;
}

}  // namespace

// Nothing thrown by Setup leaves this method: the failure is logged, printed to the error stream
// and turned into the end of the run.
void InitializeState::Enter(StateControllerInterface* controller, Context& context) {
    try {
        Setup(controller, context);
    } catch (const std::exception& error) {
        Logging::log("Generic initializing std exception: ", error.what());
        std::cerr << "The Installer could not start: " << error.what() << std::endl;
        EndRun(&context, kSetupFailureStatus);
        failed_ = true;
    } catch (...) {
        Logging::log("Generic initializing exception");
        std::cerr << "The Installer could not start." << std::endl;
        EndRun(&context, kSetupFailureStatus);
        failed_ = true;
    }
}

void InitializeState::Setup(StateControllerInterface* controller, Context& context) {
    Logging::log("Initializing ", ServerLogging::kInstallerVersion);
    VerifyOwnCodeSignatureOrExit();

    std::error_code error;
    if (std::filesystem::exists(kStagingMarker, error)) {
        Logging::log("s-e");
        context.use_staging = true;
    }
    context.command_args = Utilities::CommandLine::ParseCommandArgs(context.app_args_count,
                                                                    context.app_args_array, "-");
    DetectDownloadOrigin(context);

    context.session_id = Utilities::Guid::GenerateGuidString();
    EstablishDeviceId(context);
    // What runs of this user that were killed left there (an ended run removes its own).
    if (const size_t abandoned = UserFiles::RemoveAbandonedStagingDirectories("/tmp")) {
        Logging::log("Abandoned staging folders removed: ", abandoned);
    }
    context.staging_dir = PathCombine("/tmp", Utilities::Guid::GenerateGuidString());
    PrepareStagingDirectory(context);
    WriteUserFile(kDeviceIdFile, context.device_id);
    // Nothing goes to the vendor's API host from a mirrored run, nor anywhere when the
    // administrator sends no events.
    const bool vendor_api = context.settings.mirror.empty() &&
                            context.settings.events != AdministratorSettings::kNoEvents;

    ServerLogging::ServerLoggerSettings logger;
    logger.thread_count = 1;
    logger.event_url =
        context.settings.events.empty()
            ? std::string("https://") + Web::Hosts::EventHost(context.use_staging) + "/event"
        : context.settings.events == AdministratorSettings::kNoEvents ? ""
                                                                      : context.settings.events;
    // Threat events belong to the vendor's API host: sent only when the run uses it and the
    // administrator did not send the events elsewhere.
    logger.threat_event_url = vendor_api && context.settings.events.empty()
                                  ? std::string("https://") +
                                        Web::Hosts::ApiHost(context.use_staging) +
                                        "/api/threat/event-fs"
                                  : "";
    logger.quiet_hosts = context.quiet_hosts;
    context.server_logger = std::make_shared<ServerLogging::ServerLogger>(logger);

    auto locale = std::make_shared<StringLocalization::LocaleStringDatabase>(context.bundle_path);
    locale->Open(kOpenReadOnly);
    locale->ChooseLanguage(UserLanguages());
    context.words = std::make_shared<const StringLocalization::Catalogue>(locale->LoadCatalogue());
    Logging::log("Language: ", locale->language_);
    context.locale_db = locale;

    // Connecting in the background until a helper listens; started before the window, so that
    // the page's calls and the run's end find the connection set up.
    context.helper.Start();

    BuildWindow(context);
    // A request to the vendor, which waits for the network: after the window is up.
    if (!context.suggested_device_id.empty() && vendor_api) {
        SendDeviceMerge(context);
    }

    // The registry's calls hold the handler from now on.
    std::make_shared<JSMessageHandler>()->RegisterPageCalls(&context);
    Stats::CheckAppCompatibility(&context);
    SendFirstEvents(context);

    controller->AssignStateQueue(BuildInstallPlan(context), true);
    auto shell = context.shell;
    Context* run = &context;
    Kestrin::Events::PostToMainThread([shell, run] { shell->RunReady(run); });
}

void InitializeState::Step(StateControllerInterface* controller, Context& context) {
    if (failed_) {
        return;  // the run is ending
    }
    InstallerState::Step(controller, context);
    if (!WaitForStartRequest(context)) {
        return;
    }
    std::string failure;
    std::optional<InstalledProduct::Installation> installed;
    std::error_code error;
    const auto space = std::filesystem::space("/", error);
    if (!error && space.available > kRequiredSpace) {
        installed = InstalledAlready(context);
        if (!installed) {
            Events::SendEvent<ServerLogging::InstallPrecheckSuccessEvent>(&context);
            controller->NextState();
            return;
        }
        failure = StringLocalization::ForTranslation("Application already installed");
    } else {
        failure = StringLocalization::ForTranslation("Not enough space on your drive");
    }
    // Withdrawn before the page learns of the failure, so that its "Try again" is not lost.
    context.signals.WithdrawStart();
    Events::SendInstallFail(&context, failure);
    RunOutcome outcome(RunOutcome::Kind::PrecheckFailed, failure);
    if (installed) {
        outcome.release = installed->release;
    }
    ReportOutcome(&context, outcome);
}

}  // namespace Kestrin::ClientInstaller
