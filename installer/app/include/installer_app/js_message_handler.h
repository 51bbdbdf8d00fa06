#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "installer_app/page_calls.h"

namespace Kestrin::ClientInstaller {

struct Context;

// The fourteen page calls. They run on the main thread; what must not, they hand to the
// installer thread (Context::work_queue).
class JSMessageHandler : public std::enable_shared_from_this<JSMessageHandler> {
  public:
    // Registers the fourteen page calls, each bound to this handler (which the registry then
    // holds) and the run's context. The handler must be owned by a shared pointer.
    void RegisterPageCalls(Context* context);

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
};

}  // namespace Kestrin::ClientInstaller
