#include "foundation/command_line.h"

#include <gtest/gtest.h>

using Kestrin::Utilities::CommandLine::CommandArguments;
using Kestrin::Utilities::CommandLine::ParseCommandArgs;

namespace {

CommandArguments Parse(std::vector<const char*> argv, const std::string& prefix = "-") {
    return ParseCommandArgs(static_cast<int>(argv.size()), argv.data(), prefix);
}

TEST(CommandLineTest, Cases) {
    struct Case {
        std::vector<const char*> argv;
        CommandArguments expected;
    };
    const std::vector<Case> cases = {
        {{"Installer", "-url", "x", "-url", "y", "z"},
         {{"", {"Installer", "z"}}, {"-url", {"x", "y"}}}},
        {{"Installer", "-v"}, {{"", {"Installer"}}, {"-v", {}}}},
        // The first empty value makes an empty list; later ones are kept.
        {{"Installer", "-v", "", "-v"}, {{"", {"Installer"}}, {"-v", {""}}}},
        // A switch takes the next argument even when it looks like a switch.
        {{"Installer", "-a", "-b"}, {{"", {"Installer"}}, {"-a", {"-b"}}}},
        {{"Installer", "-"}, {{"", {"Installer"}}, {"-", {}}}},
        {{}, {}},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(Parse(item.argv), item.expected) << (item.argv.empty() ? "" : item.argv.back());
    }
    EXPECT_EQ(Parse({"p", "-x", "--long", "v"}, "--"),
              (CommandArguments{{"", {"p", "-x"}}, {"--long", {"v"}}}));
}

}  // namespace
