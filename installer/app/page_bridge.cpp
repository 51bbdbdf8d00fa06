/*
 * Carries calls and messages between the page and the native code as JSON, and decides which files
 * and addresses the page may use. A call starts in the script's SendMessage, which posts its
 * arguments to kCallPath; AnswerPageCall parses that body, hands it to WebViewJSInterface and
 * returns the result as JSON text. Messages the other way are JavaScript source built by
 * OnMessageScript.
 */
#include "page_bridge.h"

#include <filesystem>
#include <map>

#include "installer_app/page_calls.h"

namespace Kestrin::ClientInstaller::PageBridge {

namespace {

std::string Ascii(const nlohmann::json& value) {
    return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

bool IsPlainPathCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '/';
}

}  // namespace

std::string PageAddress(const std::string& file_name) {
    return std::string(kOrigin) + "/" + file_name;
}

// The property is defined without the writable or configurable flag, so page scripts cannot
// replace SendMessage later.
std::string SendMessageScript() {
    return std::string(R"JS((function () {
  'use strict';
  var endpoint = )JS") +
           Ascii(std::string(kOrigin) + kCallPath) + R"JS(;
  function SendMessage() {
    var request = new XMLHttpRequest();
    request.open('POST', endpoint, false);
    request.setRequestHeader('Content-Type', 'application/json');
    request.send(JSON.stringify(Array.prototype.slice.call(arguments)));
    if (request.status !== 200) {
      throw new Error('SendMessage: no answer');
    }
    return JSON.parse(request.responseText);
  }
  Object.defineProperty(window, 'SendMessage', { value: SendMessage, enumerable: true });
})();
)JS";
}

std::string OnMessageScript(const std::string& name, const nlohmann::json& value) {
    return "if (typeof OnMessage === 'function') { OnMessage(" + Ascii(name) + ", " + Ascii(value) +
           "); }";
}

std::string LocaleScript(const nlohmann::json& locale) {
    // Sets the document's language and direction before the body is laid out.
    return "window.ToviLocale = " + Ascii(locale) +
           ";\n(function (locale) {\n"
           "  var root = document.documentElement;\n"
           "  root.lang = String(locale.tag);\n"
           "  root.dir = locale.dir === 'rtl' ? 'rtl' : 'ltr';\n"
           "}(window.ToviLocale));\n";
}

std::string AnswerPageCall(const std::string& body) {
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // test catches.
    const auto call = nlohmann::json::parse(body, nullptr, false);
    if (call.is_discarded() || !call.is_array()) {
        return "null";
    }
    return Ascii(Messages::WebViewJSInterface::GetInstance().SendMessageCallback(call));
}

std::optional<std::string> ResolvePageFile(const std::string& root, const std::string& path) {
    // Only plain names: nothing escaped, no empty, hidden or parent segments.
    if (path.size() < 2 || path[0] != '/' || path.back() == '/') {
        return std::nullopt;
    }
    // "/js/app.js" passes; "/a//b", "/a/../b" and "/.sendmessage" fail at the slash, and "/a%2e"
    // fails at the percent sign, since nothing is decoded.
    for (size_t index = 0; index < path.size(); ++index) {
        const char c = path[index];
        if (!IsPlainPathCharacter(c) || (c == '/' && index + 1 < path.size() &&
                                         (path[index + 1] == '/' || path[index + 1] == '.'))) {
            return std::nullopt;
        }
    }
    std::error_code error;
    const auto base = std::filesystem::canonical(root, error);
    if (error) {
        return std::nullopt;
    }
    // The strings are joined because the path starts with a slash: the path operator "/" would
    // take it as absolute and drop the base.
    const auto file = std::filesystem::canonical(base.string() + path, error);
    if (error || !std::filesystem::is_regular_file(file, error)) {
        return std::nullopt;
    }
    // Both paths have their links resolved by now. With base "/srv/page", a link to
    // "/srv/page2/a.js" gives "../page2/a.js" and is refused, though a plain prefix test would
    // accept it.
    const auto inside = file.lexically_relative(base);
    if (inside.empty() || *inside.begin() == "..") {
        return std::nullopt;
    }
    return file.string();
}

std::string ContentType(const std::string& path) {
    static const std::map<std::string, std::string> kTypes = {
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".woff2", "font/woff2"},
    };
    const auto found = kTypes.find(std::filesystem::path(path).extension().string());
    return found == kTypes.end() ? "application/octet-stream" : found->second;
}

bool IsPageAddress(const std::string& address) {
    const std::string prefix = std::string(kOrigin) + "/";
    return address.compare(0, prefix.size(), prefix) == 0 || address == "about:blank";
}

}  // namespace Kestrin::ClientInstaller::PageBridge
