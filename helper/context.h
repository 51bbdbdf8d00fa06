#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "self_removal.h"

namespace Kestrin::ClientInstallerHelper {

class InstallerSocketCommunication;
class InstallerMessageHandler;

// The state of the running helper, made once by main.
struct Context {
    Context(int argc, char** argv) : argc_(argc), argv_(argv) {}

    int argc_;
    char** argv_;
    std::shared_ptr<InstallerSocketCommunication> communication_;
    std::shared_ptr<InstallerMessageHandler> message_handler_;
    std::map<std::string, std::vector<std::string>> options_;
    // Set by the handler thread when the helper is to end; main then stops every thread and
    // returns 0.
    std::atomic<bool> exit_requested_{false};
    // Taken at start, before any later helper can be registered under the same names.
    SelfRemoval::OwnFiles own_files_;
    // The uninstall request was taken up: its handler removes the helper's jobs and files.
    std::atomic<bool> removing_{false};

    // The helper lost its Installer: whatever it still waits for, it leaves now (main).
    void LeaveNow() {
        std::lock_guard lock(leave_mutex_);
        leaving_now_ = true;
        leave_changed_.notify_all();
    }
    // Waits `pause` unless the helper is to leave now; false when it is.
    bool Pause(std::chrono::milliseconds pause) {
        std::unique_lock lock(leave_mutex_);
        return !leave_changed_.wait_for(lock, pause, [this] { return leaving_now_; });
    }
    // Removes the helper's files once, whoever gets there first (the uninstall request, or main
    // when the Installer is gone). Raises as SelfRemoval::RemoveFiles.
    void RemoveOwnFilesOnce() {
        std::call_once(removed_, [this] {
            SelfRemoval::RemoveFiles(own_files_);
        });
    }

  private:
    std::mutex leave_mutex_;
    std::condition_variable leave_changed_;
    bool leaving_now_ = false;
    std::once_flag removed_;
};

extern std::shared_ptr<Context> context_;

}  // namespace Kestrin::ClientInstallerHelper
