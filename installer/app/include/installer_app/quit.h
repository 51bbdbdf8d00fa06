#pragma once

namespace Kestrin::ClientInstaller {

struct Context;

// The quit sequence, on the main thread. Refused (false) while the product is being installed.
// Otherwise cancels the downloads and the installation, hides the window, and ends the process
// with status 0 once the quit event and everything queued before it were handed to the event
// service; the last steps run later on the main loop.
bool RequestQuit(Context* context);

// Asks a helper that was started and not yet asked to leave to go, hands what the event sender
// still holds to the event service, then ends the process at once: the installer thread and the
// other workers are never joined.
[[noreturn]] void DrainEventsAndExit(Context* context, int status);

}  // namespace Kestrin::ClientInstaller
