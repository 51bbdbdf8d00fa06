/*
 * Keeps the page's callbacks by name in one shared instance and runs the one a call names. A mutex
 * guards the map, and a call without a matching callback answers null.
 */
#include "installer_app/page_calls.h"

namespace Kestrin::Messages {

WebViewJSInterface& WebViewJSInterface::GetInstance() {
    static WebViewJSInterface instance;
    return instance;
}

void WebViewJSInterface::SetCallback(const std::string& name, PageCallCallback callback) {
    std::lock_guard lock(mutex_);
    callbacks_[name] = std::move(callback);
}

nlohmann::json WebViewJSInterface::SendMessageCallback(const nlohmann::json& call) {
    if (!call.is_array() || call.empty()) {
        return nullptr;
    }
    const std::string name = call[0].is_string() ? call[0].get<std::string>() : call[0].dump();
    std::map<std::string, PageCallCallback> snapshot;
    {
        std::lock_guard lock(mutex_);
        snapshot = callbacks_;
    }
    // The lock is released by now, so a callback may itself call SetCallback without deadlocking.
    const auto found = snapshot.find(name);
    if (found == snapshot.end()) {
        return nullptr;
    }
    return found->second(PageCallArguments(call.begin() + 1, call.end()));
}

}  // namespace Kestrin::Messages
