/*
 * Runs the signing tool's command line in process, handing an argument list to RunCodeSignTool and
 * comparing the exit status and captured text. The first test keeps signing one copied program
 * under different identities and kinds; the second seals two folders, changes them and seals
 * again. Steps within a test build on the state left by earlier ones, so their order matters.
 * Across both, status 0 means done, 1 means a well-formed request that failed or was refused, and
 * 2 means arguments the tool cannot act on.
 */
#include "codesign_tool.h"

#include <sstream>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "foundation/code_signature.h"
#include "test_support/files.h"

namespace fs = boost::filesystem;

namespace {

// The two streams stay apart because the tests expect results on one and reasons for failure on
// the other.
struct ToolRun {
    int status;
    std::string out;
    std::string error;
};

// The vector is taken by value, so adding argv[0] changes only this copy: {"verify"} reaches the
// tool as argc 2. Only pointers are held, which is enough for temporaries such as (path +
// ".missing").c_str(), since they live until the calling expression ends.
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

    // An unsigned file is not an error for "team", which prints an empty line, but it is one for
    // "verify".
    EXPECT_EQ(Tool({"team", path.c_str()}).out, "\n");
    EXPECT_EQ(Tool({"verify", path.c_str()}).status, 1);

    // A certificate of another team, when the build's team is asked for, leaves the file alone.
    const ToolRun refused =
        Tool({"sign", "--cert", TEST_rogue_CERT, "--key", TEST_other_KEY, path.c_str()});
    EXPECT_EQ(refused.status, 1);
    // Status 1 covers many failures, so the text is checked too, to pin down which refusal this
    // was.
    EXPECT_NE(refused.error.find("does not belong"), std::string::npos) << refused.error;
    const ToolRun wrong_team = Tool({"sign", "--cert", TEST_other_CERT, "--key", TEST_other_KEY,
                                     "--team", team.c_str(), path.c_str()});
    EXPECT_EQ(wrong_team.status, 1);
    // Still the empty line from before the two refusals, so neither of them left a signature
    // behind.
    EXPECT_EQ(Tool({"team", path.c_str()}).out, "\n");

    EXPECT_EQ(Tool({"sign", "--cert", TEST_team_CERT, "--key", TEST_team_KEY, "--team",
                    team.c_str(), path.c_str()})
                  .status,
              0);
    EXPECT_EQ(Tool({"team", path.c_str()}).out, team + "\n");
    EXPECT_EQ(Tool({"verify", path.c_str()}).out, team + "\n");
    // Signing rewrites the file, and a program that lost its executable bit on the way could no
    // longer be started.
    EXPECT_TRUE(fs::status(file).permissions() & fs::owner_exe);

    // Signed again as the release file: not a program any more.
    ASSERT_EQ(Tool({"sign", "--kind", "release", "--cert", TEST_team_CERT, "--key", TEST_team_KEY,
                    path.c_str()})
                  .status,
              0);
    // Without --kind the tool asks for a program signature. The release signature has replaced
    // that one, so "verify" fails here and "team" prints an empty line below, while both name the
    // team once the kind is given.
    EXPECT_EQ(Tool({"verify", path.c_str()}).error, path + ": not validly signed as program\n");
    EXPECT_EQ(Tool({"verify", "--kind", "release", path.c_str()}).out, team + "\n");
    EXPECT_EQ(Tool({"team", path.c_str()}).out, "\n");
    EXPECT_EQ(Tool({"team", "--kind", "release", path.c_str()}).out, team + "\n");
    // Seals are made by "seal" only; half a local authority is no authority.
    EXPECT_EQ(Tool({"sign", "--kind", "seal", "--cert", TEST_team_CERT, "--key", TEST_team_KEY,
                    path.c_str()})
                  .status,
              2);
    EXPECT_EQ(Tool({"sign", "--cert", TEST_team_CERT, "--key", TEST_team_KEY, "--tsa-cert",
                    TEST_TSA_CERT, path.c_str()})
                  .status,
              2);
    // An unknown kind is a mistake in the arguments, hence 2, where a known kind that doesn't
    // match the file gives 1.
    EXPECT_EQ(Tool({"verify", "--kind", "anything", path.c_str()}).status, 2);

    EXPECT_EQ(Tool({"verify"}).status, 2);
    EXPECT_EQ(Tool({"sign", path.c_str()}).status, 2);
    // The arguments are complete and only the file is absent, so this is 1, unlike the two calls
    // above it.
    EXPECT_EQ(Tool({"team", (path + ".missing").c_str()}).status, 1);
}

// A vendor seals an item, anyone verifies it; every change after sealing shows, and so does a
// seal made by another team.
TEST(CodeSignToolTest, SealAndVerifySeal) {
    const Kestrin::Testing::TempDir temp("codesign-seal");
    const std::string team(Kestrin::Utilities::File::kExpectedTeamId);
    // The two items cover both places a seal can go: inside a bundle, at Contents/Seal, and beside
    // a plain folder, as its name plus ".seal".
    const fs::path kext = temp.Path("IOKitVKAv.kext");
    const fs::path engine = temp.Path("vkd");
    fs::create_directories(kext / "Contents/MacOS");
    fs::create_directories(engine / "defs");
    Kestrin::Testing::WriteFile((kext / "Contents/Info.plist").string(), "plist");
    Kestrin::Testing::WriteFile((kext / "Contents/MacOS/IOKitVKAv").string(), "binary");
    // Set before sealing, because the seal records whether a file is executable; the test takes
    // the bit away later to see that noticed.
    fs::permissions(kext / "Contents/MacOS/IOKitVKAv", fs::perms(0755));
    Kestrin::Testing::WriteFile((engine / "defs/base.vdb").string(), "definitions");
    const std::string kext_path = kext.string();
    const std::string engine_path = engine.string();

    // A seal names the release it belongs to.
    EXPECT_EQ(Tool({"seal", "--cert", TEST_team_CERT, "--key", TEST_team_KEY, kext_path.c_str()})
                  .status,
              2);
    // A release is given this time but "1.x" is not an acceptable one, so the status is 1 and not
    // the 2 of a missing option.
    EXPECT_EQ(Tool({"seal", "--cert", TEST_team_CERT, "--key", TEST_team_KEY, "--release", "1.x",
                    kext_path.c_str()})
                  .status,
              1);
    const ToolRun sealed =
        Tool({"seal", "--cert", TEST_team_CERT, "--key", TEST_team_KEY, "--team", team.c_str(),
              "--release", "1.2.3", "--release-id", "r-7", kext_path.c_str(), engine_path.c_str()});
    ASSERT_EQ(sealed.status, 0) << sealed.error;
    EXPECT_EQ(sealed.out, kext_path + "/Contents/Seal\n" + engine_path + ".seal\n");
    // The four header lines take 12 + 18 + 12 + 9 = 51 bytes. Changing the release, its id or the
    // folder's name changes that count too.
    EXPECT_EQ(Kestrin::Testing::ReadFile(engine_path + ".seal").substr(0, 51),
              "tovi-seal 2\nrelease 1.2.3 r-7\nkind folder\nitem vkd\n");
    const std::string seal = kext_path + "/Contents/Seal";
    EXPECT_EQ(Tool({"verify", "--kind", "seal", seal.c_str()}).out, team + "\n");
    EXPECT_EQ(Tool({"verify", seal.c_str()}).status, 1) << "a seal is not a program";
    const ToolRun verified = Tool({"verify-seal", kext_path.c_str(), engine_path.c_str()});
    EXPECT_EQ(verified.status, 0) << verified.error;
    EXPECT_EQ(verified.out, kext_path + ": sealed\n" + engine_path + ": sealed\n");

    // One file is added and another loses its executable bit; no sealed file's contents change, so
    // contents alone would not show either difference.
    Kestrin::Testing::WriteFile((engine / "defs/extra.vdb").string(), "more");
    fs::permissions(kext / "Contents/MacOS/IOKitVKAv", fs::perms(0644));
    const ToolRun changed = Tool({"verify-seal", kext_path.c_str(), engine_path.c_str()});
    EXPECT_EQ(changed.status, 1);
    // Both items are reported, so a failure in the first must not keep the second from being
    // examined.
    EXPECT_EQ(changed.error, kext_path +
                                 ": Contents/MacOS/IOKitVKAv is not executable, sealed as "
                                 "executable\n" +
                                 engine_path + ": defs/extra.vdb is not sealed\n");

    // The seal's text signed by the team as a program is no seal.
    ASSERT_EQ(Tool({"sign", "--cert", TEST_team_CERT, "--key", TEST_team_KEY,
                    (engine_path + ".seal").c_str()})
                  .status,
              0);
    // The unsealed defs/extra.vdb is still in the folder, yet only the signature is reported: a
    // seal that isn't the team's is not used to judge the contents.
    EXPECT_EQ(Tool({"verify-seal", engine_path.c_str()}).error,
              engine_path + ": the seal is not signed by the team\n");

    // Sealed again by another team: valid, but not the team's.
    ASSERT_EQ(Tool({"seal", "--cert", TEST_other_CERT, "--key", TEST_other_KEY, "--release",
                    "1.2.3", engine_path.c_str()})
                  .status,
              0);
    EXPECT_EQ(Tool({"verify-seal", engine_path.c_str()}).error,
              engine_path + ": the seal is not signed by the team\n");
    // Sealing again took in defs/extra.vdb, so the folder matches its seal and the team asked for
    // is all that decides between this success and the failure above.
    EXPECT_EQ(Tool({"verify-seal", "--team", TEST_OTHER_TEAM_ID, engine_path.c_str()}).status, 0);

    // What cannot be sealed.
    fs::create_symlink("/etc/passwd", engine / "link");
    // One link anywhere in the folder is enough to refuse the whole item, and the message has to
    // name it.
    const ToolRun linked = Tool({"seal", "--cert", TEST_team_CERT, "--key", TEST_team_KEY,
                                 "--release", "1.2.3", engine_path.c_str()});
    EXPECT_EQ(linked.status, 1);
    EXPECT_NE(linked.error.find("link is a symbolic link"), std::string::npos) << linked.error;
    EXPECT_EQ(Tool({"seal", "--cert", TEST_team_CERT, "--key", TEST_team_KEY, "--release", "1",
                    (kext_path + "/Contents/Info.plist").c_str()})
                  .status,
              1);
    EXPECT_EQ(Tool({"verify-seal", temp.Path("missing").c_str()}).status, 1);
}

}  // namespace
