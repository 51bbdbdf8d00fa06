#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "installer_app/context.h"
#include "installer_app/json_lines.h"
#include "terminal_shell.h"

namespace Kestrin::ClientInstaller {
namespace {

using nlohmann::json;

// A terminal shell writing into memory, as on a terminal or into a file.
class TerminalShellTest : public ::testing::Test {
  protected:
    // With interactive false each change is a new line; with true one line is redrawn in place.
    void Make(bool interactive) {
        out_ = open_memstream(&out_text_, &out_size_);
        err_ = open_memstream(&err_text_, &err_size_);
        shell_ = std::make_unique<TerminalShell>(out_, err_, interactive);
        shell_->SetupAppWindow(&context_);
    }
    void TearDown() override {
        // The streams are closed before their buffers are freed: closing a memory stream still
        // updates the buffer, and the caller owns it only afterwards.
        if (out_) std::fclose(out_);
        if (err_) std::fclose(err_);
        std::free(out_text_);
        std::free(err_text_);
    }
    std::string Out() {
        // open_memstream brings the pointer and size up to date only on a flush or close, so
        // without this the string could be built from stale values.
        std::fflush(out_);
        return std::string(out_text_, out_size_);
    }
    std::string Err() {
        std::fflush(err_);
        return std::string(err_text_, err_size_);
    }
    void Send(const std::string& name, const json& value) { shell_->SendPageMessage(name, value); }

    // Declared before shell_, so it is destroyed after the shell that was given its address.
    Context context_{0, nullptr};
    std::unique_ptr<TerminalShell> shell_;
    // Null until Make runs, which is what TearDown checks, since the outcome test never calls
    // Make.
    std::FILE* out_ = nullptr;
    std::FILE* err_ = nullptr;
    char* out_text_ = nullptr;
    char* err_text_ = nullptr;
    size_t out_size_ = 0, err_size_ = 0;
};

TEST_F(TerminalShellTest, WithoutATerminalEachChangeIsOneLineNamingThePhase) {
    Make(false);
    Send("phase", "definitions");
    Send("downloadpctres", 16.67);
    Send("downloadpctres", 16.9);  // the same whole percent: no new line
    // Both download phases share one percentage, so this change prints "Downloading Tovi: 16%"
    // from the 16.67 sent earlier; the install phase has its own and starts at 0%.
    Send("phase", "download");
    Send("downloadpctres", 100);
    Send("phase", "install");
    Send("installpctres", 20);
    const std::string out = Out();
    // Searched as one unbroken block, so a second 16% line for the 16.9, or any other line in
    // between, would fail the test.
    EXPECT_NE(out.find("Downloading protection updates: 0%\n"
                       "Downloading protection updates: 16%\n"
                       "Downloading Tovi: 16%\n"
                       "Downloading Tovi: 100%\n"
                       "Installing: 0%\n"
                       "Installing: 20%\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(Err(), "");
}

TEST_F(TerminalShellTest, OnATerminalOneLineIsRedrawnWithABar) {
    Make(true);
    Send("phase", "download");
    Send("downloadpctres", 50);
    const std::string out = Out();
    // Each draw returns to the start of the line and erases it; rfind picks the last draw, the one
    // for 50.
    const auto line = out.rfind("\r\033[KDownloading Tovi ");
    ASSERT_NE(line, std::string::npos) << out;
    // The bar has 30 cells, so 50 % fills 15 of them.
    EXPECT_NE(out.find("[###############---------------]  50%", line), std::string::npos) << out;
    EXPECT_EQ(out.find('\n', line), std::string::npos) << "the line stays open for the next draw";
}

// Sets the reason apart from the items because the table's braces give only the items; the shell
// prints it after them, following a colon.
RunOutcome Refused(const std::string& items, const std::string& why) {
    RunOutcome outcome(RunOutcome::Kind::Refused, items);
    outcome.why = why;
    return outcome;
}

TEST_F(TerminalShellTest, EachOutcomeEndsTheRunWithItsWordsAndExitStatus) {
    using Kind = RunOutcome::Kind;
    struct Case {
        RunOutcome outcome;
        int status;
        const char* text;
    } cases[] = {
        {{Kind::Installed}, 0, "Tovi is installed."},
        {{Kind::PrecheckFailed, "Not enough space on your drive"},
         2,
         "Installer: Not enough space on your drive"},
        {{Kind::AuthorizationFailed}, 3, "Installer: Administrator rights were not granted"},
        {{Kind::DownloadFailed,
          "misc failure error: unknown",
          {DownloadCause::kDiskFull, 0, "the package could not be unpacked: no space"}},
         4,
         "Installer: There is not enough free disk space.* \\(details: Unable To Download - "
         "misc failure error: unknown; the package could not be unpacked: no space; log: "
         "/tmp/tovi_i.log, kept in /.*/tovi_logs once the installer ends\\)"},
        {{Kind::ItemMissing, "Missing scanner"},
         5,
         "Installer: The installation is incomplete: Missing scanner"},
        {{Kind::InstallCancelled}, 7, "Installer: The installation was cancelled."},
        {{Kind::Refused, "Tovi.app, vkd"},
         8,
         "Installer: The installation was refused: the helper did not install Tovi.app, vkd"},
        {Refused("Tovi.app",
                 "release 0.9 tovi-0.9 is older than 1.0, the release installed on "
                 "this machine"),
         8,
         "Installer: The installation was refused: the helper did not install Tovi.app: release "
         "0.9 tovi-0.9 is older than 1.0, the release installed on this machine\\."},
    };
    for (const auto& test : cases) {
        EXPECT_EXIT(
            {
                // Straight to the process's standard error: the run's end does not wait for
                // the test to copy it there.
                TerminalShell shell(stderr, stderr, false);
                shell.SetupAppWindow(&context_);
                shell.ShowOutcome(test.outcome);
                // The run ends on a thread of its own.
                while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
            },
            ::testing::ExitedWithCode(test.status), test.text)
            << test.text;
    }
}

// With --json the output is JSON lines only: a phase line per phase, a progress line per whole
// percent (with the package's bytes while it downloads), one line when a server goes quiet and
// one when it sends again.
TEST_F(TerminalShellTest, WithJsonEveryLineIsAnObjectForPrograms) {
    out_ = open_memstream(&out_text_, &out_size_);
    err_ = open_memstream(&err_text_, &err_size_);
    JsonLines::Enable(out_);
    shell_ = std::make_unique<TerminalShell>(out_, err_, true, true);
    shell_->SetupAppWindow(&context_);
    Send("phase", "definitions");
    Send("downloadpctres", 16.67);
    Send("downloadpctres", 16.9);
    shell_->ShowStall(15, "api.tovi.example");
    shell_->ShowStall(16, "api.tovi.example");
    shell_->ShowStall(0, "api.tovi.example");
    Send("phase", "download");
    shell_->ShowBytes(512, 2048);
    Send("downloadpctres", 25);
    shell_->OpenUrl("https://go.tovi.example/", "");
    const std::string out = Out();
    JsonLines::Enable(nullptr);
    std::vector<json> lines;
    size_t start = 0;
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(json::parse(out.substr(start, end - start)));
    }
    EXPECT_EQ(start, out.size()) << "a line without its end";
    const std::vector<json> expected = {
        {{"type", "phase"}, {"phase", "preparing"}},
        {{"type", "phase"}, {"phase", "definitions"}},
        {{"type", "progress"}, {"phase", "definitions"}, {"percent", 0}},
        {{"type", "progress"}, {"phase", "definitions"}, {"percent", 16}},
        {{"type", "stall"}, {"stalled", true}, {"host", "api.tovi.example"}, {"seconds", 15}},
        {{"type", "stall"}, {"stalled", false}},
        {{"type", "phase"}, {"phase", "download"}},
        {{"type", "progress"}, {"phase", "download"}, {"percent", 16}},
        {{"type", "progress"},
         {"phase", "download"},
         {"percent", 25},
         {"bytes_done", 512},
         {"bytes_total", 2048}},
    };
    EXPECT_EQ(lines, expected) << out;
    EXPECT_EQ(Err(), "");
}

// The outcome line for each way a run ends: the field a management tool reads first.
TEST(OutcomeLine, NamesTheOutcomeItsStatusAndTheDownloadsCause) {
    using Kind = RunOutcome::Kind;
    const struct {
        RunOutcome outcome;
        const char* name;
        int status;
        json cause;
        json http_status;
    } cases[] = {
        {{Kind::Installed}, "installed", 0, nullptr, nullptr},
        {{Kind::PrecheckFailed, "Application already installed"},
         "already_installed",
         2,
         nullptr,
         nullptr},
        {{Kind::PrecheckFailed, "Not enough space on your drive"}, "failed", 2, nullptr, nullptr},
        {{Kind::AuthorizationFailed}, "not_authorized", 3, nullptr, nullptr},
        {{Kind::DownloadFailed,
          "request status failure",
          {DownloadCause::kFailing, 500, "HTTP 500"}},
         "failed",
         4,
         "failing",
         500},
        {{Kind::DownloadFailed, "x", {DownloadCause::kProxyRefused, 0, ""}},
         "failed",
         4,
         "proxyrefused",
         nullptr},
        {{Kind::ItemMissing, "Missing app"}, "missing_items", 5, nullptr, nullptr},
        {{Kind::InstallCancelled}, "cancelled", 7, nullptr, nullptr},
        {{Kind::Refused, "Tovi.app"}, "refused", 8, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const json line = OutcomeLine(c.outcome);
        EXPECT_EQ(line["type"], "outcome");
        EXPECT_EQ(line["outcome"], c.name) << c.name;
        EXPECT_EQ(line["exit_status"], c.status) << c.name;
        EXPECT_EQ(line["cause"], c.cause) << c.name;
        EXPECT_EQ(line["http_status"], c.http_status) << c.name;
        EXPECT_EQ(line["release"], nullptr) << c.name;
        EXPECT_EQ(line["message"], OutcomeText(c.outcome)) << c.name;
    }
    RunOutcome installed(Kind::Installed);
    installed.release = Utilities::Releases::ParseRelease("1.2.3 tovi-1.2.3");
    EXPECT_EQ(OutcomeLine(installed)["release"], (json{{"version", "1.2.3"}, {"id", "tovi-1.2.3"}}));
    EXPECT_EQ(JsonLines::EndingLine(6, "damaged")["outcome"], "damaged");
    // An unattended quit ends with 7, a window's with 0: both were cancelled.
    EXPECT_EQ(JsonLines::EndingLine(7, "")["outcome"], "cancelled");
    EXPECT_EQ(JsonLines::EndingLine(0, "")["outcome"], "cancelled");
    EXPECT_EQ(JsonLines::EndingLine(255, "")["outcome"], "failed");
    EXPECT_TRUE(JsonLines::EndingLine(255, "")["http_status"].is_null());
    EXPECT_TRUE(JsonLines::EndingLine(255, "").contains("http_status"));
    EXPECT_TRUE(JsonLines::EndingLine(255, "")["release"].is_null());
    EXPECT_EQ(JsonLines::EndingLine(-1, "")["exit_status"], 255);
}

// The terminal shows the run; it does not read outcomes out of the page's texts (one that did
// would end this test's process).
TEST_F(TerminalShellTest, PageTextsDoNotEndTheRun) {
    Make(false);
    Send("error", "Not enough space on your drive");
    Send("installresult", "");
    Send("startresult", false);
    EXPECT_EQ(Out().find("installed"), std::string::npos);
    // The error text sent above must not reach the error stream either: only ShowOutcome reports a
    // failure there.
    EXPECT_EQ(Err(), "");
}

}  // namespace
}  // namespace Kestrin::ClientInstaller
