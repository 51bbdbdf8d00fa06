#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "installer_app/page_calls.h"

namespace Kestrin::ClientInstaller {

struct Context;

// The fourteen page calls. They run on the main thread; what must not, they hand to the
// installer thread (Context::work_queue).
class JSMessageHandler : public std::enable_shared_from_this<JSMessageHandler> {
  public:
    JSMessageHandler() = default;
    // Waits for a registration under way.
    ~JSMessageHandler();
    JSMessageHandler(const JSMessageHandler&) = delete;
    JSMessageHandler& operator=(const JSMessageHandler&) = delete;

    // Registers the fourteen page calls, each bound to this handler (which the registry then
    // holds) and the run's context. The handler must be owned by a shared pointer.
    void RegisterPageCalls(Context* context);

    nlohmann::json TerminalLog(Context* context, const Messages::PageCallArguments& arguments);
    // Answers at once whether it took the request: the helper's registration (the
    // administrator's prompt, then the wait for the helper to listen) runs on a thread of its
    // own, and the page hears how it went as "startresult" (true: the run starts).
    nlohmann::json StartInstall(Context* context, const Messages::PageCallArguments& arguments);
    nlohmann::json CancelDownload(Context* context, const Messages::PageCallArguments& arguments);
    nlohmann::json CancelInstall(Context* context, const Messages::PageCallArguments& arguments);
    nlohmann::json OpenSecurityPreferences(Context* context,
                                           const Messages::PageCallArguments& arguments);
    nlohmann::json OpenClientApp(Context* context, const Messages::PageCallArguments& arguments);
    nlohmann::json Close(Context* context, const Messages::PageCallArguments& arguments);
    nlohmann::json IsKextExtensionInstalled(Context* context,
                                            const Messages::PageCallArguments& arguments);
    nlohmann::json OpenUrlInBrowser(Context* context, const Messages::PageCallArguments& arguments);
    nlohmann::json GetDeviceId(Context* context, const Messages::PageCallArguments& arguments);
    nlohmann::json GetSuggestedDeviceId(Context* context,
                                        const Messages::PageCallArguments& arguments);
    nlohmann::json GetSessionId(Context* context, const Messages::PageCallArguments& arguments);
    nlohmann::json GetDownloadBrowser(Context* context,
                                      const Messages::PageCallArguments& arguments);
    nlohmann::json AreBrowserExtensionsInstalled(Context* context,
                                                 const Messages::PageCallArguments& arguments);

  private:
    void RegisterHelper(Context* context);

    // The registration runs detached, since the run may end the process while it is finished
    // and not yet joined; the destructor waits on `registering_` instead.
    std::mutex registration_mutex_;
    std::condition_variable registration_ended_;
    bool registering_ = false;
};

}  // namespace Kestrin::ClientInstaller
