#include "installer_program.h"

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "foundation/event_server.h"
#include "foundation/logging.h"
#include "installer_app/helper_connection.h"
#include "installer_app/own_program.h"
#include "installer_app/quit.h"
#include "installer_app/run_outcome.h"
#include "terminal_shell.h"
#include "window_shell.h"

namespace Kestrin::ClientInstaller {

namespace {

const char kUsage[] =
    "Usage: Installer [--unattended]\n"
    "\n"
    "Installs Tovi. Without options it shows its window.\n"
    "\n"
    "  --unattended  install without a window: start at once and show the progress here\n"
    "  --help        show this text\n"
    "\n"
    "Exit status of an unattended installation:\n"
    "  0    Tovi is installed\n"
    "  2    a check before the installation failed (not enough space, already installed)\n"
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

bool HasArgument(int argc, char** argv, const char* name) {
    for (int index = 1; index < argc; ++index) {
        if (std::strcmp(argv[index], name) == 0) {
            return true;
        }
    }
    return false;
}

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
    if (HasArgument(argc, argv, "--help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    const bool unattended = HasArgument(argc, argv, "--unattended");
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
        context.helper.UseConnection(std::make_shared<HelperSocketCommunication>());
        if (unattended) {
            context.shell = std::make_shared<TerminalShell>(stdout, stderr, isatty(STDOUT_FILENO));
        } else {
            WindowShellOptions options;
            options.automation = HasArgument(argc, argv, "--automation");
            context.shell = CreateWindowShell(argc, argv, options);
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
