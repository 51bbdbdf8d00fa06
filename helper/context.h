#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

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
};

extern std::shared_ptr<Context> context_;

}  // namespace Kestrin::ClientInstallerHelper
