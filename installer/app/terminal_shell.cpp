#include "terminal_shell.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "definitions/catalogue.h"
#include "installer_app/constants.h"
#include "installer_app/context.h"
#include "installer_app/json_lines.h"
#include "installer_app/page_calls.h"
#include "installer_app/quit.h"
#include "installer_app/run_outcome.h"
#include "telemetry/events.h"

namespace Kestrin::ClientInstaller {

namespace {

using StringLocalization::Catalogue;
using StringLocalization::FormatText;

constexpr int kBarWidth = 30;
// The columns the phase takes before the bar, at least.
constexpr size_t kLabelWidth = 31;
constexpr uint64_t kStallLogInterval = 15;

// A phase that is not listed, including the empty one before the first phase message, reads as
// "Preparing".
std::string PhaseText(const Catalogue& words, const std::string& phase) {
    if (phase == "definitions") return words.Text("Downloading protection updates");
    if (phase == "download") return words.Text("Downloading Tovi");
    if (phase == "install") return words.Text("Installing");
    return words.Text("Preparing");
}

// The percent sign is part of the translated text, so a language can place it before the number or
// add a space.
std::string PercentText(const Catalogue& words, int percent) {
    // xgettext:python-brace-format
    return FormatText(words.Text("{n}%"), {{"n", std::to_string(percent)}});
}

}  // namespace

TerminalShell::TerminalShell(std::FILE* out, std::FILE* err, bool interactive, bool json)
    : out_(out), err_(err), interactive_(interactive && !json), json_(json) {}

void TerminalShell::SetupAppWindow(Context* context) {
    context_ = context;
    if (context && context->words) {
        words_ = context->words;
    }
    if (json_) {
        JsonLines::Write({{"type", "phase"}, {"phase", "preparing"}});
        return;
    }
    // xgettext:python-brace-format
    const std::string title = FormatText(Words().Text("Tovi Installer {version}, unattended"),
                                         {{"version", ServerLogging::kInstallerVersion}});
    std::fprintf(out_, "%s\n", title.c_str());
    std::fflush(out_);
}

const StringLocalization::Catalogue& TerminalShell::Words() const {
    // Static, so the returned reference stays valid after the call.
    static const Catalogue kEnglish;
    return words_ ? *words_ : kEnglish;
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
            if (json_) {
                JsonLines::Write({{"type", "phase"}, {"phase", phase_}});
            }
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
        ShowStall(value.get<uint64_t>(), "");
    }
}

void TerminalShell::ShowOutcome(const RunOutcome& outcome) {
    if (finishing_) {
        return;
    }
    EndLine();
    if (json_) {
        JsonLines::Write(OutcomeLine(outcome));
    } else if (outcome.kind == RunOutcome::Kind::Installed) {
        std::fprintf(out_, "%s\n", OutcomeText(outcome, Words()).c_str());
        std::fflush(out_);
    } else {
        std::fflush(out_);
        std::fprintf(err_, "Installer: %s\n", OutcomeText(outcome, Words()).c_str());
        std::fflush(err_);
    }
    Finish(ExitStatus(outcome));
}

void TerminalShell::OpenUrl(const std::string& url, const std::string&) {
    if (json_) {
        return;
    }
    EndLine();
    // xgettext:python-brace-format
    const std::string text = FormatText(Words().Text("Open in a browser: {url}"), {{"url", url}});
    std::fprintf(out_, "%s\n", text.c_str());
    std::fflush(out_);
}

void TerminalShell::ShowProgress(double percent) {
    const int whole = static_cast<int>(std::clamp(std::floor(percent), 0.0, 100.0));
    if (whole == shown_percent_) {
        return;
    }
    shown_percent_ = whole;
    if (json_) {
        JsonProgress(whole);
        return;
    }
    const std::string label = PhaseText(Words(), phase_);
    const std::string shown = PercentText(Words(), whole);
    if (interactive_) {
        const int filled = whole * kBarWidth / 100;
        // Padded by the columns the letters take, not their bytes.
        const size_t label_width = StringLocalization::DisplayWidth(label);
        const size_t shown_width = StringLocalization::DisplayWidth(shown);
        std::fprintf(
            out_, "\r\033[K%s%s [%s%s] %s%s", label.c_str(),
            std::string(label_width < kLabelWidth ? kLabelWidth - label_width : 0, ' ').c_str(),
            std::string(filled, '#').c_str(), std::string(kBarWidth - filled, '-').c_str(),
            std::string(shown_width < 4 ? 4 - shown_width : 0, ' ').c_str(), shown.c_str());
        line_open_ = true;
    } else {
        const std::string line =
            // xgettext:python-brace-format
            FormatText(Words().Text("{phase}: {percent}"), {{"phase", label}, {"percent", shown}});
        std::fprintf(out_, "%s\n", line.c_str());
    }
    std::fflush(out_);
}

void TerminalShell::ShowBytes(uint64_t done, uint64_t total) {
    bytes_done_ = done;
    bytes_total_ = total;
}

void TerminalShell::JsonProgress(int percent) {
    nlohmann::json line = {{"type", "progress"}, {"phase", phase_}, {"percent", percent}};
    // Bytes count only for the package, while it downloads.
    if (phase_ == "download" && bytes_total_ > 0) {
        line["bytes_done"] = bytes_done_;
        line["bytes_total"] = bytes_total_;
    }
    JsonLines::Write(line);
}

void TerminalShell::ShowStall(uint64_t seconds, const std::string& host) {
    if (finishing_) {
        return;
    }
    if (json_) {
        // One line when the silence begins and one when it ends.
        if ((seconds != 0) != stall_shown_) {
            stall_shown_ = seconds != 0;
            JsonLines::Write(stall_shown_ ? nlohmann::json{{"type", "stall"},
                                                           {"stalled", true},
                                                           {"host", host},
                                                           {"seconds", seconds}}
                                          : nlohmann::json{{"type", "stall"}, {"stalled", false}});
        }
        return;
    }
    if (seconds == 0) {
        if (stall_shown_) {
            stall_shown_ = false;
            EndLine();
            std::fprintf(out_, "%s\n", Words().Text("The server is sending again.").c_str());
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
    const std::string text = FormatText(
        // xgettext:python-brace-format
        Words().Plural("The server has not answered for {n} second; still waiting. Press Ctrl+C "
                       "to stop.",
                       "The server has not answered for {n} seconds; still waiting. Press Ctrl+C "
                       "to stop.",
                       seconds),
        {{"n", std::to_string(seconds)}});
    if (interactive_) {
        std::fprintf(out_, "\r\033[K%s", text.c_str());
        line_open_ = true;
    } else {
        std::fprintf(out_, "%s\n", text.c_str());
    }
    std::fflush(out_);
}

// Does not flush; the callers do so after their own text.
void TerminalShell::EndLine() {
    if (line_open_) {
        std::fputc('\n', out_);
        line_open_ = false;
    }
}

void TerminalShell::Finish(int status) {
    // Set before EndRun, so that messages arriving while the run ends are already ignored.
    finishing_ = true;
    EndRun(context_, status);
}

}  // namespace Kestrin::ClientInstaller
