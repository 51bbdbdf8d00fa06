#include <gtest/gtest.h>

#include "installer_app/page_calls.h"

namespace Kestrin::Messages {
namespace {

using nlohmann::json;

TEST(PageCallsTest, AnswersTheRegisteredCallbackAndNullOtherwise) {
    auto& registry = WebViewJSInterface::GetInstance();
    registry.SetCallback("pagecalls.echo",
                         [](const PageCallArguments& arguments) { return json(arguments); });
    EXPECT_EQ(registry.SendMessageCallback(json::array({"pagecalls.echo", 1, "a", nullptr})),
              json::array({1, "a", nullptr}));
    EXPECT_EQ(registry.SendMessageCallback(json::array({"pagecalls.unknown"})), nullptr);
    EXPECT_EQ(registry.SendMessageCallback(json::array()), nullptr);
    EXPECT_EQ(registry.SendMessageCallback(json::object()), nullptr);

    // A later registration replaces the earlier one; a name that is not text is its JSON text.
    registry.SetCallback("pagecalls.echo", [](const PageCallArguments&) { return json(2); });
    registry.SetCallback("5", [](const PageCallArguments&) { return json("five"); });
    EXPECT_EQ(registry.SendMessageCallback(json::array({"pagecalls.echo"})), 2);
    EXPECT_EQ(registry.SendMessageCallback(json::array({5})), "five");
}

TEST(PageCallsTest, ACallbackMayRegisterCallsWhileItRuns) {
    auto& registry = WebViewJSInterface::GetInstance();
    registry.SetCallback("pagecalls.register", [&registry](const PageCallArguments&) {
        registry.SetCallback("pagecalls.late", [](const PageCallArguments&) { return json(true); });
        return json(true);
    });
    EXPECT_EQ(registry.SendMessageCallback(json::array({"pagecalls.register"})), true);
    EXPECT_EQ(registry.SendMessageCallback(json::array({"pagecalls.late"})), true);
}

}  // namespace
}  // namespace Kestrin::Messages
