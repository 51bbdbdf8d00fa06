#include "codesign_tool.h"

#include <sstream>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "foundation/code_signature.h"
#include "test_support/files.h"

namespace fs = boost::filesystem;

namespace {

struct ToolRun {
    int status;
    std::string out;
    std::string error;
};

ToolRun Tool(std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "tovi-codesign");
    std::ostringstream out;
    std::ostringstream error;
    const int status = Kestrin::CodeSign::RunCodeSignTool(static_cast<int>(arguments.size()),
                                                          arguments.data(), out, error);
    return {status, out.str(), error.str()};
}

TEST(CodeSignToolTest, SignShowAndVerify) {
    const Kestrin::Testing::TempDir temp("codesign-tool");
    const fs::path file = temp.Path("tool");
    fs::copy_file(TEST_PEER, file);
    const std::string path = file.string();
    const std::string team(Kestrin::Utilities::File::kExpectedTeamId);

    EXPECT_EQ(Tool({"team", path.c_str()}).out, "\n");
    EXPECT_EQ(Tool({"verify", path.c_str()}).status, 1);

    // A certificate of another team, when the build's team is asked for, leaves the file alone.
    const ToolRun refused =
        Tool({"sign", "--cert", TEST_rogue_CERT, "--key", TEST_other_KEY, path.c_str()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.error.find("does not belong"), std::string::npos) << refused.error;
    const ToolRun wrong_team = Tool({"sign", "--cert", TEST_other_CERT, "--key", TEST_other_KEY,
                                     "--team", team.c_str(), path.c_str()});
    EXPECT_EQ(wrong_team.status, 1);
    EXPECT_EQ(Tool({"team", path.c_str()}).out, "\n");

    EXPECT_EQ(Tool({"sign", "--cert", TEST_team_CERT, "--key", TEST_team_KEY, "--team",
                    team.c_str(), path.c_str()})
                  .status,
              0);
    EXPECT_EQ(Tool({"team", path.c_str()}).out, team + "\n");
    EXPECT_EQ(Tool({"verify", path.c_str()}).out, team + "\n");
    EXPECT_TRUE(fs::status(file).permissions() & fs::owner_exe);

    EXPECT_EQ(Tool({"verify"}).status, 2);
    EXPECT_EQ(Tool({"sign", path.c_str()}).status, 2);
    EXPECT_EQ(Tool({"team", (path + ".missing").c_str()}).status, 1);
}

}  // namespace
