#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Kestrin::ClientInstaller {

// The run's signals: the page and the shell (main thread) and the helper's registration give
// them, the states (installer thread) act on them at their next tick. Every member is safe from
// any thread.
class RunSignals {
  public:
    // The page asked to start and the helper is registered: wakes a state that waits for it.
    void RequestStart();
    // Withdrawn before the page learns that an attempt ended, so that its next start request is
    // the next attempt's and is not lost.
    void WithdrawStart();
    bool StartRequested() const { return start_requested_; }
    // Waits up to `bound` for a start request; true when there is one. Only a request ends the
    // wait early.
    bool WaitForStart(std::chrono::milliseconds bound);

    // Stops the downloads; true for the call that did, false once they were stopped already.
    bool CancelDownload() { return !download_cancelled_.exchange(true); }
    bool DownloadCancelled() const { return download_cancelled_; }
    // A new attempt starts.
    void ClearDownloadCancelled() { download_cancelled_ = false; }

    void CancelInstall() { install_cancelled_ = true; }
    bool InstallCancelled() const { return install_cancelled_; }

    // Quitting is refused while the product is being installed.
    void SetQuitBlocked(bool blocked) { quit_blocked_ = blocked; }
    bool QuitBlocked() const { return quit_blocked_; }

  private:
    std::mutex start_mutex_;
    std::condition_variable start_condition_;
    std::atomic<bool> start_requested_{false};
    std::atomic<bool> download_cancelled_{false};
    std::atomic<bool> install_cancelled_{false};
    std::atomic<bool> quit_blocked_{false};
};

}  // namespace Kestrin::ClientInstaller
