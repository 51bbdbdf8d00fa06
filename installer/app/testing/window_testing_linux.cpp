#include "window_testing/window_testing.h"

// Before Xlib, whose macros (Success, None, Status) would rename its names.
#include <httplib.h>

#include "foundation/strings.h"
#include "sandbox_testing/sandbox_test_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace Kestrin::Testing {

namespace {

// The key under which a WebDriver answer holds an element's reference; Click reads it.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// Binds to port 0, which lets the system choose a port, and asks the socket which one it got. The
// socket is closed before returning so that the driver can listen there.
int FreePort() {
    const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(socket_fd);
        throw std::runtime_error("no free port");
    }
    ::close(socket_fd);
    // The socket address holds the port in network byte order.
    return ntohs(address.sin_port);
}

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<Display, DisplayCloser>;

// A request that fails returns nothing instead of ending the test program.
int IgnoreXError(Display*, XErrorEvent*) {
    return 0;
}

DisplayHandle OpenDisplay() {
    // The handler applies to the whole process. It is needed because a window can vanish between
    // being listed and being asked about, and Xlib's default handler would exit.
    XSetErrorHandler(&IgnoreXError);
    // A null name means the display in DISPLAY, so a VirtualDisplay must be alive or the variable
    // set otherwise.
    DisplayHandle display(XOpenDisplay(nullptr));
    if (!display) {
        throw std::runtime_error("cannot open the display");
    }
    return display;
}

// The title as the window manager reads it: _NET_WM_NAME in UTF-8 (WM_NAME cannot hold every
// language's letters), else WM_NAME.
bool HasTitle(Display* display, Window window, const std::string& title) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* utf8 = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024,
                           False, XInternAtom(display, "UTF8_STRING", False), &type, &format,
                           &count, &after, &utf8) == Success &&
        utf8 != nullptr) {
        const bool same = title == std::string(reinterpret_cast<char*>(utf8), count);
        XFree(utf8);
        return same;
    }
    char* name = nullptr;
    if (XFetchName(display, window, &name) == 0 || name == nullptr) {
        return false;
    }
    const bool same = title == name;
    XFree(name);
    return same;
}

// The mapped top-level window with this title, or 0.
Window FindWindow(Display* display, const std::string& title) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    // Lists only the root's direct children, from the bottom of the stack up, so with equal titles
    // the lowest visible window is found.
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) {
        return 0;
    }
    Window found = 0;
    for (unsigned int index = 0; index < count && found == 0; ++index) {
        XWindowAttributes attributes{};
        // Zero means the request failed, for example because the window has just been destroyed;
        // it is then passed over.
        if (XGetWindowAttributes(display, children[index], &attributes) != 0 &&
            attributes.map_state == IsViewable && HasTitle(display, children[index], title)) {
            found = children[index];
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

// Looks every 50 ms for up to 20 seconds, so callers may ask for a window whose program is still
// starting.
Window WaitForWindow(Display* display, const std::string& title) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Window window = FindWindow(display, title)) {
            return window;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("no window titled " + title);
}

}  // namespace

VirtualDisplay::VirtualDisplay() {
    // With -displayfd 1 the server picks a free display number itself and writes it to its
    // standard output once it is ready. Reading that line gives the number and also waits for the
    // start.
    server_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1280x24",
                                 "-nolisten", "tcp", "-ac", "-noreset"});
    const auto number = server_->ReadLine(std::chrono::seconds(20));
    if (!number || number->empty()) {
        throw std::runtime_error("Xvfb did not start");
    }
    // A line reading 99 becomes the display name ":99".
    name_ = ":" + *number;
    if (const char* previous = std::getenv("DISPLAY")) {
        previous_ = previous;
    }
    ::setenv("DISPLAY", name_.c_str(), 1);
}

VirtualDisplay::~VirtualDisplay() {
    // An empty previous_ means DISPLAY was unset or empty before; both end as unset.
    if (previous_.empty()) {
        ::unsetenv("DISPLAY");
    } else {
        ::setenv("DISPLAY", previous_.c_str(), 1);
    }
}

WebDriver::WebDriver(int inspector_port, std::chrono::milliseconds timeout) {
    port_ = FreePort();
    driver_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port_),
                                 "--target=127.0.0.1:" + std::to_string(inspector_port)});
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string last_error = "no answer";
    // The first attempts may fail while the driver is not yet listening or the browser not yet
    // reachable, so every exception counts as "try again" and only the last one is reported.
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            const auto answer =
                Command("POST", "/session",
                        {{"capabilities", {{"alwaysMatch", nlohmann::json::object()}}}});
            // Set only on success: while session_ is empty, Command uses the bare path, which
            // creating a session needs.
            session_ = answer.at("sessionId").get<std::string>();
            return;
        } catch (const std::exception& error) {
            last_error = error.what();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    throw std::runtime_error("no WebDriver session: " + last_error);
}

WebDriver::~WebDriver() {
    // The driver ends with the test; the window's own process decides how it ends.
    driver_.reset();
}

nlohmann::json WebDriver::Command(const std::string& method, const std::string& path,
                                  const nlohmann::json& body) {
    httplib::Client client("127.0.0.1", port_);
    // A synchronous script or a click is answered only when it has finished, so the wait for an
    // answer is long.
    client.set_read_timeout(120, 0);
    // With session "abc", the path "/element" becomes "/session/abc/element".
    const std::string full = session_.empty() ? path : "/session/" + session_ + path;
    httplib::Result result =
        method == "GET" ? client.Get(full)
        : method == "DELETE"
            ? client.Delete(full)
            : client.Post(full, (body.is_null() ? nlohmann::json::object() : body).dump(),
                          "application/json");
    // No HTTP answer came at all, for instance because the connection was refused.
    if (!result) {
        throw std::runtime_error("WebDriver " + path + ": " + httplib::to_string(result.error()));
    }
    // Parsing without exceptions gives a discarded value for a body that is not JSON, so the error
    // below can quote the status and body. ExecuteWhileWaiting searches that quoted body for the
    // driver's reason.
    const auto answer = nlohmann::json::parse(result->body, nullptr, false);
    if (answer.is_discarded() || result->status != 200) {
        throw std::runtime_error("WebDriver " + path + " answered " +
                                 std::to_string(result->status) + ": " + result->body);
    }
    // WebDriver wraps each result in "value"; null is returned if it is absent.
    return answer.value("value", nlohmann::json());
}

nlohmann::json WebDriver::Execute(const std::string& script, const nlohmann::json& arguments) {
    // The script is run as a function body: it must use return to give a result, and finds its
    // inputs in arguments[0] and onwards.
    return Command("POST", "/execute/sync", {{"script", script}, {"args", arguments}});
}

namespace {

// A script that meets the page while it is being replaced (its first load) is answered with
// "no such frame"; a wait asks again.
nlohmann::json ExecuteWhileWaiting(WebDriver& driver, const std::string& script,
                                   const nlohmann::json& arguments = nlohmann::json::array()) {
    try {
        return driver.Execute(script, arguments);
    } catch (const std::runtime_error& error) {
        if (std::string(error.what()).find("no such frame") != std::string::npos) {
            // Null is neither a string nor true, so both waiting loops read it as "not yet".
            return nullptr;
        }
        throw;
    }
}

}  // namespace

bool WebDriver::IsShown(const std::string& selector) {
    // The braces around the selector make a one-element array, so the script finds it as
    // arguments[0]. A missing element gives false, as does one without a box on the page. This
    // asks once and does not wait.
    return Execute(
               "var e = document.querySelector(arguments[0]);"
               "return !!e && !e.closest('[hidden]') && e.getClientRects().length > 0;",
               {selector}) == true;
}

void WebDriver::Click(const std::string& selector) {
    // WaitUntil passes no arguments, so the selector is written into the script. Dumping it as
    // JSON adds the quotes and escapes any inside it: a[href="x"] becomes "a[href=\"x\"]".
    WaitUntil("var e = document.querySelector(" + nlohmann::json(selector).dump() +
                  "); return !!e && !e.closest('[hidden]');",
              std::chrono::seconds(30));
    const auto element =
        Command("POST", "/element", {{"using", "css selector"}, {"value", selector}});
    // The reference is valid only within this session and for this element, so it is fetched anew
    // for each click.
    Command("POST", "/element/" + element.at(kElementKey).get<std::string>() + "/click");
}

std::string WebDriver::WaitForText(const std::string& selector, const std::string& text,
                                   std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string last;
    while (true) {
        // Null stands for a missing or hidden element, which keeps it apart from a shown element
        // with empty text.
        const auto shown =
            ExecuteWhileWaiting(*this,
                                "var e = document.querySelector(arguments[0]);"
                                "return e && !e.closest('[hidden]') ? e.textContent : null;",
                                {selector});
        if (shown.is_string()) {
            // Kept across rounds, so the failure message can tell the last text seen even if the
            // element has since been hidden.
            last = shown.get<std::string>();
            if (last.find(text) != std::string::npos) {
                return last;
            }
        }
        // Checked after the look, so the page is examined at least once even with a timeout of
        // zero.
        if (std::chrono::steady_clock::now() > deadline) {
            const auto screen = Execute(
                "var s = document.querySelector('.screen:not([hidden])');"
                "return s ? s.id + ': ' + s.innerText.replace(/\\s+/g, ' ') : '';");
            throw std::runtime_error("waited for \"" + text + "\" in " + selector + ", saw \"" +
                                     last + "\"; the page shows " + screen.dump());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void WebDriver::WaitUntil(const std::string& script, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Only the JSON value true ends the wait. A script returning 1 or a non-empty string would go
    // on until the timeout, hence the "!!e" in Click's script.
    while (ExecuteWhileWaiting(*this, script) != true) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("waited in vain for: " + script);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::string WebDriver::Screenshot() {
    const auto encoded = Command("GET", "/screenshot").get<std::string>();
    // WebDriver sends the picture as base64 text; the decoded bytes are already a PNG file.
    const auto bytes = Utilities::Encoding::Base64DecodeString(encoded);
    return std::string(bytes.begin(), bytes.end());
}

void PressKeys(const std::string& window_title, const std::string& keys) {
    auto display = OpenDisplay();
    const Window window = WaitForWindow(display.get(), window_title);
    XRaiseWindow(display.get(), window);
    XSetInputFocus(display.get(), window, RevertToParent, CurrentTime);
    // Waits until the server has handled the raise and the focus change, because the faked keys go
    // to whichever window has the focus.
    XSync(display.get(), False);
    std::vector<KeyCode> codes;
    std::stringstream names(keys);
    // "ctrl+q" yields Control_L and q. Names other than ctrl and shift must be X key names, such
    // as Escape.
    for (std::string name; std::getline(names, name, '+');) {
        const char* symbol = name == "ctrl"    ? "Control_L"
                             : name == "shift" ? "Shift_L"
                                               : name.c_str();
        const KeySym key = XStringToKeysym(symbol);
        // The names are resolved before any key is pressed, so an unknown one cannot leave a
        // modifier held down.
        if (key == NoSymbol) {
            throw std::runtime_error("unknown key " + name);
        }
        // A keycode names a key and not its shifted meaning, so a capital letter needs "shift+" in
        // front.
        codes.push_back(XKeysymToKeycode(display.get(), key));
    }
    for (const KeyCode code : codes) {
        XTestFakeKeyEvent(display.get(), code, True, CurrentTime);
    }
    // Released in reverse order, as a hand would: ctrl down, q down, q up, ctrl up.
    for (auto code = codes.rbegin(); code != codes.rend(); ++code) {
        XTestFakeKeyEvent(display.get(), *code, False, CurrentTime);
    }
    // Waits until the server has handled the events, not until the application has reacted to
    // them.
    XSync(display.get(), False);
}

void RequestWindowClose(const std::string& window_title) {
    auto display = OpenDisplay();
    const Window window = WaitForWindow(display.get(), window_title);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
    // Format 32 means the data is read as the longs in data.l.
    event.xclient.format = 32;
    event.xclient.data.l[0] =
        static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window. That program
    // decides whether to close, so the window may still be there on return.
    XSendEvent(display.get(), window, False, NoEventMask, &event);
    XSync(display.get(), False);
}

bool WindowShown(const std::string& window_title) {
    auto display = OpenDisplay();
    // A single look without waiting, so it can also confirm that a window is gone.
    return FindWindow(display.get(), window_title) != 0;
}

namespace {

// Writes a PNG chunk: the data's length, a four-letter type, the data and a checksum. The checksum
// covers type and data but not the length. An empty chunk such as IEND therefore takes 12 bytes.
void AppendChunk(std::string& png, const char* type, const std::string& data) {
    auto put32 = [&png](uint32_t value) {
        // PNG numbers have their highest byte first: 1280 is written as 00 00 05 00.
        for (int shift = 24; shift >= 0; shift -= 8) {
            png.push_back(static_cast<char>((value >> shift) & 0xff));
        }
    };
    put32(static_cast<uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    png += body;
    put32(static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// RGB rows as a PNG file.
std::string EncodePng(int width, int height, const std::string& rows) {
    // Room for the worst case; compress2 replaces size with the length actually used, and the
    // string is cut to that afterwards.
    uLongf size = compressBound(static_cast<uLong>(rows.size()));
    std::string packed(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                  reinterpret_cast<const Bytef*>(rows.data()), static_cast<uLong>(rows.size()),
                  9) != Z_OK) {
        throw std::runtime_error("cannot compress the picture");
    }
    packed.resize(size);
    std::string header;
    for (const int value : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            header.push_back(static_cast<char>((value >> shift) & 0xff));
        }
    }
    // The length is given explicitly because the zero bytes would otherwise end the string. With
    // the two sizes, the header comes to the 13 bytes that PNG requires.
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB
    std::string png = "\x89PNG\r\n\x1a\n";
    AppendChunk(png, "IHDR", header);
    AppendChunk(png, "IDAT", packed);
    AppendChunk(png, "IEND", "");
    return png;
}

// The rows hold height * (width * 3 + 1) bytes, the layout PNG expects before compression, so
// EncodePng can pack them unchanged.
struct Picture {
    int width = 0, height = 0;
    std::string rows;  // each row: a filter byte (0), then RGB
};

struct ImageDeleter {
    // XDestroyImage is a macro.
    void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePointer = std::unique_ptr<XImage, ImageDeleter>;

// The window's pixels read from the screen, where they are whatever its visual; only what lies
// on the screen can be read.
ImagePointer GrabWindow(const std::string& window_title) {
    auto display = OpenDisplay();
    const Window window = WaitForWindow(display.get(), window_title);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display.get(), window, &attributes);
    int left = 0, top = 0;
    Window child = 0;
    XTranslateCoordinates(display.get(), window, DefaultRootWindow(display.get()), 0, 0, &left,
                          &top, &child);
    attributes.width = std::min(attributes.width, DisplayWidth(display.get(), 0) - left);
    attributes.height = std::min(attributes.height, DisplayHeight(display.get(), 0) - top);
    ImagePointer image(XGetImage(display.get(), DefaultRootWindow(display.get()), left, top,
                                 attributes.width, attributes.height, AllPlanes, ZPixmap));
    if (!image) {
        throw std::runtime_error("cannot read the window");
    }
    return image;
}

Picture ReadWindow(const std::string& window_title) {
    const ImagePointer image = GrabWindow(window_title);
    std::string rows;
    rows.reserve(static_cast<size_t>(image->height) * (image->width * 3 + 1));
    for (int y = 0; y < image->height; ++y) {
        rows.push_back('\0');
        for (int x = 0; x < image->width; ++x) {
            const unsigned long pixel = XGetPixel(image.get(), x, y);
            rows.push_back(static_cast<char>((pixel & image->red_mask) >> 16));
            rows.push_back(static_cast<char>((pixel & image->green_mask) >> 8));
            rows.push_back(static_cast<char>(pixel & image->blue_mask));
        }
    }
    return Picture{image->width, image->height, std::move(rows)};
}

}  // namespace

std::string WindowPicture(const std::string& window_title) {
    const Picture picture = ReadWindow(window_title);
    return EncodePng(picture.width, picture.height, picture.rows);
}

bool WindowShowsColour(const std::string& window_title, int red, int green, int blue, int pixels) {
    // Asked every few milliseconds while a window starts: the display's own pixels are compared
    // where their layout is the usual one, so that the asking takes little of the machine.
    const ImagePointer image = GrabWindow(window_title);
    const unsigned long wanted = (static_cast<unsigned long>(red) << 16) |
                                 (static_cast<unsigned long>(green) << 8) |
                                 static_cast<unsigned long>(blue);
    const bool usual = image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
                       image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
                       image->blue_mask == 0xff;
    int found = 0;
    for (int y = 0; y < image->height; ++y) {
        const char* row = image->data + static_cast<size_t>(y) * image->bytes_per_line;
        for (int x = 0; x < image->width; ++x) {
            unsigned long pixel = 0;
            if (usual) {
                uint32_t value = 0;
                std::memcpy(&value, row + static_cast<size_t>(x) * 4, sizeof value);
                pixel = value & 0xffffff;
            } else {
                pixel = XGetPixel(image.get(), x, y) &
                        (image->red_mask | image->green_mask | image->blue_mask);
                pixel = (((pixel & image->red_mask) >> 16) << 16) |
                        (((pixel & image->green_mask) >> 8) << 8) | (pixel & image->blue_mask);
            }
            if (pixel == wanted && ++found >= pixels) {
                return true;
            }
        }
    }
    return false;
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The temporary stream is closed at the end of this statement, so the file can be read on
    // return. An existing file is replaced.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace Kestrin::Testing
