#include "installer_program.h"

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "foundation/event_server.h"
#include "foundation/logging.h"
#include "foundation/settings_file.h"
#include "installer_app/administrator_settings.h"
#include "installer_app/helper_connection.h"
#include "installer_app/installed_product.h"
#include "installer_app/json_lines.h"
#include "installer_app/own_program.h"
#include "installer_app/quit.h"
#include "installer_app/run_outcome.h"
#include "terminal_shell.h"
#include "web/url_text.h"
#include "window_shell.h"

namespace Kestrin::ClientInstaller {

namespace {

const char kUsage[] =
    "Usage: Installer [--unattended [--json]] [--status [--json]] [SETTINGS...]\n"
    "\n"
    "Installs Tovi. Without options it shows its window.\n"
    "\n"
    "  --unattended       install without a window: start at once and show the progress here\n"
    "  --status           say what is installed (release, items, whether the installation\n"
    "                     helper is gone) and exit 0; no window, no network, no rights needed\n"
    "  --json             with --unattended or --status: standard output carries only JSON,\n"
    "                     one object per line (the README names the fields)\n"
    "  --help             show this text\n"
    "\n"
    "The administrator's settings, from the file /etc/tovi/installer.conf (key=value lines;\n"
    "refused unless only root can change it) or as options, which override the file:\n"
    "  --proxy URL        proxy=URL: every request goes through this proxy\n"
    "  --mirror URL       mirror=URL: the vendor's manifest, package and definition feeds come\n"
    "                     from this copy made by tovi-mirror; checked as from the vendor\n"
    "  --events URL       events=URL: where events are sent; \"none\" sends none\n"
    "  --allow-downgrade  allow_downgrade=true: allow a release older than this computer's;\n"
    "                     as an option, honoured only when the Installer runs as root\n"
    "  --no-start         start_after_install=false: install, but start and load nothing\n"
    "\n"
    "Exit status of an unattended installation:\n"
    "  0    Tovi is installed\n"
    "  2    a check before the installation failed (not enough space, already installed,\n"
    "       the administrator's settings are refused)\n"
    "  3    administrator rights were not granted\n"
    "  4    the product could not be downloaded, verified or unpacked\n"
    "  5    an item of the product is missing after the installation\n"
    "  6    the Installer itself is damaged (its signature does not verify)\n"
    "  7    the installation was cancelled\n"
    "  8    the installation was refused: a part of the product did not match what the vendor\n"
    "       sealed (changed on this computer after the download), or is of an older release\n"
    "       than this computer has, or of two releases; the terminal says which\n"
    "  255  the installation could not be set up, or failed unexpectedly\n"
    "\n"
    "Other arguments are ignored.\n";

// The settings cannot be used: says why and ends before anything is done.
int RefuseSettings(const std::string& why) {
    const std::string text = "the administrator's settings are refused: " + why;
    Logging::log("Settings refused: ", why);
    std::fprintf(stderr, "Installer: %s\n", text.c_str());
    nlohmann::json line = JsonLines::EndingLine(ExitCode::kPrecheckFailed, text);
    line["cause"] = "settings";
    JsonLines::Write(line);
    Logging::EndLog();
    return ExitCode::kPrecheckFailed;
}

// The file's settings with the options over them; makes the proxy the one every request uses.
std::optional<AdministratorSettings> LoadSettings(const InstallerOptions& options, int& status) {
    AdministratorSettings settings;
    std::optional<std::string> file_downgrade;
    try {
        const auto file = Utilities::SettingsFile::Read(kAdministratorSettingsPath);
        file_downgrade = file.Value("allow_downgrade");
        settings = ResolveAdministratorSettings(file, options);
    } catch (const Utilities::SettingsError& error) {
        status = RefuseSettings(std::string(error.what()) +
                                " (only root may be able to change the file and its folders)");
        return std::nullopt;
    } catch (const AdministratorSettingsError& error) {
        status = RefuseSettings(error.what());
        return std::nullopt;
    }
    if (!settings.proxy.empty()) {
        // Before any thread starts: the web client reads the environment for each request.
        ::setenv("https_proxy", settings.proxy.c_str(), 1);
        ::setenv("http_proxy", settings.proxy.c_str(), 1);
    }
    if (settings.allow_downgrade && ::geteuid() != 0 && file_downgrade != "true") {
        std::fputs(
            "Installer: --allow-downgrade counts only when the Installer runs as root; "
            "the helper will not install an older release for this run.\n",
            stderr);
        // What the helper will honour: the pre-install check decides by it too.
        settings.allow_downgrade = false;
    }
    // Addresses as they may be shown: a proxy's credentials never reach the log.
    Logging::log(
        "Settings: proxy ", settings.proxy.empty() ? "(none)" : Web::UrlForDisplay(settings.proxy),
        ", mirror ", settings.mirror.empty() ? "(none)" : Web::UrlForDisplay(settings.mirror),
        ", events ", settings.events.empty() ? "(vendor)" : Web::UrlForDisplay(settings.events),
        ", allow_downgrade ", settings.allow_downgrade, ", start_after_install ",
        settings.start_after_install);
    return settings;
}

// An exception pointer can be read only by throwing it again. `failure` must not be null; what
// does not derive from std::exception becomes "unknown".
std::string FailureText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown";
    }
}

// The run cannot go on: says so on the terminal and ends with `status`. `context` is null
// before the run is set up.
void EndAfterFailure(Context* context, int status, const std::string& what) {
    std::fprintf(stderr, "\nInstaller: the installation failed unexpectedly: %s\n", what.c_str());
    JsonLines::EnsureOutcome(status, "The installation failed unexpectedly: " + what);
    EndRun(context, status);
}

// What SIGINT and SIGTERM end the run with: a window ends as an application does, the
// unattended run says it was cancelled.
struct QuitSignal {
    Context* context;
    int status;
};

gboolean OnQuitSignal(gpointer data) {
    const auto* quit = static_cast<const QuitSignal*>(data);
    if (!RequestQuit(quit->context, quit->status)) {
        std::fprintf(stderr, "\nInstaller: Tovi is being installed; it stops once it is done.\n");
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int InstallerMain(int argc, char** argv, const InstallerThread::StateFactory& first_state) {
    DenyDebuggerAttachment();
    InstallerOptions options;
    try {
        options = ParseInstallerOptions(argc, argv);
    } catch (const AdministratorSettingsError& error) {
        std::fprintf(stderr, "Installer: %s\n\n%s", error.what(), kUsage);
        return ExitCode::kPrecheckFailed;
    }
    if (options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (options.status) {
        const auto status = InstalledProduct::Status();
        const std::string text =
            options.json ? status.dump() + "\n" : InstalledProduct::StatusText(status);
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    if (options.json && !options.unattended) {
        std::fputs("Installer: --json goes with --unattended or --status\n", stderr);
        return ExitCode::kPrecheckFailed;
    }
    const bool unattended = options.unattended;
    if (options.json) {
        JsonLines::Enable(stdout);
    }
    int refused = 0;
    const auto settings = LoadSettings(options, refused);
    if (!settings) {
        return refused;
    }
    // A failure nothing else caught ends the run here. Unattended, the status says so; a window
    // ends as the application always does.
    const int failed_status = unattended ? ExitCode::kFailed : ExitCode::kInstalled;
    // Kept until the process ends, which never destroys them.
    std::shared_ptr<StateController> controller;
    std::shared_ptr<InstallerThread> installer_thread;
    try {
        controller = std::make_shared<StateController>(argc, const_cast<const char**>(argv));
        Context& context = controller->GetRunContext();
        context.bundle_path = MainBundlePath();
        context.settings = *settings;
        context.helper.UseConnection(std::make_shared<HelperSocketCommunication>());
        if (unattended) {
            context.shell = std::make_shared<TerminalShell>(stdout, stderr, isatty(STDOUT_FILENO),
                                                            options.json);
        } else {
            WindowShellOptions window;
            window.automation = options.automation;
            context.shell = CreateWindowShell(argc, argv, window);
            if (!context.shell) {
                std::fputs("Installer: no window can be shown here; use --unattended.\n", stderr);
                return 1;
            }
        }
        // Kept until the process ends, as the context is.
        static QuitSignal quit{};
        quit = {&context, unattended ? ExitCode::kCancelled : ExitCode::kInstalled};
        g_unix_signal_add(SIGINT, OnQuitSignal, &quit);
        g_unix_signal_add(SIGTERM, OnQuitSignal, &quit);

        Context* run = &context;
        installer_thread = std::make_shared<InstallerThread>(
            controller, first_state, [run, failed_status](std::exception_ptr failure) {
                const std::string what = FailureText(failure);
                Logging::log("Unexpected failure: ", what);
                Kestrin::Events::PostToMainThread([run, failed_status, what] {
                    EndAfterFailure(run->run_set_up ? run : nullptr, failed_status, what);
                });
            });
        installer_thread->Start();
    } catch (const std::exception& error) {
        Logging::log("Unexpected failure: ", error.what());
        EndAfterFailure(nullptr, failed_status, error.what());
    }

    // Runs until the run ends the process, which never joins the installer thread.
    std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop(g_main_loop_new(nullptr, FALSE),
                                                                  &g_main_loop_unref);
    g_main_loop_run(loop.get());
    Logging::EndLog();
    _exit(0);
}

}  // namespace Kestrin::ClientInstaller
