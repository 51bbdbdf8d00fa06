#include "installer_app/own_program.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "foundation/code_signature.h"
#include "foundation/logging.h"
#include "installer_app/json_lines.h"
#include "installer_app/run_outcome.h"

namespace Kestrin::ClientInstaller {

namespace {

// The image this process runs, whatever now lies at its path.
const char kOwnImage[] = "/proc/self/exe";

}  // namespace

std::string MainBundlePath() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink(kOwnImage, error);
    if (error) {
        return "";
    }
    const auto folder = executable.parent_path();
    // "/opt/A/Contents/MacOS/run" gives "/opt/A"; outside that layout, "/opt/b/run" gives its own
    // folder, "/opt/b".
    if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents") {
        return folder.parent_path().parent_path().string();
    }
    return folder.string();
}

void VerifyOwnCodeSignatureOrExit() {
    const auto team = Utilities::File::GetSignatureTeamId(kOwnImage, true,
                                                          Utilities::File::SignatureKind::kProgram);
    if (team && *team == Utilities::File::kExpectedTeamId) {
        return;
    }
    std::error_code error;
    const auto path = std::filesystem::read_symlink(kOwnImage, error).string();
    Logging::log("Integrity check failed: ", path, " is not signed by team ",
                 Utilities::File::kExpectedTeamId);
    const std::string text =
        "The Installer is damaged: " + path + " does not carry a valid signature. Download it again.";
    std::cerr << text << std::endl;
    JsonLines::EnsureOutcome(ExitCode::kIntegrityFailed, text);
    std::fflush(nullptr);
    _exit(ExitCode::kIntegrityFailed);
}

// A process that is not dumpable writes no core file and refuses ptrace from processes without
// CAP_SYS_PTRACE.
void DenyDebuggerAttachment() {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace Kestrin::ClientInstaller
