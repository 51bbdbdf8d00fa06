#pragma once

// What the window's tests share: a virtual display, the web engine's WebDriver on the real
// Installer window, and the keyboard and window manager a person would use.
//
//   VirtualDisplay display;                       // Xvfb; DISPLAY is set for children
//   Child installer(AsUser({installer, "--automation"}));   // with WEBKIT_INSPECTOR_SERVER
//   WebDriver driver(kInspectorPort);             // WebKitWebDriver on that window
//   driver.Click("#install");
//   driver.WaitForText("#phase", "Installing");

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Kestrin::Testing {

class Child;

// An X server of its own for the test; DISPLAY names it while it runs.
class VirtualDisplay {
  public:
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    const std::string& Name() const { return name_; }

  private:
    std::unique_ptr<Child> server_;
    std::string name_;
    std::string previous_;
};

// A WebDriver session on a browser that listens for automation at 127.0.0.1:`inspector_port`.
class WebDriver {
  public:
    explicit WebDriver(int inspector_port,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
    ~WebDriver();
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    // The result of a script run in the page with `arguments`.
    nlohmann::json Execute(const std::string& script,
                           const nlohmann::json& arguments = nlohmann::json::array());
    // Clicks the first element matching the CSS selector, once it is shown.
    void Click(const std::string& selector);
    // Waits until the element is shown and its text contains `text`; returns its text.
    std::string WaitForText(const std::string& selector, const std::string& text,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Waits until `script` returns true.
    void WaitUntil(const std::string& script,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60));
    bool IsShown(const std::string& selector);
    // The page as the window shows it, as PNG bytes.
    std::string Screenshot();

  private:
    nlohmann::json Command(const std::string& method, const std::string& path,
                           const nlohmann::json& body = nullptr);

    std::unique_ptr<Child> driver_;
    int port_ = 0;
    std::string session_;
};

// What a person does with the window: the title finds it on the display.
// Presses keys on the focused window, e.g. "ctrl+q" or "Escape".
void PressKeys(const std::string& window_title, const std::string& keys);
// Asks the window to close, as its title bar's close button does.
void RequestWindowClose(const std::string& window_title);
// The window as the display shows it, as PNG bytes.
std::string WindowPicture(const std::string& window_title);
// Whether at least `pixels` of the window's pixels have this colour.
bool WindowShowsColour(const std::string& window_title, int red, int green, int blue, int pixels);
// Whether a window with this title is shown.
bool WindowShown(const std::string& window_title);

// Writes `bytes` to `path`, creating its folder.
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace Kestrin::Testing
