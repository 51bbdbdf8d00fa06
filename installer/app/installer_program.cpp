#include "installer_program.h"

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "exit_codes.h"
#include "installer_app/helper_connection.h"
#include "installer_app/own_program.h"
#include "installer_app/quit.h"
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
    "  255  the installation could not be set up\n"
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

gboolean OnQuitSignal(gpointer data) {
    auto* context = static_cast<Context*>(data);
    if (!RequestQuit(context)) {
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
    try {
        auto controller = std::make_shared<StateController>(argc, const_cast<const char**>(argv));
        Context& context = controller->GetRunContext();
        context.bundle_path = MainBundlePath();
        context.helper.UseConnection(std::make_shared<HelperSocketCommunication>());
        if (HasArgument(argc, argv, "--unattended")) {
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
        g_unix_signal_add(SIGINT, OnQuitSignal, &context);
        g_unix_signal_add(SIGTERM, OnQuitSignal, &context);

        auto installer_thread = std::make_shared<InstallerThread>(controller, first_state);
        installer_thread->Start();

        // Runs until the run ends the process, which never joins the installer thread.
        std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop(
            g_main_loop_new(nullptr, FALSE), &g_main_loop_unref);
        g_main_loop_run(loop.get());
    } catch (const std::exception&) {
        return 0;
    }
    _exit(0);
}

}  // namespace Kestrin::ClientInstaller
