/*
 * Checks what passes between the page and the program in both directions. Messages and catalogues
 * go out as script text in which each value must stay JSON data, and page calls come in as JSON
 * text, are dispatched by name through the process-wide WebViewJSInterface and are answered as
 * JSON text. The remaining tests fix which files on disk and which addresses the window may use,
 * with near misses beside the accepted forms.
 */
#include "page_bridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "installer_app/page_calls.h"
#include "test_support/files.h"

namespace Kestrin::ClientInstaller {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(PageBridge, PageMessagesReachThePageAsJsonNeverAsScript) {
    struct Case {
        std::string name;
        json value;
        std::string expected;
    };
    // The quote that would end the string early comes out escaped. U+2028 is escaped too, because
    // older JavaScript engines read it as a line end inside a string. The byte 0xff is not valid
    // UTF-8 and is replaced by U+FFFD instead of making the conversion fail.
    const Case cases[] = {
        {"downloadpctres", 42.5, "OnMessage(\"downloadpctres\", 42.5);"},
        {"error", "Unable To Download - x", "OnMessage(\"error\", \"Unable To Download - x\");"},
        {"error", "\"); SendMessage('close'); (\"",
         "OnMessage(\"error\", \"\\\"); SendMessage('close'); (\\\"\");"},
        {"error", "</script>\n\u2028", "OnMessage(\"error\", \"</script>\\n\\u2028\");"},
        {"error", std::string("bad \xff byte"), "OnMessage(\"error\", \"bad \\ufffd byte\");"},
    };
    for (const auto& test : cases) {
        const auto script = PageBridge::OnMessageScript(test.name, test.value);
        EXPECT_NE(script.find(test.expected), std::string::npos) << script;
        // Even a newline is refused here, so the whole script is a single line. As unsigned char,
        // bytes from 0x80 up keep their real value in the comparison.
        for (const unsigned char c : script) {
            EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "not plain ASCII: " << script;
        }
    }
}

// A catalogue's texts are the translators' words: they reach the page as JSON in ASCII, never as
// script.
TEST(PageBridge, TheLocaleScriptCarriesTheCatalogueAsAsciiJson) {
    // Combines letters outside ASCII, a line separator, a quote followed by script, and a closing
    // script tag in one text.
    const std::string close = "\u0625\u063a\u0644\u0627\u0642\u2028\"; alert(1); //</script>";
    json locale = {{"tag", "ar"}, {"dir", "rtl"}};
    locale["messages"]["Close"] = json::array({close});
    const std::string script = PageBridge::LocaleScript(locale);
    for (const unsigned char c : script) {
        EXPECT_TRUE((c >= 0x20 && c < 0x7f) || c == '\n') << "not plain ASCII: " << script;
    }
    const std::string prefix = "window.ToviLocale = ";
    ASSERT_EQ(script.rfind(prefix, 0), 0u) << script;
    // The first semicolon with a newline ends the assignment. JSON escapes a newline inside a
    // text, so the semicolons in the sample cannot be taken for the end.
    const auto end = script.find(";\n");
    // Parsing the script's value back must give the same catalogue, which proves that the escaping
    // loses nothing.
    EXPECT_EQ(json::parse(script.substr(prefix.size(), end - prefix.size())), locale);
}

TEST(PageBridge, PageCallsAnswerJsonAndNullForWhatIsNotACall) {
    // The handler stays registered in the singleton after this test, so its name must not be one
    // that a real call uses.
    Messages::WebViewJSInterface::GetInstance().SetCallback(
        "bridgetestcall", [](const Messages::PageCallArguments& arguments) {
            return json{{"count", arguments.size()}, {"first", arguments.at(0)}};
        });
    // The name is not counted among the arguments: of the three elements two remain, and the null
    // is one of them.
    EXPECT_EQ(json::parse(PageBridge::AnswerPageCall(R"(["bridgetestcall", {"a": [1]}, null])")),
              (json{{"count", 2}, {"first", {{"a", {1}}}}}));
    // Text that is not JSON, JSON that is not an array, an empty array and an unknown name give
    // the same answer, so the page can still parse what it gets.
    for (const char* body : {"", "not json", "{}", "[]", R"(["no such call"])", "[1, 2"}) {
        EXPECT_EQ(PageBridge::AnswerPageCall(body), "null") << body;
    }
}

TEST(PageBridge, OnlyFilesInsideThePageFolderAreServed) {
    const Kestrin::Testing::TempDir temp("page-bridge-test");
    const fs::path base = temp.Path();
    const fs::path site = base / "site";
    fs::create_directories(site / "images");
    std::ofstream(site / "index.html") << "page";
    std::ofstream(site / "images" / "logo.svg") << "logo";
    std::ofstream(site / ".hidden") << "hidden";
    std::ofstream(base / "secret.txt") << "secret";
    // Both links lie inside the folder, but this one leads out of it and alias.html does not. Only
    // the second is served, so a link is judged by its target.
    fs::create_symlink(base / "secret.txt", site / "link.txt");
    fs::create_symlink(site / "index.html", site / "alias.html");

    // A path must begin with a single slash and name an existing file, not a folder. %2e is not
    // decoded, so index%2ehtml is simply a name that does not exist.
    const std::pair<std::string, bool> cases[] = {
        {"/index.html", true},
        {"/images/logo.svg", true},
        {"/alias.html", true},
        {"/../secret.txt", false},
        {"/images/../../secret.txt", false},
        {"/link.txt", false},
        {"/.hidden", false},
        {"/images", false},
        {"/images/", false},
        {"/", false},
        {"", false},
        {"index.html", false},
        {"//index.html", false},
        {"/index%2ehtml", false},
        {"/missing.html", false},
        {"/index.html\\x", false},
    };
    for (const auto& [path, served] : cases) {
        EXPECT_EQ(PageBridge::ResolvePageFile(site.string(), path).has_value(), served) << path;
    }
    // The result is the canonical path, with links and dots already resolved, so the file that was
    // checked is the file that gets opened.
    EXPECT_EQ(PageBridge::ResolvePageFile(site.string(), "/images/logo.svg"),
              fs::canonical(site / "images" / "logo.svg").string());
    fs::remove_all(base);
}

TEST(PageBridge, TheWindowShowsOnlyThePageOwnAddresses) {
    const std::pair<std::string, bool> cases[] = {
        {"tovi://installer/index.html", true},
        {"tovi://installer/index.html?x#y", true},
        {"about:blank", true},
        {"tovi://installer", false},
        {"tovi://installer.example.com/index.html", false},
        {"tovi://installer@evil.example/index.html", false},
        {"https://tovi.example/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
    };
    for (const auto& [address, allowed] : cases) {
        EXPECT_EQ(PageBridge::IsPageAddress(address), allowed) << address;
    }
    EXPECT_EQ(PageBridge::PageAddress("index.html"), "tovi://installer/index.html");
    EXPECT_EQ(PageBridge::ContentType("/a/installer.js"), "text/javascript; charset=utf-8");
    // An extension without a known type falls back to plain binary data.
    EXPECT_EQ(PageBridge::ContentType("/a/unknown.bin"), "application/octet-stream");
}

}  // namespace
}  // namespace Kestrin::ClientInstaller
