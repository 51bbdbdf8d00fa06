#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Kestrin::Messages {

// A page call's arguments after its name, in call order, as the page's JSON encoding of them.
using PageCallArguments = std::vector<nlohmann::json>;
// Answers null, a boolean, a number, a string or an object.
using PageCallCallback = std::function<nlohmann::json(const PageCallArguments& arguments)>;

// The process-wide registry of page calls, filled by the run while the page may already call.
class WebViewJSInterface {
  public:
    static WebViewJSInterface& GetInstance();

    // Replaces an earlier entry under the name.
    void SetCallback(const std::string& name, PageCallCallback callback);

    // The native body of the page's SendMessage(name, ...): `call` is the JSON array of its
    // arguments. The first names the call (text as it stands, anything else as its JSON text);
    // an unknown name, or no argument at all, answers null. The callback runs on a snapshot
    // of the registry, so it may register calls itself.
    nlohmann::json SendMessageCallback(const nlohmann::json& call);

  private:
    WebViewJSInterface() = default;

    std::mutex mutex_;
    std::map<std::string, PageCallCallback> callbacks_;
};

}  // namespace Kestrin::Messages

namespace Kestrin::Utilities::JavascriptCore::JSOrderCallbackServer {

inline void SetCallback(const std::string& name, Messages::PageCallCallback callback) {
    Messages::WebViewJSInterface::GetInstance().SetCallback(name, std::move(callback));
}

}  // namespace Kestrin::Utilities::JavascriptCore::JSOrderCallbackServer
