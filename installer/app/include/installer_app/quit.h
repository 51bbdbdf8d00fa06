#pragma once

namespace Kestrin::ClientInstaller {

struct Context;

// The quit sequence, on the main thread. Refused (false) while the product is being installed.
// Otherwise cancels the downloads and the installation, hides the window, sends the quit event
// and ends the run with `status` (EndRun): 0 for a window, as an application ends; the
// unattended run's "cancelled".
bool RequestQuit(Context* context, int status);

// Ends the process with `status`, the one way the run ends: hides the window, then, on a thread
// of its own, asks a helper that was started and not yet asked to leave (HelperLink::AskToLeave),
// hands what the event sender still holds to the event service, and exits at once: the
// installer thread and the other workers are never joined. Returns at once; later calls do
// nothing. From any thread. `context` is null when the calling thread may not read the run's
// set-once part yet (the main thread before Context::run_set_up): nothing of the run is touched.
void EndRun(Context* context, int status);

}  // namespace Kestrin::ClientInstaller
