#pragma once

// Stand-ins for the window and the helper, and a main loop for the page messages, for tests of
// the run's logic on this thread.

#include <glib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "definitions/settings_database.h"
#include "installer_app/context.h"
#include "installer_app/helper_connection.h"
#include "installer_app/shell.h"
#include "messaging/shared_names.h"

namespace Kestrin::Testing {

// Records what the run asks of the window and the page.
class RecordingShell : public ClientInstaller::IShell {
  public:
    void SetupAppWindow(ClientInstaller::Context*) override { Record("window", nullptr); }
    void SetupMenu(ClientInstaller::Context*) override { Record("menu", nullptr); }
    void SetupWebView(ClientInstaller::Context*, const std::string& page) override {
        Record("page", page);
    }
    void SendPageMessage(const std::string& name, const nlohmann::json& value) override {
        Record(name, value);
    }
    void SetClosable(bool closable) override { Record("closable", closable); }
    void BringToFront() override { Record("front", nullptr); }
    void HideWindow() override { Record("hide", nullptr); }
    void OpenUrl(const std::string& url, const std::string& browser) override {
        Record("url", nlohmann::json::array({url, browser}));
    }
    void OpenSecuritySettings() override { Record("security", nullptr); }

    std::vector<std::pair<std::string, nlohmann::json>> Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The values of one kind of call, in order.
    std::vector<nlohmann::json> Values(const std::string& name) {
        std::vector<nlohmann::json> values;
        for (const auto& [call, value] : Calls()) {
            if (call == name) values.push_back(value);
        }
        return values;
    }

  private:
    void Record(const std::string& name, const nlohmann::json& value) {
        std::lock_guard lock(mutex_);
        calls_.emplace_back(name, value);
    }

    std::mutex mutex_;
    std::vector<std::pair<std::string, nlohmann::json>> calls_;
};

// A helper that is connected or not, records what it is sent, and acknowledges the uninstall
// request at once (or does what on_uninstall says instead).
class FakeHelperConnection : public ClientInstaller::IHelperConnection {
  public:
    explicit FakeHelperConnection(bool connected = true) : connected_(connected) {}

    void Start(std::function<void()> on_acknowledged) override {
        std::lock_guard lock(mutex_);
        on_acknowledged_ = std::move(on_acknowledged);
    }
    void Send(std::shared_ptr<Communication::IMessage> message) override {
        if (!connected_) return;
        const auto* request = dynamic_cast<const Communication::PathMessage*>(message.get());
        Record(message->get_id(), request ? request->path_ : "");
        if (message->get_id() == Communication::RootUninstallHelperMessage::kId) {
            on_uninstall ? on_uninstall() : Acknowledge();
        }
    }
    bool IsConnected() const override { return connected_; }
    void Reconnect() override { Record(0, "reconnect"); }
    std::string SocketPath() const override {
        return Shared::kInstallerToHelperCommandConnectionString;
    }

    void SetConnected(bool connected) { connected_ = connected; }
    // The helper's acknowledgement of its removal, as the connection's handler thread reports it.
    void Acknowledge() {
        std::function<void()> acknowledged;
        {
            std::lock_guard lock(mutex_);
            acknowledged = on_acknowledged_;
        }
        if (acknowledged) acknowledged();
    }

    std::vector<std::pair<uint64_t, std::string>> Requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<uint64_t> RequestIds() {
        std::vector<uint64_t> ids;
        for (const auto& request : Requests()) ids.push_back(request.first);
        return ids;
    }

    // Set before the run uses the connection.
    std::function<void()> on_uninstall;

  private:
    void Record(uint64_t id, const std::string& path) {
        std::lock_guard lock(mutex_);
        requests_.emplace_back(id, path);
    }

    std::atomic<bool> connected_;
    std::mutex mutex_;
    std::function<void()> on_acknowledged_;
    std::vector<std::pair<uint64_t, std::string>> requests_;
};

// Makes the fake the run's helper connection, started, to a helper the run started.
inline void UseFakeHelper(ClientInstaller::Context& context,
                          const std::shared_ptr<FakeHelperConnection>& helper) {
    context.helper.UseConnection(helper, true);
    context.helper.Start();
}

// Runs the main loop's pending work (the posted page messages) until `done` or the timeout.
inline bool PumpMainLoopUntil(const std::function<bool()>& done,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) {
            g_usleep(1000);
        }
    }
    return true;
}

// Runs what is already posted to the main loop.
inline void DrainMainLoop() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Every key and value of a settings store "st" (keyed, like the run's, with this machine's
// identifier).
inline std::map<std::string, std::string> ReadSettings(const std::string& path) {
    constexpr int kOpenReadOnly = 1;  // SQLITE_OPEN_READONLY: a missing file is not made
    Settings::SettingsDatabase database(path);
    database.Open(kOpenReadOnly);
    SQL::SQLiteStatementWrapper rows(database, "SELECT key, value FROM Settings");
    std::map<std::string, std::string> settings;
    while (rows.Execute()) {
        settings[rows.GetColumn(0).getString()] = rows.GetColumn(1).getString();
    }
    return settings;
}

}  // namespace Kestrin::Testing
