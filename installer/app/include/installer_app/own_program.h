#pragma once

#include <string>

namespace Kestrin::ClientInstaller {

// The application bundle the running Installer belongs to: the folder above
// "Contents/MacOS/<executable>", or the executable's own folder outside a bundle.
std::string MainBundlePath();

// Ends the process with a log line and ExitCode::kIntegrityFailed unless the program the
// process runs carries a valid signature of the expected team.
void VerifyOwnCodeSignatureOrExit();

// Other processes, the user's own included, may not attach to this one, read its memory or
// take its descriptors.
void DenyDebuggerAttachment();

}  // namespace Kestrin::ClientInstaller
