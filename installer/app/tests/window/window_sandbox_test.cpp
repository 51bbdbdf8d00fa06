// The real Installer window, driven through WebKitWebDriver under Xvfb in the sandbox, with
// vendor-sim on the product's hosts, the real helper and the ordinary user running it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "definitions/locale_string_database.h"
#include "foundation/sqlite_db.h"
#include "installer_app_testing/app_test_support.h"
#include "sandbox_testing/sandbox_test_support.h"
#include "test_support/files.h"
#include "vendor_sim_testing/vendor_sim_fixture.h"
#include "window_testing/window_testing.h"

namespace Kestrin::Testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTitle = "Tovi Installer";

std::string InstallerPath() {
    return std::string(TOVI_INSTALLER_BUNDLE) + "/Contents/MacOS/Installer";
}

// Kept where TOVI_SNAPSHOT_DIR says (the README's pictures), else in the build tree.
void Snapshot(WebDriver& driver, const std::string& name) {
    // The page has changed; give the window a moment to show it.
    std::this_thread::sleep_for(700ms);
    const char* folder = std::getenv("TOVI_SNAPSHOT_DIR");
    // The window's title is the page's, in the user's language.
    WriteFile(std::string(folder ? folder : TOVI_SNAPSHOT_DIR) + "/" + name + ".png",
              WindowPicture(driver.Execute("return document.title;").get<std::string>()));
}

std::vector<std::string> EventNames(const VendorSimProcess& sim) {
    std::vector<std::string> names;
    for (const auto& event : sim.Events()) {
        names.push_back(event.value("event", std::string()));
    }
    return names;
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A pseudo-locale's text for an English one: accented, about 40 % longer and marked, so that
// a text that escaped the catalogue shows unmarked and a box too small for longer words shows
// it. The bidi one runs each text right to left. Placeholders ("{n}") stay as they are.
std::string PseudoText(const std::string& english, bool bidi) {
    static const std::map<char, std::string> kAccented = {
        {'a', "\u00e5"}, {'e', "\u00e9"}, {'i', "\u00ee"}, {'o', "\u00f6"}, {'u', "\u00fc"},
        {'c', "\u00e7"}, {'n', "\u00f1"}, {'s', "\u0161"}, {'y', "\u00fd"}, {'A', "\u00c5"},
        {'E', "\u00c9"}, {'I', "\u00ce"}, {'O', "\u00d6"}, {'U', "\u00dc"}, {'C', "\u00c7"}};
    std::string text;
    bool placeholder = false;
    for (const char c : english) {
        placeholder = placeholder || c == '{';
        const auto accented = kAccented.find(c);
        text += !placeholder && accented != kAccented.end() ? accented->second : std::string(1, c);
        placeholder = placeholder && c != '}';
    }
    // Words of five letters, as many as 40 % of the text's length.
    std::string padding;
    for (size_t count = 0; count < english.size() * 2 / 5; ++count) {
        padding += count % 6 == 5 ? " " : "\u0175";
    }
    text = "\u27e6" + text + (padding.empty() ? "" : " " + padding) + "\u27e7";
    return bidi ? "\u202e" + text + "\u202c" : text;
}

// Adds the pseudo-locales "en_XA" and "ar_XB" (right to left) to the bundle's store, made from
// its English. The sandbox's copy of the bundle: the build's own stays as it is.
void WritePseudoLocales() {
    StringLocalization::LocaleStringDatabase store(TOVI_INSTALLER_BUNDLE);
    store.Open();
    const StringLocalization::Catalogue english = store.LoadCatalogue();
    ASSERT_FALSE(english.messages.empty());
    for (const bool bidi : {false, true}) {
        const std::string language = bidi ? "ar_XB" : "en_XA";
        SQL::ExecuteStatement(store, "DELETE FROM Messages WHERE language = ?", {language});
        SQL::ExecuteStatement(
            store, "INSERT OR REPLACE INTO Languages VALUES(?, ?, ?, ?)",
            {language, bidi ? "rtl" : "ltr", english.plural_count, english.plural_rule});
        for (const auto& [id, forms] : english.messages) {
            for (size_t form = 0; form < forms.size(); ++form) {
                SQL::ExecuteStatement(
                    store, "INSERT INTO Messages VALUES(?, ?, ?, ?)",
                    {language, id, static_cast<int64_t>(form), PseudoText(forms[form], bidi)});
            }
        }
    }
}

// What a screen shows: the texts that did not come from the catalogue (no pseudo mark), the
// boxes whose text is wider than they are, and the screens taller than the window; each screen
// shown in turn with the texts it has at load.
constexpr const char* kPageFitScript = R"(
    var root = document.documentElement;
    // A larger text size (arguments[0] times), as the desktop's text scaling gives: every
    // element's text, its boxes as the page lays them out.
    var scale = arguments[0] || 1;
    if (scale !== 1) {
      var sizes = Array.prototype.map.call(document.querySelectorAll('*'), function (element) {
        return [element, parseFloat(getComputedStyle(element).fontSize)];
      });
      sizes.forEach(function (pair) { pair[0].style.fontSize = pair[1] * scale + 'px'; });
    }
    var result = { lang: root.lang, dir: root.dir, navigator: navigator.language,
                   direction: getComputedStyle(document.body).direction,
                   install: document.getElementById('install').textContent,
                   unmarked: [], overflow: [], tall: [] };
    var screens = Array.prototype.slice.call(document.querySelectorAll('.screen'));
    screens.forEach(function (screen) {
      screens.forEach(function (other) { other.hidden = other !== screen; });
      var elements = [document.body].concat(Array.prototype.slice.call(
          document.body.querySelectorAll('*')));
      elements.forEach(function (element) {
        if (element.closest('[hidden]') || !element.textContent.trim()) return;
        var own = Array.prototype.filter.call(element.childNodes, function (node) {
          return node.nodeType === Node.TEXT_NODE;
        }).map(function (node) { return node.textContent; }).join('').trim();
        // The product's name in the brand line is a name, not a text.
        if (/\p{L}/u.test(own) && own.indexOf('\u27e6') < 0 && !element.closest('.brand')) {
          result.unmarked.push(screen.id + ' ' + (element.id || element.tagName) + ': ' + own);
        }
        if (element.scrollWidth > element.clientWidth + 1 &&
            getComputedStyle(element).display !== 'inline') {
          result.overflow.push(screen.id + ' ' + (element.id || element.tagName) + ': ' +
                               element.textContent.trim().slice(0, 60));
        }
      });
      if (document.scrollingElement.scrollHeight > 733) result.tall.push(screen.id);
    });
    // The bar fills from the start of the line: the right in a right-to-left language.
    screens.forEach(function (other) { other.hidden = other.id !== 'progress'; });
    document.getElementById('bar-fill').style.width = '30%';
    var bar = document.getElementById('bar').getBoundingClientRect();
    var fill = document.getElementById('bar-fill').getBoundingClientRect();
    result.fillStart = root.dir === 'rtl' ? Math.round(bar.right - fill.right)
                                          : Math.round(fill.left - bar.left);
    return result;)";

// One Installer as the user starts it, with its window under WebDriver.
class InstallerWindow : public ::testing::Test {
  protected:
    // In English unless `language` (LANG) names another.
    void Start(const VendorSimProcess::Options& options = {},
               const std::string& language = "C.UTF-8") {
        // On a machine without the product: a test before may have installed it.
        for (const char* path : {"/Library/Application Support/tovi", "/Library/Extensions",
                                 "/Library/LaunchDaemons", "/Library/LaunchAgents",
                                 "/Applications/Tovi.app", "/Applications/ToviUninstaller.app"}) {
            RemoveAll(path);
        }
        sim_ = std::make_unique<VendorSimProcess>(options);
        display_ = std::make_unique<VirtualDisplay>();
        Launch(language);
    }

    // The Installer as the user starts it under LANG=`language`, with its window under WebDriver.
    void Launch(const std::string& language) {
        driver_.reset();
        installer_.reset();
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) ::unsetenv(name);
        ::setenv("LANG", language.c_str(), 1);
        // A port of its own for each Installer: an ended one may still hold the last.
        const int port = 9300 + started_++;
        ::setenv("WEBKIT_INSPECTOR_SERVER", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
        // Its log collects old logs in the working folder, which must be the user's to write.
        std::filesystem::current_path("/tmp");
        installer_ = std::make_unique<Child>(AsUser({InstallerPath(), "--automation"}));
        ::unsetenv("WEBKIT_INSPECTOR_SERVER");
        driver_ = std::make_unique<WebDriver>(port);
        driver_->WaitUntil(
            "return !!document.getElementById('install') && "
            "document.activeElement === document.getElementById('install');");
    }

    void TearDown() override {
        driver_.reset();
        installer_.reset();
        display_.reset();
        sim_.reset();
        // What the Installer logged explains most failures of a whole run.
        if (HasFailure() && std::filesystem::exists("/tmp/tovi_i.log")) {
            std::cerr << "/tmp/tovi_i.log:\n" << ReadFile("/tmp/tovi_i.log");
        }
    }

    // The line the Installer writes next that starts with `prefix`.
    std::string OutputLine(const std::string& prefix) {
        while (auto line = installer_->ReadLine(20s)) {
            if (line->rfind(prefix, 0) == 0) {
                return *line;
            }
        }
        return "";
    }

    std::unique_ptr<VendorSimProcess> sim_;
    std::unique_ptr<VirtualDisplay> display_;
    std::unique_ptr<Child> installer_;
    std::unique_ptr<WebDriver> driver_;
    int started_ = 0;
};

TEST_F(InstallerWindow, PageCallsAnswerThroughTheBridge) {
    Start();
    Snapshot(*driver_, "welcome");
    EXPECT_EQ(driver_->Execute("return SendMessage('nosuchcall', 1);"), nullptr);
    EXPECT_EQ(driver_->Execute("return typeof SendMessage('getdownloadbrowser');"), "number");
    EXPECT_EQ(driver_->Execute("return SendMessage('getsessionid').length;"), 36);
    EXPECT_EQ(driver_->Execute("return SendMessage('terminallog', 'a', 1, '\\u00e9\"</');"),
              nullptr);
    EXPECT_EQ(OutputLine("Log: "), "Log: a1\u00e9\"</");
}

// The window stays responsive while the administrator takes 3 s to answer the prompt that
// "startinstall" brings up: every page call in that time, "startinstall" included, comes back
// from the main thread at once. Quitting then asks the helper just started to leave.
TEST_F(InstallerWindow, PageCallsAnswerWhileTheAdministratorTakesTime) {
    SetPkexecSlowAnswer(3s);
    Start();
    // A call made before the run has registered the page calls is held until it has; the
    // timing starts once that first answer is in.
    driver_->Execute("return SendMessage('getsessionid');");
    // The page times every call it makes (each a synchronous request the main thread answers)
    // and calls every 20 ms itself.
    driver_->Execute(R"(
        var send = XMLHttpRequest.prototype.send;
        window.longestCall = 0;
        window.startCalled = false;
        XMLHttpRequest.prototype.send = function (body) {
          window.startCalled = window.startCalled || /"startinstall"/.test(String(body));
          var before = performance.now();
          try { return send.apply(this, arguments); }
          finally { window.longestCall = Math.max(window.longestCall, performance.now() - before); }
        };
        window.poll = setInterval(function () { SendMessage('getsessionid'); }, 20);)");
    driver_->Click("#install");
    driver_->WaitForText("#phase", "Downloading", 60s);
    const double longest = driver_->Execute("clearInterval(window.poll); return longestCall;");
    SetPkexecAnswer("allow");
    EXPECT_EQ(driver_->Execute("return startCalled;"), true) << "the start call was not timed";
    std::cout << "longest main-loop answer while the prompt waited: " << longest << " ms\n";
    // A wait for the prompt would hold a call for most of its 3 s; a sanitized build on a busy
    // machine answers within a third of that when nothing waits (296 ms seen under ASan).
    EXPECT_LT(longest, 1000.0) << "the main thread waited for the prompt or the helper";

    PressKeys(kTitle, "ctrl+q");
    EXPECT_EQ(installer_->Wait(60s), 0);
    // The helper takes its time to remove itself once it has acknowledged.
    EXPECT_TRUE(Eventually(
                    [] {
                        std::error_code error;
                        return std::filesystem::exists(
                                   "/Library/PrivilegedHelperTools/com.tovi.i.h", error)
                                   ? std::vector<std::string>{"the helper is still installed"}
                                   : std::vector<std::string>();
                    },
                    40s)
                    .empty());
}

// The window's first frame already has the page's background colour: never an empty white or
// black rectangle while the page's process starts. Taken as soon as the window is on the screen.
TEST_F(InstallerWindow, ShowsThePagesBackgroundFromItsFirstFrame) {
    display_ = std::make_unique<VirtualDisplay>();
    std::filesystem::current_path("/tmp");
    installer_ = std::make_unique<Child>(AsUser({InstallerPath()}));
    // Most of the window: all but the menu bar's words and the page's, once it shows.
    const int pixels = 440 * 733 * 85 / 100;
    EXPECT_TRUE(WindowShowsColour(kTitle, 61, 69, 82, pixels))
        << "the first frame is not the page's background (an X window without a background "
           "shows black until it is drawn)";
}

TEST_F(InstallerWindow, ConfirmIsAnsweredByTheUsersChoice) {
    Start();
    for (const auto& [key, answer] : {std::pair{"Return", true}, std::pair{"Escape", false}}) {
        driver_->Execute(
            "window.answer = undefined;"
            "setTimeout(function () { window.answer = confirm('Stop the download?'); }, 0);");
        PressKeys("Confirm", key);
        driver_->WaitUntil(std::string("return window.answer === ") + (answer ? "true" : "false"),
                           20s);
    }
}

TEST_F(InstallerWindow, PageStaysOnItsOwnFiles) {
    Start();
    driver_->Execute("window.location.href = 'https://tovi.example/';");
    driver_->Execute(
        "var a = document.createElement('a'); a.href = 'file:///etc/passwd';"
        "document.body.appendChild(a); a.click();");
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(driver_->Execute("return location.href;"), "tovi://installer/index.html");
    EXPECT_EQ(driver_->Execute(
                  "try { var r = new XMLHttpRequest(); r.open('GET', 'https://localhost/', false);"
                  "r.send(); return 'loaded'; } catch (e) { return 'refused'; }"),
              "refused");
}

TEST_F(InstallerWindow, RefusedAuthorizationIsSaidAndCanBeRetried) {
    Start();
    SetPkexecAnswer("deny");
    driver_->Click("#install");
    driver_->WaitForText("#problem-title", "Permission needed");
    Snapshot(*driver_, "permission");
    EXPECT_TRUE(driver_->IsShown("#retry"));
}

// Before the installation the menu's Ctrl+Q and the close button both end the Installer with
// status 0, once the quit event has reached the collector.
TEST_F(InstallerWindow, QuittingBeforeTheInstallationEndsCleanly) {
    for (const bool close_button : {false, true}) {
        Start();
        if (close_button) {
            RequestWindowClose(kTitle);
        } else {
            PressKeys(kTitle, "ctrl+q");
        }
        EXPECT_EQ(installer_->Wait(30s), 0) << (close_button ? "close button" : "Ctrl+Q");
        EXPECT_TRUE(Has(EventNames(*sim_), "Install_Quit"));
        TearDown();
    }
}

TEST_F(InstallerWindow, InstallsToDoneAndOpensTovi) {
    Start();
    driver_->Click("#install");
    driver_->WaitForText("#phase", "Downloading", 60s);
    Snapshot(*driver_, "progress");
    // Quitting while installing is refused: the window stays.
    driver_->WaitForText("#phase", "Installing", 120s);
    PressKeys(kTitle, "ctrl+q");
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(installer_->Running());
    EXPECT_TRUE(WindowShown(kTitle));

    driver_->WaitForText("#done-title", "Tovi is installed", 180s);
    Snapshot(*driver_, "done");
    const auto device = driver_->Execute("return SendMessage('getdeviceid');").get<std::string>();
    driver_->Click("#open");
    driver_->WaitUntil("return !document.getElementById('finish').hidden;");
    // The post-install page opens in the user's browser with the device id.
    const auto opened = Eventually([&] {
        for (const auto& call : RecordedCalls()) {
            if (call.size() > 1 &&
                call.back().find("/r/install?deviceId=" + device) != std::string::npos) {
                return std::vector<std::string>();
            }
        }
        return std::vector<std::string>{"no browser call with the post-install address"};
    });
    EXPECT_TRUE(opened.empty()) << opened.front();
    // "close" ends the process without answering, so the click is the page's own.
    driver_->Execute(
        "setTimeout(function () { document.getElementById('finish').click(); }, 300);");
    EXPECT_EQ(installer_->Wait(30s), 0);
}

// A stopped download is said as such, not as an error, and "Try again" starts a new attempt
// that installs everything, the settings store with the run's identifiers included.
TEST_F(InstallerWindow, CancelledDownloadIsTriedAgain) {
    VendorSimProcess::Options options;
    options.rules = {R"({"path": "/downloads/", "stall_ms": 20000, "count": 1})"};
    Start(options);
    driver_->Click("#install");
    driver_->WaitForText("#phase", "Downloading Tovi", 120s);
    driver_->Click("#cancel");
    driver_->Click("#confirm-yes");
    driver_->WaitForText("#problem-title", "Download stopped");
    // The transfer's own failure report does not turn the stop into an error.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(driver_->Execute("return document.getElementById('problem-title').textContent;"),
              "Download stopped");
    driver_->Click("#retry");
    driver_->WaitForText("#phase", "Downloading protection updates", 60s);
    driver_->WaitForText("#done-title", "Tovi is installed", 240s);

    const std::string product = "/Library/Application Support/tovi/";
    for (const std::string item : {"tovi_s", "tovi_u", "Tovi.app", "ToviUninstaller.app", "cdd",
                                   "fdd", "wcdd", "wfdd", "ydd", "st"}) {
        EXPECT_TRUE(std::filesystem::exists(product + item)) << item;
    }
    EXPECT_TRUE(std::filesystem::is_directory("/Library/Extensions/IOKitVKAv.kext"));
    const std::map<std::string, std::string> identifiers = {
        {"sid", driver_->Execute("return SendMessage('getsessionid');").get<std::string>()},
        {"deid", driver_->Execute("return SendMessage('getdeviceid');").get<std::string>()},
        {"sdeid",
         driver_->Execute("return SendMessage('getsuggesteddeviceid');").get<std::string>()}};
    EXPECT_EQ(ReadSettings(product + "st"), identifiers);
}

TEST_F(InstallerWindow, DownloadFaultIsShownAndTriedAgain) {
    VendorSimProcess::Options options;
    options.rules = {R"({"path": "/downloads/", "status": 404, "count": 1})"};
    Start(options);
    driver_->Click("#install");
    driver_->WaitForText("#problem-detail", "Unable To Download - ", 120s);
    EXPECT_EQ(driver_->Execute("return document.getElementById('problem-title').textContent;"),
              "Tovi could not be downloaded");
    Snapshot(*driver_, "error");
    // Clicked at once: the new start must not be lost while the run turns to its retry, and the
    // retry's requests must reach the new helper, not the first one, which is still leaving.
    driver_->Click("#retry");
    driver_->WaitForText("#phase", "Downloading protection updates", 60s);
    driver_->WaitForText("#done-title", "Tovi is installed", 240s);
}

// Every language's window: its lang and direction, its own words, and no text that leaves its
// box on any screen (each screen shown in turn with the texts it has at load), at the default
// text size and at 1.5 times.
TEST_F(InstallerWindow, EveryLanguageFitsAndRightToLeftLanguagesLayOutFromTheRight) {
    struct Case {
        const char* lang;
        const char* tag;
        const char* dir;
        const char* install;  // the Install button's words
    } cases[] = {
        {"C.UTF-8", "en", "ltr", "Install"},          {"fr_FR.UTF-8", "fr", "ltr", "Installer"},
        {"de_DE.UTF-8", "de", "ltr", "Installieren"}, {"es_ES.UTF-8", "es", "ltr", "Instalar"},
        {"it_IT.UTF-8", "it", "ltr", "Installa"},     {"pt_BR.UTF-8", "pt-BR", "ltr", "Instalar"},
        {"nl_NL.UTF-8", "nl", "ltr", "Installeren"},  {"pl_PL.UTF-8", "pl", "ltr", "Zainstaluj"},
        {"tr_TR.UTF-8", "tr", "ltr", "Yükle"},        {"ru_RU.UTF-8", "ru", "ltr", "Установить"},
        {"ja_JP.UTF-8", "ja", "ltr", "インストール"}, {"ko_KR.UTF-8", "ko", "ltr", "설치"},
        {"zh_CN.UTF-8", "zh-CN", "ltr", "安装"},      {"ar_EG.UTF-8", "ar", "rtl", "تثبيت"},
        {"he_IL.UTF-8", "he", "rtl", "התקנה"},
    };
    Start();
    for (const auto& test : cases) {
        SCOPED_TRACE(test.lang);
        if (std::string(test.lang) != "C.UTF-8") Launch(test.lang);
        const nlohmann::json page = driver_->Execute(kPageFitScript, {1});
        EXPECT_EQ(page["lang"], test.tag);
        EXPECT_EQ(page["dir"], test.dir);
        EXPECT_EQ(page["direction"], test.dir);
        EXPECT_EQ(page["install"], test.install);
        // WebKit writes the language it was given in lower case.
        std::string expected_navigator = test.tag;
        std::transform(expected_navigator.begin(), expected_navigator.end(),
                       expected_navigator.begin(), ::tolower);
        std::string navigator = page["navigator"];
        std::transform(navigator.begin(), navigator.end(), navigator.begin(), ::tolower);
        EXPECT_EQ(navigator, expected_navigator);
        EXPECT_EQ(page["overflow"], nlohmann::json::array()) << page["overflow"].dump(1);
        EXPECT_EQ(page["tall"], nlohmann::json::array());
        EXPECT_EQ(page["fillStart"], 0);
        // At 1.5 times the text size, on the page loaded afresh.
        driver_->Execute("location.reload();");
        driver_->WaitUntil("return document.readyState === 'complete' && "
                           "!!document.getElementById('install').textContent;");
        const nlohmann::json larger = driver_->Execute(kPageFitScript, {1.5});
        EXPECT_EQ(larger["overflow"], nlohmann::json::array()) << "1.5 times: "
                                                               << larger["overflow"].dump(1);
        EXPECT_EQ(larger["tall"], nlohmann::json::array()) << "1.5 times";
    }
}

// The README's pictures of the window in Arabic, Japanese and German: welcome, and done as the
// page shows it when the run reports the product installed (its own message, without a whole
// installation for each language).
TEST_F(InstallerWindow, PicturesOfWelcomeAndDoneInArabicJapaneseAndGerman) {
    Start();
    for (const auto& [language, name] :
         {std::pair{"ar_EG.UTF-8", "ar"}, {"ja_JP.UTF-8", "ja"}, {"de_DE.UTF-8", "de"}}) {
        Launch(language);
        Snapshot(*driver_, std::string("welcome-") + name);
        driver_->Execute("ToviPage.run.state = 'running'; OnMessage('installresult', '');");
        driver_->WaitUntil("return !document.getElementById('done').hidden;");
        Snapshot(*driver_, std::string("done-") + name);
    }
}

// The pseudo-locales: no visible text escapes the catalogue, and texts 40 % longer than the
// English, or running right to left, still fit their boxes.
TEST_F(InstallerWindow, NoVisibleTextEscapesTheCatalogueAndLongerTextsStillFit) {
    WritePseudoLocales();
    Start();
    for (const std::string language : {"en_XA", "ar_XB"}) {
        SCOPED_TRACE(language);
        Launch(language);
        const nlohmann::json page = driver_->Execute(kPageFitScript);
        EXPECT_EQ(page["lang"], language == "ar_XB" ? "ar-XB" : "en-XA");
        EXPECT_EQ(page["dir"], language == "ar_XB" ? "rtl" : "ltr");
        EXPECT_EQ(page["unmarked"], nlohmann::json::array()) << page["unmarked"].dump(1);
        EXPECT_EQ(page["overflow"], nlohmann::json::array()) << page["overflow"].dump(1);
        EXPECT_EQ(page["tall"], nlohmann::json::array());
        EXPECT_EQ(page["fillStart"], 0);
    }
}

}  // namespace
}  // namespace Kestrin::Testing
