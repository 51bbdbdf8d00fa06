#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace Kestrin::ClientInstaller::PageBridge {

// The page and its bridge live on one origin of the Installer's own scheme: the page's folder
// is served at its root, and the page's SendMessage posts to kCallPath there.
inline constexpr const char* kScheme = "tovi";
inline constexpr const char* kHost = "installer";
inline constexpr const char* kOrigin = "tovi://installer";
inline constexpr const char* kCallPath = "/.sendmessage";
// The chosen language's texts, which the Installer writes for the page (LocaleScript).
inline constexpr const char* kLocalePath = "/locale.js";

// Nothing but the page's own files and the bridge: no remote loads, no inline script, no
// plugins, no forms sent anywhere, no framing by others.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; media-src 'none'; object-src 'none'; "
    "frame-src 'self'; frame-ancestors 'self'; base-uri 'none'; form-action 'none'";

// The address the window loads for a page file name inside the served folder.
std::string PageAddress(const std::string& file_name);

// Defines the page's global SendMessage(name, ...): a synchronous request carrying the JSON
// array of its arguments, answered with the call's JSON result. Runs before the page's own
// scripts.
std::string SendMessageScript();

// Calls the page's OnMessage(name, value) when the page has one. Both arguments are JSON
// written in ASCII, so no text from the run can end the string it sits in.
std::string OnMessageScript(const std::string& name, const nlohmann::json& value);

// The script served at kLocalePath: `locale` (Catalogue::ToPage) as window.ToviLocale, JSON in
// ASCII, and the document's lang and dir set from it.
std::string LocaleScript(const nlohmann::json& locale);

// The answer to one page call: `body` is the JSON array of SendMessage's arguments. A body that
// is not JSON answers null, as an unknown call does.
std::string AnswerPageCall(const std::string& body);

// The file under `root` that the page asks for by the address path `path`, or nothing when the
// path leaves the folder, names a hidden file or a folder, or reaches outside through a link.
std::optional<std::string> ResolvePageFile(const std::string& root, const std::string& path);

// The media type the page's files are served with, by their extension.
std::string ContentType(const std::string& path);

// Whether the window may show this address: the page's own files only.
bool IsPageAddress(const std::string& address);

}  // namespace Kestrin::ClientInstaller::PageBridge
