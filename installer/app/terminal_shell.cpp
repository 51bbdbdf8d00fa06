#include "terminal_shell.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "installer_app/constants.h"
#include "installer_app/context.h"
#include "installer_app/page_calls.h"
#include "installer_app/quit.h"
#include "installer_app/run_outcome.h"
#include "telemetry/events.h"

namespace Kestrin::ClientInstaller {

namespace {

constexpr int kBarWidth = 30;
constexpr uint64_t kStallLogInterval = 15;

std::string PhaseText(const std::string& phase) {
    if (phase == "definitions") return "Downloading protection updates";
    if (phase == "download") return "Downloading Tovi";
    if (phase == "install") return "Installing";
    return "Preparing";
}

}  // namespace

TerminalShell::TerminalShell(std::FILE* out, std::FILE* err, bool interactive)
    : out_(out), err_(err), interactive_(interactive) {}

void TerminalShell::SetupAppWindow(Context* context) {
    context_ = context;
    std::fprintf(out_, "Tovi Installer %s, unattended\n", ServerLogging::kInstallerVersion);
    std::fflush(out_);
}

void TerminalShell::RunReady(Context*) {
    // As the page's start button: how it went comes as an outcome when it failed.
    Messages::WebViewJSInterface::GetInstance().SendMessageCallback(
        nlohmann::json::array({Constants::kStartInstallJSMessage}));
}

void TerminalShell::SendPageMessage(const std::string& name, const nlohmann::json& value) {
    if (finishing_) {
        return;
    }
    if (name == Constants::kPhasePageMessage && value.is_string()) {
        if (value.get<std::string>() != phase_) {
            phase_ = value.get<std::string>();
            shown_percent_ = -1;
            // The downloads share one measure; the installation has its own.
            ShowProgress(phase_ == "install" ? install_percent_ : download_percent_);
        }
    } else if (name == Constants::kDownloadProgressPageMessage && value.is_number()) {
        download_percent_ = value.get<double>();
        ShowProgress(download_percent_);
    } else if (name == Constants::kInstallProgressPageMessage && value.is_number()) {
        install_percent_ = value.get<double>();
        ShowProgress(install_percent_);
    } else if (name == Constants::kStallPageMessage && value.is_number_unsigned()) {
        ShowStall(value.get<uint64_t>());
    }
}

void TerminalShell::ShowOutcome(const RunOutcome& outcome) {
    if (finishing_) {
        return;
    }
    EndLine();
    if (outcome.kind == RunOutcome::Kind::Installed) {
        std::fprintf(out_, "%s\n", OutcomeText(outcome).c_str());
        std::fflush(out_);
    } else {
        std::fflush(out_);
        std::fprintf(err_, "Installer: %s\n", OutcomeText(outcome).c_str());
        std::fflush(err_);
    }
    Finish(ExitStatus(outcome));
}

void TerminalShell::OpenUrl(const std::string& url, const std::string&) {
    EndLine();
    std::fprintf(out_, "Open in a browser: %s\n", url.c_str());
    std::fflush(out_);
}

void TerminalShell::ShowProgress(double percent) {
    const int whole = static_cast<int>(std::clamp(std::floor(percent), 0.0, 100.0));
    if (whole == shown_percent_) {
        return;
    }
    shown_percent_ = whole;
    const std::string label = PhaseText(phase_);
    if (interactive_) {
        const int filled = whole * kBarWidth / 100;
        std::fprintf(out_, "\r\033[K%-31s [%s%s] %3d%%", label.c_str(),
                     std::string(filled, '#').c_str(), std::string(kBarWidth - filled, '-').c_str(),
                     whole);
        line_open_ = true;
    } else {
        std::fprintf(out_, "%s: %d%%\n", label.c_str(), whole);
    }
    std::fflush(out_);
}

void TerminalShell::ShowStall(uint64_t seconds) {
    if (seconds == 0) {
        if (stall_shown_) {
            stall_shown_ = false;
            EndLine();
            std::fprintf(out_, "The server is sending again.\n");
            shown_percent_ = -1;
            ShowProgress(phase_ == "install" ? install_percent_ : download_percent_);
        }
        return;
    }
    // On a terminal the line counts the seconds; in a log, a line every 15 s is enough.
    if (!interactive_ && stall_shown_ && seconds < last_stall_ + kStallLogInterval) {
        return;
    }
    last_stall_ = seconds;
    stall_shown_ = true;
    const std::string text = "The server has not answered for " + std::to_string(seconds) +
                             " s; still waiting. Press Ctrl+C to stop.";
    if (interactive_) {
        std::fprintf(out_, "\r\033[K%s", text.c_str());
        line_open_ = true;
    } else {
        std::fprintf(out_, "%s\n", text.c_str());
    }
    std::fflush(out_);
}

void TerminalShell::EndLine() {
    if (line_open_) {
        std::fputc('\n', out_);
        line_open_ = false;
    }
}

void TerminalShell::Finish(int status) {
    finishing_ = true;
    EndRun(context_, status);
}

}  // namespace Kestrin::ClientInstaller
