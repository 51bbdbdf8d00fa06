#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "definitions/catalogue.h"
#include "installer_app/shell.h"

namespace Kestrin::ClientInstaller {

// The unattended mode's stand-in for the window: starts the installation as the page's start
// button would, shows the run on the terminal (one updating line on a terminal, one line per
// change otherwise), and ends the process with the run's outcome: its words (failures on
// standard error) and its exit status. With `json`, `out` carries only JsonLines (which the
// caller enabled on it): phase, progress, stall and outcome lines, and no words.
class TerminalShell : public IShell {
  public:
    TerminalShell(std::FILE* out, std::FILE* err, bool interactive, bool json = false);

    void SetupAppWindow(Context* context) override;
    void SetupMenu(Context*) override {}
    void SetupWebView(Context*, const std::string&) override {}
    void RunReady(Context* context) override;
    // Shows the phase and the progress; the page's other messages mean nothing here.
    void SendPageMessage(const std::string& name, const nlohmann::json& value) override;
    // Says how the run ended and ends the process with the outcome's exit status.
    void ShowOutcome(const RunOutcome& outcome) override;
    void SetClosable(bool) override {}
    void BringToFront() override {}
    void HideWindow() override {}
    void OpenUrl(const std::string& url, const std::string& browser_bundle_id) override;
    void OpenSecuritySettings() override {}
    void ShowStall(uint64_t seconds, const std::string& host) override;
    void ShowBytes(uint64_t done, uint64_t total) override;

  private:
    // The user's language's texts; English until the run has chosen them.
    const StringLocalization::Catalogue& Words() const;
    void ShowProgress(double percent);
    void JsonProgress(int percent);
    void EndLine();
    void Finish(int status);

    Context* context_ = nullptr;
    std::shared_ptr<const StringLocalization::Catalogue> words_;
    std::FILE* out_;
    std::FILE* err_;
    bool interactive_;
    bool json_;
    uint64_t bytes_done_ = 0;
    uint64_t bytes_total_ = 0;
    std::string phase_;
    double download_percent_ = 0;
    double install_percent_ = 0;
    int shown_percent_ = -1;
    bool line_open_ = false;
    bool finishing_ = false;
    bool stall_shown_ = false;
    uint64_t last_stall_ = 0;
};

}  // namespace Kestrin::ClientInstaller
