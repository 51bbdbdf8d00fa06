#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "definitions/catalogue.h"
#include "foundation/filesystem.h"
#include "foundation/logging.h"
#include "foundation/unique_pointer.h"
#include "installer_app/context.h"
#include "installer_app/quit.h"
#include "installer_app/run_outcome.h"
#include "launcher.h"
#include "page_bridge.h"
#include "telemetry/events.h"
#include "window_shell.h"

namespace Kestrin::ClientInstaller {

namespace {

using ObjectPointer = Utilities::Pointer::CFUniquePointer<GObject*, g_object_unref>;

constexpr int kWidth = 440;
constexpr int kHeight = 733;
// The page's background, rgb(61, 69, 82), exactly: the display rounds it down otherwise.
constexpr GdkRGBA kBackground = {61 / 255.0, 69 / 255.0, 82 / 255.0, 1.0};
// The same colour as kBackground in 8-bit steps: 0.24 * 255 is about 61, 0.27 * 255 about 69 and
// 0.32 * 255 about 82. Change both together, or the window and the view will differ.
constexpr const char* kWindowStyle =
    "window { background-color: rgb(61, 69, 82); }"
    "menubar, menubar > menuitem, menubar > menuitem > label { color: #ffffff; }";
constexpr const char* kTitle = "Tovi Installer";
constexpr const char* kMenuResource = "Contents/Resources/nibs/MainMenu.nib";
// A page call's arguments are a few short values; anything larger is not the page's.
constexpr gsize kMaxCallBody = 1 << 20;

// Takes over a reference the caller already owns, without adding one. It suits constructors that
// return a full reference; widgets start out floating and need g_object_ref or g_object_ref_sink
// instead.
ObjectPointer Adopt(gpointer object) {
    return ObjectPointer(G_OBJECT(object));
}

// A file that cannot be opened gives an empty string, with no error for the caller.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The request hands over a reference to its body stream, which the pointer releases. A request
// without a body gives an empty string, and a read error ends the loop just as the end of the
// stream does.
std::string ReadBody(WebKitURISchemeRequest* request) {
    ObjectPointer stream(G_OBJECT(webkit_uri_scheme_request_get_http_body(request)));
    std::string body;
    if (!stream) {
        return body;
    }
    char buffer[4096];
    // The size is tested before each read, so the result can pass the limit by one buffer: at most
    // 1048576 + 4096 = 1052672 bytes are held. Whatever follows stays unread.
    while (body.size() <= kMaxCallBody) {
        const gssize count = g_input_stream_read(G_INPUT_STREAM(stream.get()), buffer,
                                                 sizeof buffer, nullptr, nullptr);
        if (count <= 0) {
            break;
        }
        body.append(buffer, static_cast<size_t>(count));
    }
    return body;
}

// Finishes a request with the given content. g_bytes_new copies the data, so the content need not
// outlive this call, and each later object holds its own reference to the one before, which lets
// the local ones go at the end.
void Respond(WebKitURISchemeRequest* request, const std::string& content, const std::string& type) {
    const gsize size = content.size();
    GBytes* bytes = g_bytes_new(content.data(), size);
    ObjectPointer stream = Adopt(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    ObjectPointer response =
        Adopt(webkit_uri_scheme_response_new(G_INPUT_STREAM(stream.get()), size));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // With headers of its own, a response takes its type from them.
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy",
                                PageBridge::kContentSecurityPolicy);
    // Nothing served here is cached, so each load asks AnswerScheme again, and "nosniff" holds the
    // engine to the declared type.
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // The response takes the headers over.
    webkit_uri_scheme_response_set_http_headers(WEBKIT_URI_SCHEME_RESPONSE(response.get()),
                                                headers);
    webkit_uri_scheme_request_finish_with_response(request,
                                                   WEBKIT_URI_SCHEME_RESPONSE(response.get()));
}

// Ends the request with an error instead of a response. The error stays owned here, so it is freed
// after the call.
void Refuse(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                       gpointer) {
    // TRUE tells WebKit that the menu has been dealt with, so none is shown.
    return TRUE;
}

// Shows a modal message with the page's text; answers whether OK was chosen.
bool RunMessage(GtkWindow* parent, const char* title, const char* text, bool with_cancel) {
    // The texts go in through "%s", so a percent sign in the page's text is not read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        with_cancel ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", title);
    gtk_window_set_title(GTK_WINDOW(dialog), title);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text);
    if (with_cancel) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), "_Cancel", GTK_RESPONSE_CANCEL);
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // Runs a nested main loop until the user answers, so other events are still handled meanwhile.
    // Closing the dialog by other means gives a different response code and counts as not OK.
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response == GTK_RESPONSE_OK;
}

class WindowShell final : public IShell {
  public:
    explicit WindowShell(bool automation);
    ~WindowShell() override;
    WindowShell(const WindowShell&) = delete;
    WindowShell& operator=(const WindowShell&) = delete;

    void SetupAppWindow(Context* context) override;
    void SetupMenu(Context* context) override;
    void SetupWebView(Context* context, const std::string& page) override;
    void SendPageMessage(const std::string& name, const nlohmann::json& value) override;
    void SetClosable(bool closable) override;
    void BringToFront() override;
    void HideWindow() override;
    void OpenUrl(const std::string& url, const std::string& browser_bundle_id) override;
    void OpenSecuritySettings() override;
    void RunReady(Context* context) override;

  private:
    WebKitWebView* View() const { return WEBKIT_WEB_VIEW(view_.get()); }
    GtkWindow* Window() const { return GTK_WINDOW(window_.get()); }
    // The user's language's texts; English before the run has chosen them.
    const StringLocalization::Catalogue& Words() const;
    void Quit();
    void ShowAbout();
    void Evaluate(const std::string& script);
    void AnswerScheme(WebKitURISchemeRequest* request);
    void AnswerPageCall(WebKitURISchemeRequest* request);

    static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
    static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer);
    static gboolean OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self);
    static gboolean OnFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer self);
    static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
    static void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);

    Context* context_ = nullptr;
    ObjectPointer web_context_;
    // Held so that neither is finalized while the shell may still reach it.
    ObjectPointer view_;
    ObjectPointer window_;
    ObjectPointer menu_;
    GtkWidget* layout_ = nullptr;
    std::string page_root_;
    bool page_loaded_ = false;
    bool page_requested_ = false;
    std::vector<std::string> pending_scripts_;
    // The window is up before the run has registered the page calls: a call made before then
    // (an early click on Install) is answered once they are, rather than lost.
    bool run_ready_ = false;
    std::vector<ObjectPointer> held_calls_;
};

WindowShell::WindowShell(bool automation) {
    // An ephemeral context keeps the page's data in memory and writes none of it to disk.
    web_context_ = Adopt(webkit_web_context_new_ephemeral());
    auto* web_context = WEBKIT_WEB_CONTEXT(web_context_.get());
    // The scheme has to be known to the context before the view loads an address that uses it.
    webkit_web_context_register_uri_scheme(web_context, PageBridge::kScheme, &OnSchemeRequest, this,
                                           nullptr);
    // Gives the page's scheme the standing of a secure origin, as https has.
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(web_context), PageBridge::kScheme);
    if (automation) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(web_context, "automation-started", G_CALLBACK(&OnAutomationStarted), this);
    }

    // The script is injected at document start, so what it defines is there before the page's own
    // scripts run. It goes into the top frame and not into subframes.
    ObjectPointer content = Adopt(webkit_user_content_manager_new());
    WebKitUserScript* script = webkit_user_script_new(
        PageBridge::SendMessageScript().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(WEBKIT_USER_CONTENT_MANAGER(content.get()), script);
    webkit_user_script_unref(script);

    ObjectPointer settings = Adopt(webkit_settings_new_with_settings(
        "default-font-size", 16, "default-monospace-font-size", 13, "minimum-font-size", 0,
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
        "enable-html5-database", FALSE, "enable-html5-local-storage", FALSE, "enable-page-cache",
        FALSE, "enable-webgl", FALSE, "enable-webaudio", FALSE, "enable-media", FALSE,
        "enable-back-forward-navigation-gestures", FALSE, "hardware-acceleration-policy",
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr));

    // Made now, before the run builds the window, so that the page's process starts early.
    view_ = ObjectPointer(G_OBJECT(g_object_ref_sink(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                     content.get(), "settings", settings.get(), "is-controlled-by-automation",
                     automation ? TRUE : FALSE, nullptr))));
    // The view would otherwise be white until the page paints, which would flash against the dark
    // window.
    webkit_web_view_set_background_color(View(), &kBackground);
    gtk_widget_set_size_request(GTK_WIDGET(View()), kWidth, kHeight);
    g_signal_connect(View(), "decide-policy", G_CALLBACK(&OnDecidePolicy), this);
    g_signal_connect(View(), "script-dialog", G_CALLBACK(&OnScriptDialog), this);
    g_signal_connect(View(), "run-file-chooser", G_CALLBACK(&OnFileChooser), this);
    g_signal_connect(View(), "load-changed", G_CALLBACK(&OnLoadChanged), this);
    // The page is the whole interface: no reload or inspector menu.
    g_signal_connect(View(), "context-menu", G_CALLBACK(&OnContextMenu), nullptr);
    // Starts the page's processes while the run sets itself up.
    webkit_web_view_load_uri(View(), "about:blank");
}

WindowShell::~WindowShell() {
    for (auto& call : held_calls_) {
        Refuse(WEBKIT_URI_SCHEME_REQUEST(call.get()));
    }
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_.get(), this);
        gtk_widget_destroy(GTK_WIDGET(window_.get()));
    }
    if (view_) {
        g_signal_handlers_disconnect_by_data(view_.get(), this);
    }
}

const StringLocalization::Catalogue& WindowShell::Words() const {
    // Static because the method returns a reference, which must outlive the call. The context is
    // looked at afresh each time, so words chosen later are used from the next call on.
    static const StringLocalization::Catalogue kEnglish;
    return context_ && context_->words ? *context_->words : kEnglish;
}

void WindowShell::SetupAppWindow(Context* context) {
    context_ = context;
    // The page's navigator.language and Intl's default, and GTK's own direction (the menu).
    const std::string tag = Words().Tag();
    const gchar* languages[] = {tag.c_str(), nullptr};
    webkit_web_context_set_preferred_languages(WEBKIT_WEB_CONTEXT(web_context_.get()), languages);
    gtk_widget_set_default_direction(Words().direction == "rtl" ? GTK_TEXT_DIR_RTL
                                                                : GTK_TEXT_DIR_LTR);
    window_ = ObjectPointer(G_OBJECT(g_object_ref(gtk_window_new(GTK_WINDOW_TOPLEVEL))));
    gtk_window_set_title(Window(), Words().Text(kTitle).c_str());
    gtk_window_set_resizable(Window(), FALSE);
    // Centred again when the menu and the page arrive and the window takes its full size.
    gtk_window_set_position(Window(), GTK_WIN_POS_CENTER_ALWAYS);
    ObjectPointer style = Adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_data(GTK_CSS_PROVIDER(style.get()), kWindowStyle, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(GTK_WIDGET(Window())),
                                              GTK_STYLE_PROVIDER(style.get()),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    layout_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_size_request(layout_, kWidth, kHeight);
    gtk_container_add(GTK_CONTAINER(Window()), layout_);
    g_signal_connect(Window(), "delete-event", G_CALLBACK(&OnDelete), this);
    // The display fills the window with this colour itself from the moment it is mapped, before
    // GTK draws anything: otherwise its first frame is black.
    gtk_widget_realize(GTK_WIDGET(Window()));
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gtk_widget_get_window(GTK_WIDGET(Window())), &kBackground);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_widget_show_all(GTK_WIDGET(Window()));
    gtk_window_present(Window());
    Logging::log("Window shown");
}

// Loads the menu from the bundle, translates its labels and connects its items. Any failure to
// load is logged and leaves the window without a menu, which the other methods accept.
void WindowShell::SetupMenu(Context*) {
    if (!window_) {
        return;
    }
    const std::string path =
        Utilities::Path::PathCombine(context_ ? context_->bundle_path : "", kMenuResource);
    GtkBuilder* builder = gtk_builder_new();
    // The builder holds the objects it made until this owner goes at the end of the method. The
    // menu bar lives on through the reference in menu_ and the box it is packed into.
    ObjectPointer owner(G_OBJECT(builder));
    GError* error = nullptr;
    if (!gtk_builder_add_from_file(builder, path.c_str(), &error)) {
        // The run goes on without a menu.
        Logging::log("Menu not loaded: ", error ? error->message : path);
        g_clear_error(&error);
        return;
    }
    GObject* menu_bar = gtk_builder_get_object(builder, "menubar");
    if (!GTK_IS_MENU_BAR(menu_bar)) {
        Logging::log("Menu not loaded: no menubar in ", path);
        return;
    }
    menu_ = ObjectPointer(G_OBJECT(g_object_ref(menu_bar)));
    // The menu's labels are English in the file and translated here.
    for (const char* id : {"installer_menu_item", "about", "quit"}) {
        // The type check also covers an id that is absent from the file, since it is false for
        // null.
        if (GObject* item = gtk_builder_get_object(builder, id); GTK_IS_MENU_ITEM(item)) {
            const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
            if (label) {
                gtk_menu_item_set_label(GTK_MENU_ITEM(item), Words().Text(label).c_str());
            }
        }
    }
    // The window keeps its own reference to the group, so the local one can be dropped below once
    // Ctrl+Q has been added.
    GtkAccelGroup* accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(Window(), accelerators);
    if (GObject* quit = gtk_builder_get_object(builder, "quit"); GTK_IS_MENU_ITEM(quit)) {
        gtk_widget_add_accelerator(GTK_WIDGET(quit), "activate", accelerators, GDK_KEY_q,
                                   GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
        // The swapped connection passes the shell as the first argument in place of the menu item,
        // which is what the lambda expects.
        g_signal_connect_swapped(quit, "activate",
                                 G_CALLBACK(+[](WindowShell* shell) { shell->Quit(); }), this);
    }
    g_object_unref(accelerators);
    if (GObject* about = gtk_builder_get_object(builder, "about"); GTK_IS_MENU_ITEM(about)) {
        g_signal_connect_swapped(about, "activate",
                                 G_CALLBACK(+[](WindowShell* shell) { shell->ShowAbout(); }), this);
    }
    // Packed from the start without expanding, while SetupWebView packs the view from the end and
    // lets it expand. The menu therefore sits on top whichever of the two is set up first.
    gtk_box_pack_start(GTK_BOX(layout_), GTK_WIDGET(menu_bar), FALSE, FALSE, 0);
    gtk_widget_show_all(GTK_WIDGET(menu_bar));
}

void WindowShell::SetupWebView(Context*, const std::string& page) {
    if (!window_) {
        return;
    }
    gtk_box_pack_end(GTK_BOX(layout_), GTK_WIDGET(View()), TRUE, TRUE, 0);
    // The view joined the box after the window's own show_all, so it has to be shown separately.
    gtk_widget_show(GTK_WIDGET(View()));
    gtk_widget_grab_focus(GTK_WIDGET(View()));
    if (page.empty()) {
        // No page in the bundle: the window stays empty, as the run expects.
        webkit_web_view_load_uri(View(), "about:blank");
        return;
    }
    // For a page at "/x/ui/index.html" the root becomes "/x/ui" and the address is built from
    // "index.html". The root must be set before the load, because the load comes back to
    // AnswerScheme, which looks files up under it.
    page_root_ = std::filesystem::path(page).parent_path().string();
    webkit_web_view_load_uri(
        View(), PageBridge::PageAddress(std::filesystem::path(page).filename().string()).c_str());
}

void WindowShell::SendPageMessage(const std::string& name, const nlohmann::json& value) {
    // Goes through Evaluate, so a message sent before a load has finished waits in the queue.
    Evaluate(PageBridge::OnMessageScript(name, value));
}

void WindowShell::SetClosable(bool closable) {
    if (window_) {
        // This governs the close button that the window manager draws. Quitting from the menu is
        // not affected.
        gtk_window_set_deletable(Window(), closable ? TRUE : FALSE);
    }
}

void WindowShell::BringToFront() {
    // gtk_window_present would also show a hidden window, so the visibility test keeps one hidden
    // by HideWindow out of sight.
    if (window_ && gtk_widget_get_visible(GTK_WIDGET(Window()))) {
        gtk_window_present(Window());
    }
}

void WindowShell::HideWindow() {
    if (window_) {
        // The window is hidden and not destroyed, so the view, the page and the menu keep their
        // state.
        gtk_widget_hide(GTK_WIDGET(Window()));
    }
}

void WindowShell::OpenUrl(const std::string& url, const std::string& browser_bundle_id) {
    Launcher::OpenUrl(url, browser_bundle_id);
}

void WindowShell::OpenSecuritySettings() {
    Launcher::OpenSecuritySettings();
}

void WindowShell::Quit() {
    if (context_ != nullptr) {
        RequestQuit(context_, ExitCode::kInstalled);
    }
}

void WindowShell::ShowAbout() {
    GtkWidget* about = gtk_about_dialog_new();
    gtk_window_set_transient_for(GTK_WINDOW(about), Window());
    gtk_window_set_modal(GTK_WINDOW(about), TRUE);
    gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), Words().Text(kTitle).c_str());
    gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), ServerLogging::kInstallerVersion);
    gtk_about_dialog_set_comments(
        GTK_ABOUT_DIALOG(about), Words().Text("Installs Tovi and its protection updates.").c_str());
    // Blocks this method, but not event handling, until the user closes the dialog.
    gtk_dialog_run(GTK_DIALOG(about));
    gtk_widget_destroy(about);
}

void WindowShell::Evaluate(const std::string& script) {
    // Until the page has run its scripts, it has no OnMessage to receive anything.
    if (!page_loaded_) {
        pending_scripts_.push_back(script);
        return;
    }
    // Nobody waits for the result: with no callback, the script's value and any error it raises
    // are dropped. The length -1 means that the text ends at its null character.
    webkit_web_view_evaluate_javascript(View(), script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

void WindowShell::AnswerScheme(WebKitURISchemeRequest* request) {
    const std::string address = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // Only this window's page, on its own origin, reaches the bridge and the files.
    if (webkit_uri_scheme_request_get_web_view(request) != View() ||
        !PageBridge::IsPageAddress(address) || path == nullptr) {
        Refuse(request);
        return;
    }
    if (std::string(path) == PageBridge::kCallPath) {
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        if (method == nullptr || std::string(method) != "POST") {
            Refuse(request);
            return;
        }
        if (!run_ready_) {
            held_calls_.push_back(ObjectPointer(G_OBJECT(g_object_ref(request))));
            return;
        }
        AnswerPageCall(request);
        return;
    }
    if (std::string(path) == PageBridge::kLocalePath) {
        Respond(request, PageBridge::LocaleScript(Words().ToPage()),
                "text/javascript; charset=utf-8");
        return;
    }
    const auto file =
        page_root_.empty() ? std::nullopt : PageBridge::ResolvePageFile(page_root_, path);
    if (!file) {
        Refuse(request);
        return;
    }
    if (!page_requested_) {
        page_requested_ = true;
        Logging::log("Page requested");
    }
    Respond(request, ReadFile(*file), PageBridge::ContentType(*file));
}

void WindowShell::AnswerPageCall(WebKitURISchemeRequest* request) {
    std::string answer = "null";
    try {
        answer = PageBridge::AnswerPageCall(ReadBody(request));
    } catch (const std::exception& error) {
        Logging::log("Page call failed: ", error.what());
    }
    Respond(request, answer, "application/json");
}

void WindowShell::RunReady(Context*) {
    run_ready_ = true;
    // In the order the page made them.
    auto held = std::move(held_calls_);
    held_calls_.clear();
    for (auto& call : held) {
        AnswerPageCall(WEBKIT_URI_SCHEME_REQUEST(call.get()));
    }
}

void WindowShell::OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
    static_cast<WindowShell*>(self)->AnswerScheme(request);
}

gboolean WindowShell::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
    // FALSE leaves the decision on a response to WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;
    }
    // Only a navigation within the view can be let through. A request for a new window skips this
    // block and is ignored, even when its address belongs to the page.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* address =
            webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (address != nullptr && PageBridge::IsPageAddress(address)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        Logging::log("Navigation refused: ", address ? address : "");
    }
    // Addresses go to the user's browser through "openurl"; the window never leaves the page.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean WindowShell::OnScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
    auto* shell = static_cast<WindowShell*>(self);
    const char* text = webkit_script_dialog_get_message(dialog);
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
        case WEBKIT_SCRIPT_DIALOG_ALERT:
            RunMessage(shell->Window(), "Alert", text ? text : "", false);
            return TRUE;
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            // The page's script waits for this answer, which is true when the user chose OK.
            webkit_script_dialog_confirm_set_confirmed(
                dialog, RunMessage(shell->Window(), "Confirm", text ? text : "", true));
            return TRUE;
        default:
            // Other kinds, such as a prompt, are left to WebKit's own dialog.
            return FALSE;
    }
}

gboolean WindowShell::OnFileChooser(WebKitWebView*, WebKitFileChooserRequest* request,
                                    gpointer self) {
    auto* shell = static_cast<WindowShell*>(self);
    GtkWidget* chooser = gtk_file_chooser_dialog_new(
        "Open", shell->Window(), GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
        "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    // Several files can be chosen only if the page's input element allows it.
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser),
                                         webkit_file_chooser_request_get_select_multiple(request));
    if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
        std::vector<const gchar*> files;
        for (GSList* item = names; item != nullptr; item = item->next) {
            files.push_back(static_cast<const gchar*>(item->data));
        }
        // WebKit expects a null-terminated array. Its entries point into the list's strings, so
        // the list is freed only after the selection has been handed over.
        files.push_back(nullptr);
        webkit_file_chooser_request_select_files(request, files.data());
        g_slist_free_full(names, g_free);
    } else {
        // The request needs an answer in either case, and cancelling tells the page that nothing
        // was chosen.
        webkit_file_chooser_request_cancel(request);
    }
    gtk_widget_destroy(chooser);
    return TRUE;
}

void WindowShell::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* shell = static_cast<WindowShell*>(self);
    if (event == WEBKIT_LOAD_STARTED) {
        shell->page_loaded_ = false;
    } else if (event == WEBKIT_LOAD_FINISHED) {
        shell->page_loaded_ = true;
        if (shell->page_requested_) {
            Logging::log("Page loaded");
        }
        for (const auto& script : std::exchange(shell->pending_scripts_, {})) {
            shell->Evaluate(script);
        }
    }
}

gboolean WindowShell::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
    // Closing the window is treated as a request to quit. The TRUE returned below stops GTK from
    // destroying the window, which is its default here.
    static_cast<WindowShell*>(self)->Quit();
    // The quit sequence hides the window itself, or leaves it as it is when it refuses.
    return TRUE;
}

void WindowShell::OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer self) {
    // The session keeps its own reference to the info, so the local one is released after the
    // call.
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Installer");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The driver works on the one window there is.
    g_signal_connect_swapped(session, "create-web-view",
                             G_CALLBACK(+[](WindowShell* shell) { return shell->View(); }), self);
}

}  // namespace

std::shared_ptr<IShell> CreateWindowShell(int argc, char** argv,
                                          const WindowShellOptions& options) {
    if (!options.automation) {
        // Only a test that asked for automation may open the page to a remote inspector.
        g_unsetenv("WEBKIT_INSPECTOR_SERVER");
        g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }
    // The page needs no GPU: shared-memory buffers keep a GL driver out of the Installer and
    // avoid the blank windows the DMA-BUF path gives on some drivers. A user's setting wins.
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    // No script compiler in the Installer's process: it maps writable executable memory that no
    // file backs, the very thing the helper refuses in a peer, since a library forced into a
    // program hides its code that way. The page is small. Forced, so no setting reopens it.
    g_setenv("JSC_useJIT", "0", TRUE);
    if (!gtk_init_check(&argc, &argv)) {
        return nullptr;
    }
    Logging::log("Display opened");
    auto shell = std::make_shared<WindowShell>(options.automation);
    Logging::log("Web view made");
    return shell;
}

}  // namespace Kestrin::ClientInstaller
