#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "installer_app/page_calls.h"

namespace Kestrin::ClientInstaller {

struct Context;

// The fourteen page calls, and the queue through which they hand slow work to the installer
// thread. The calls run on the main thread; queued callbacks run on the installer thread, one
// per state tick.
class JSMessageHandler {
  public:
    // Registers the fourteen page calls, each bound to this handler and the run's context.
    void RegisterPageCalls(Context* context);

    // Runs the oldest queued callback, if any, with the queue's mutex held.
    void ProcessCallbackQueue();
    void QueueCallback(std::function<void()> callback);
    size_t QueuedCallbackCount();

    // Posts "OnMessage(name, value)" to the page through the main thread; never waits.
    static void SendMessageToJS(Context* context, const std::string& name,
                                const nlohmann::json& value);

    nlohmann::json TerminalLog(Context* context, const Messages::PageCallArguments& arguments);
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
    std::deque<std::function<void()>> callback_queue_;
    std::mutex callback_mutex_;
};

}  // namespace Kestrin::ClientInstaller
