/*
 * Answers the page's calls from the run's context and turns its requests into signals, queued work
 * or calls on the shell. Starting takes the longest path: StartInstall launches a detached thread,
 * RegisterHelper registers the helper there, and success is told to the page before the start
 * signal wakes a waiting state. Cancelling only sets flags that other threads act on. Opening the
 * product and closing share the work queue, so a close waits for the work queued before it.
 */
#include "installer_app/js_message_handler.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

#include "browser_extensions.h"
#include "definitions/definition_updater.h"
#include "foundation/event_server.h"
#include "foundation/filesystem.h"
#include "foundation/logging.h"
#include "foundation/thread_name.h"
#include "helper_registration.h"
#include "installer_app/constants.h"
#include "installer_app/context.h"
#include "installer_app/helper_connection.h"
#include "installer_app/page_messages.h"
#include "installer_app/quit.h"
#include "installer_app/run_outcome.h"
#include "installer_app/shell.h"
#include "launcher.h"
#include "messaging/shared_names.h"
#include "telemetry/event_senders.h"
#include "telemetry/system_inventory.h"
#include "web/hosts.h"

namespace Kestrin::ClientInstaller {

using Messages::PageCallArguments;
using nlohmann::json;
using Utilities::Path::PathCombine;

namespace {

// Counts tries in all, not retries: after one failure there is one more.
constexpr int kStartInstallAttempts = 2;
constexpr auto kBringToFrontDelay = std::chrono::seconds(2);

const std::string kProductDirectory = "/Library/Application Support/tovi";
const std::string kProductApplication = "Tovi.app";

// A page value as the page's own to-string conversion writes it.
std::string PageText(const json& value) {
    switch (value.type()) {
        case json::value_t::string:
            return value.get<std::string>();
        case json::value_t::number_float: {
            const double number = value.get<double>();
            // Whole numbers lose their fraction, so 5.0 gives "5". From 1e21 on, a page writes
            // exponents, so those go to dump(). Below that limit there are at most 21 digits,
            // which fit the buffer with sign and terminator.
            if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 1e21) {
                char text[32];
                std::snprintf(text, sizeof text, "%.0f", number);
                return text;
            }
            return value.dump();
        }
        case json::value_t::array: {
            std::string text;
            for (size_t index = 0; index < value.size(); ++index) {
                // Null elements become empty text and nested arrays are flattened by the
                // recursion: [1,null,"a"] gives "1,,a" and [1,[2,3]] gives "1,2,3".
                text += (index ? "," : "") + (value[index].is_null() ? "" : PageText(value[index]));
            }
            return text;
        }
        case json::value_t::object:
            return "[object Object]";
        default:
            return value.dump();
    }
}

// Browser bundle identifiers by download-browser code.
std::string BrowserBundleId(const std::string& code) {
    // Codes are compared in capitals only. Any other code, "DL" included, gives "", which
    // IShell::OpenUrl takes as the default browser.
    if (code == "GC") return "com.google.Chrome";
    if (code == "SF") return "com.apple.Safari";
    if (code == "FF") return "org.mozilla.firefox";
    if (code == "CR") return "org.chromium.Chromium";
    return "";
}

// Numbers without a browser of their own give "DL". "CR" is never returned, so Chromium is chosen
// only when the page names it.
std::string BrowserCode(int32_t download_browser) {
    switch (download_browser) {
        case 1:
            return "GC";
        case 2:
            return "SF";
        case 3:
            return "FF";
        default:
            return "DL";
    }
}

// Percent-encodes everything but the unreserved characters, so that a value stays one value
// of a query.
std::string EncodeQueryValue(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    // The bytes are taken as unsigned because std::isalnum is undefined for negative values and
    // the shift below must index the table from 0 to 15.
    for (const unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            // High half first, then low half: a space (0x20) becomes "%20", so "a b&c" gives
            // "a%20b%26c".
            encoded += {'%', kHex[c >> 4], kHex[c & 0x0F]};
        }
    }
    return encoded;
}

}  // namespace

JSMessageHandler::~JSMessageHandler() {
    std::unique_lock lock(registration_mutex_);
    // The registration thread uses this object through a plain `this`, so members may go only once
    // the flag is down.
    registration_ended_.wait(lock, [this] { return !registering_; });
}

void JSMessageHandler::RegisterPageCalls(Context* context) {
    using Method = json (JSMessageHandler::*)(Context*, const PageCallArguments&);
    const std::pair<const char*, Method> calls[] = {
        {Constants::kTerminalLogJSMessage, &JSMessageHandler::TerminalLog},
        {Constants::kStartInstallJSMessage, &JSMessageHandler::StartInstall},
        {Constants::kCancelDownloadJSMessage, &JSMessageHandler::CancelDownload},
        {Constants::kCancelInstallJSMessage, &JSMessageHandler::CancelInstall},
        {Constants::kOpenSecurityPreferencesJSMessage, &JSMessageHandler::OpenSecurityPreferences},
        {Constants::kOpenClientAppJSMessage, &JSMessageHandler::OpenClientApp},
        {Constants::kCloseJSMessage, &JSMessageHandler::Close},
        {Constants::kIsKextExtInstalledJSMessage, &JSMessageHandler::IsKextExtensionInstalled},
        {Constants::kOpenUrlJSMessage, &JSMessageHandler::OpenUrlInBrowser},
        {Constants::kGetDeviceIdJSMessage, &JSMessageHandler::GetDeviceId},
        {Constants::kGetSuggestedDeviceIdJSMessage, &JSMessageHandler::GetSuggestedDeviceId},
        {Constants::kGetSessionIdJSMessage, &JSMessageHandler::GetSessionId},
        {Constants::kGetDownloadBrowserJSMessage, &JSMessageHandler::GetDownloadBrowser},
        {Constants::kAreBrowserExtsInstalledJSMessage,
         &JSMessageHandler::AreBrowserExtensionsInstalled},
    };
    for (const auto& [name, method] : calls) {
        // Each entry keeps the handler alive but holds the context as a raw pointer, which must
        // outlive the registry's use of it. `call = method` makes a copy because a structured
        // binding cannot be captured directly before C++20.
        Utilities::JavascriptCore::JSOrderCallbackServer::SetCallback(
            name,
            [self = shared_from_this(), context, call = method](
                const PageCallArguments& arguments) { return (*self.*call)(context, arguments); });
    }
}

json JSMessageHandler::TerminalLog(Context*, const PageCallArguments& arguments) {
    std::string line = "Log: ";
    for (const auto& argument : arguments) {
        // Arguments are joined without a separator: ("a", 1) prints "Log: a1".
        line += PageText(argument);
    }
    std::cout << line << std::endl;
    return nullptr;
}

json JSMessageHandler::StartInstall(Context* context, const PageCallArguments&) {
    {
        std::lock_guard lock(registration_mutex_);
        // Checked and set under one lock, so a second click during a registration starts no second
        // thread and no second prompt.
        if (registering_) {
            return true;  // the registration under way answers
        }
        registering_ = true;
    }
    const auto ended = [this] {
        std::lock_guard lock(registration_mutex_);
        registering_ = false;
        // Notified with the lock still held: otherwise the destructor could finish waiting and
        // destroy the condition variable while this call is still using it.
        registration_ended_.notify_all();
    };
    try {
        std::thread([this, context, ended] {
            RegisterHelper(context);
            ended();
        }).detach();
    } catch (...) {
        // std::thread throws when the system can give no thread. Left raised, the flag would make
        // later starts answer true with nothing running, and the destructor would wait for ever.
        ended();
        throw;
    }
    return true;
}

void JSMessageHandler::RegisterHelper(Context* context) {
    Threads::NameCurrentThread("Registration");
    // Called before the first attempt; its result goes back to RegistrationEnded on success and
    // failure alike, which keeps the two calls paired.
    const auto new_helper = context->helper.PrepareForNewHelper();
    bool registered = false;
    for (int attempt = 0; attempt < kStartInstallAttempts && !registered; ++attempt) {
        const auto outcome = RegisterPrivilegedHelper(context->bundle_path);
        if (outcome == HelperRegistration::AuthorizationFailed) {
            // Sent per refused attempt: two refusals send two events, yet the outcome below is
            // reported once.
            Events::SendEvent<ServerLogging::AuthorizationFailureEvent>(context);
        }
        registered = outcome == HelperRegistration::Registered;
    }
    // Talk to the new helper once it listens.
    context->helper.RegistrationEnded(new_helper, registered);
    if (!registered) {
        // Any failure of the last attempt is reported this way, not only a refused prompt.
        ReportOutcome(context, {RunOutcome::Kind::AuthorizationFailed});
        return;
    }
    // Sent before the start signal, so the page hears that the run starts ahead of whatever the
    // woken state sends.
    SendMessageToJS(context, Constants::kStartResultPageMessage, true);
    context->signals.RequestStart();
}

json JSMessageHandler::CancelDownload(Context* context, const PageCallArguments&) {
    // Only the call that raises the flag goes on; repeated clicks answer true without a second
    // event until a new attempt clears it.
    if (!context->signals.CancelDownload()) {
        return true;
    }
    // Withdrawn before the page can offer "Try again", so that its new start is not lost.
    context->signals.WithdrawStart();
    // Either pointer is null when there is no such download to stop. The run's own signal is
    // already set, so the states can see the cancellation through DownloadCancelled all the same.
    if (auto updater = context->definition_updater.load()) {
        updater->GetDownloader()->GetClient().cancelRequested = true;
    }
    if (auto client = context->download_client.load()) {
        client->cancelRequested = true;
    }
    Events::SendEvent<ServerLogging::CancelDownloadEvent>(context);
    return true;
}

json JSMessageHandler::CancelInstall(Context* context, const PageCallArguments&) {
    // Only raises a flag that the states act on at a later tick; true does not mean that the
    // installation has stopped.
    context->signals.CancelInstall();
    return true;
}

json JSMessageHandler::OpenSecurityPreferences(Context* context, const PageCallArguments&) {
    if (context->shell) {
        context->shell->OpenSecuritySettings();
    }
    return true;
}

json JSMessageHandler::OpenClientApp(Context* context, const PageCallArguments&) {
    Logging::log("App open requested");
    // The callbacks below hold this copy, which keeps the shell alive until they have run.
    auto shell = context->shell;
    if (shell) {
        Kestrin::Events::PostToMainThread([shell] { shell->SetClosable(true); });
    }
    // From here on RequestQuit is no longer refused.
    context->signals.SetQuitBlocked(false);
    context->work_queue.QueueCallback(
        [] { Launcher::OpenApplication(PathCombine(kProductDirectory, kProductApplication)); });
    const std::string address = std::string("https://") + Web::Hosts::kRedirectHost +
                                "/r/install?deviceId=" + EncodeQueryValue(context->device_id);
    if (shell) {
        // A download browser of 3 becomes "FF" and then "org.mozilla.firefox"; an unlisted number
        // becomes "DL" and then "", the default browser.
        shell->OpenUrl(address, BrowserBundleId(BrowserCode(context->download_browser)));
    }
    // After the product has had a moment to open; the main loop's timer, not a sleep.
    context->work_queue.QueueCallback([shell] {
        if (shell) {
            Kestrin::Events::PostToMainThreadAfter(kBringToFrontDelay,
                                                   [shell] { shell->BringToFront(); });
        }
    });
    return true;
}

json JSMessageHandler::Close(Context* context, const PageCallArguments&) {
    Logging::log("User clicked close");
    // Once the work the page queued is done; the answer comes back at once and the page's window
    // goes.
    context->work_queue.WhenIdle([context] { EndRun(context, ExitCode::kInstalled); });
    return nullptr;
}

json JSMessageHandler::IsKextExtensionInstalled(Context*, const PageCallArguments&) {
    for (const auto& module : Stats::ReadLoadedKernelModules()) {
        if (module == Shared::kKextBundleId) {
            return true;
        }
    }
    return false;
}

json JSMessageHandler::OpenUrlInBrowser(Context* context, const PageCallArguments& arguments) {
    if (arguments.empty()) {
        // Without an address there is nothing to open, and the page still gets true.
        return true;
    }
    const std::string address = PageText(arguments[0]);
    std::string code;
    if (arguments.size() > 1) {
        code = PageText(arguments[1]);
        for (auto& c : code) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        // "DL" stands for the browser in the context: with 2 there it becomes "SF" and opens
        // Safari. With no second argument the code stays empty, which means the default browser.
        if (code == "DL") {
            code = BrowserCode(context->download_browser);
        }
    }
    if (context->shell) {
        context->shell->OpenUrl(address, BrowserBundleId(code));
    }
    return true;
}

json JSMessageHandler::GetDeviceId(Context* context, const PageCallArguments&) {
    return context->device_id;
}

json JSMessageHandler::GetSuggestedDeviceId(Context* context, const PageCallArguments&) {
    return context->suggested_device_id;
}

json JSMessageHandler::GetSessionId(Context* context, const PageCallArguments&) {
    return context->session_id;
}

json JSMessageHandler::GetDownloadBrowser(Context* context, const PageCallArguments&) {
    // The page gets the number itself, not the two-letter code.
    return context->download_browser;
}

json JSMessageHandler::AreBrowserExtensionsInstalled(Context*, const PageCallArguments&) {
    return BrowserExtensions::Probe();
}

}  // namespace Kestrin::ClientInstaller
