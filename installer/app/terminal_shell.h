#pragma once

#include <cstdio>
#include <string>

#include "installer_app/shell.h"

namespace Kestrin::ClientInstaller {

// The unattended mode's stand-in for the window: starts the installation as the page's start
// button would, shows the run on the terminal (one updating line on a terminal, one line per
// change otherwise), writes errors to standard error in plain words, and ends the process with
// the outcome's exit code.
class TerminalShell : public IShell {
  public:
    TerminalShell(std::FILE* out, std::FILE* err, bool interactive);

    void SetupAppWindow(Context* context) override;
    void SetupMenu(Context*) override {}
    void SetupWebView(Context*, const std::string&) override {}
    void RunReady(Context* context) override;
    void SendPageMessage(const std::string& name, const nlohmann::json& value) override;
    void SetClosable(bool) override {}
    void BringToFront() override {}
    void HideWindow() override {}
    void OpenUrl(const std::string& url, const std::string& browser_bundle_id) override;
    void OpenSecuritySettings() override {}

  private:
    void ShowProgress(double percent);
    // The server has sent nothing for `seconds` (0: it sends again).
    void ShowStall(uint64_t seconds);
    void EndLine();
    void Fail(const std::string& text, int status);
    // Ends the run from the installer thread, once the current state has finished its work.
    void Finish(int status);

    Context* context_ = nullptr;
    std::FILE* out_;
    std::FILE* err_;
    bool interactive_;
    std::string phase_;
    double download_percent_ = 0;
    double install_percent_ = 0;
    int shown_percent_ = -1;
    bool line_open_ = false;
    bool finishing_ = false;
    bool stall_shown_ = false;
    uint64_t last_stall_ = 0;
    // The "errorcause" that goes with the next download error.
    nlohmann::json failure_;
};

}  // namespace Kestrin::ClientInstaller
