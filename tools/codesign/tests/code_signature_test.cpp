/*
 * Signs copies of a real executable with several identities and checks which team is reported for
 * files, bundles, open descriptors and processes connected over a Unix socket. Executable makes
 * the signed copies, and Teams asks about each path twice, without and with the demand for trust.
 * PeerTest builds on the same fixture: it listens on a socket, starts the copies as clients and
 * asks about the running program. Tests that need damaged files change the bytes of a correctly
 * signed copy, so that the damage is the one difference.
 */
#include "foundation/code_signature.h"

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/filesystem.hpp>

#include "codesign/signer.h"
#include "foundation/filesystem.h"
#include "foundation/process.h"
#include "foundation/signature_trailer.h"
#include "test_support/files.h"

namespace fs = boost::filesystem;
using namespace Kestrin::Utilities;
using Kestrin::CodeSign::SignFile;
using Team = std::optional<std::string>;

namespace {

struct Identity {
    const char* certificate;
    const char* key;
};
const Identity kTeam{TEST_team_CERT, TEST_team_KEY};
const Identity kOther{TEST_other_CERT, TEST_other_KEY};
const Identity kPlatform{TEST_platform_CERT, TEST_platform_KEY};
const Identity kRogue{TEST_rogue_CERT, TEST_rogue_KEY};
const Identity kAnchor{TEST_ANCHOR_CERT, TEST_ANCHOR_KEY};
const std::string kTeamId(File::kExpectedTeamId);

std::string ReadBytes(const std::string& path) {
    return Kestrin::Testing::ReadFile(path);
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and the
// next check sees all the bytes. An existing file is rewritten in place, not replaced by a new
// one.
void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class CodeSignatureTest : public ::testing::Test {
  protected:
    // A copy of a real executable, signed by `identity` unless it is null.
    std::string Executable(const std::string& name, const Identity* identity = nullptr) const {
        const std::string path = (dir_ / name).string();
        // The copy keeps the executable's permissions and SignFile keeps them in turn, which lets
        // PeerTest run the result.
        fs::copy_file(TEST_PEER, path, fs::copy_option::overwrite_if_exists);
        if (identity) {
            SignFile(path, identity->certificate, identity->key);
        }
        return path;
    }

    // The first half is the team that the signature names, the second the team when trust is
    // required. An empty string means that the file could be read but names no team; no value
    // means no acceptable answer. An unsigned file gives an empty string and no value, a missing
    // file no value twice.
    static std::pair<Team, Team> Teams(const std::string& path) {
        return {File::GetSignatureTeamId(path, false, File::SignatureKind::kProgram),
                File::GetSignatureTeamId(path, true, File::SignatureKind::kProgram)};
    }

    // Declared before `dir_`, which is initialised from it.
    Kestrin::Testing::TempDir temp_{"codesign-test"};
    fs::path dir_{temp_.Path()};
};

TEST_F(CodeSignatureTest, TeamBySigner) {
    EXPECT_EQ(Teams(Executable("unsigned")), std::make_pair(Team(""), Team()));
    EXPECT_EQ(Teams(Executable("team", &kTeam)), std::make_pair(Team(kTeamId), Team(kTeamId)));
    // Names the team, but no anchor vouches for it.
    EXPECT_EQ(Teams(Executable("rogue", &kRogue)), std::make_pair(Team(kTeamId), Team()));
    // A certificate not made for signing code, even from a trusted anchor.
    EXPECT_EQ(Teams(Executable("anchor", &kAnchor)), std::make_pair(Team(""), Team()));
    // GTEST_SKIP leaves the test at once, so the checks above run in every build and the ones
    // below only with the development identity.
    if (!File::kDevelopmentSigningIdentity) {
        GTEST_SKIP() << "the other identities chain to the development anchors only";
    }
    EXPECT_EQ(Teams(Executable("other", &kOther)),
              std::make_pair(Team(TEST_OTHER_TEAM_ID), Team(TEST_OTHER_TEAM_ID)));
    // This certificate names no team of its own, so the plain question gives an empty string; with
    // trust required, a fixed team id stands for it.
    EXPECT_EQ(Teams(Executable("platform", &kPlatform)),
              std::make_pair(Team(""), Team(File::kAppleTeamId)));
}

TEST_F(CodeSignatureTest, BuildSignsWithTheTeam) {
    // This program arrives already signed, so the check covers a signature that Executable did not
    // make.
    EXPECT_EQ(Teams(TEST_SIGNED_PEER), std::make_pair(Team(kTeamId), Team(kTeamId)));
}

TEST_F(CodeSignatureTest, MissingPathsAndBundles) {
    EXPECT_EQ(Teams((dir_ / "missing").string()), std::make_pair(Team(), Team()));
    EXPECT_EQ(Teams(dir_.string()), std::make_pair(Team(), Team()));

    const fs::path bundle = dir_ / "Tovi.app";
    fs::create_directories(bundle / "Contents/MacOS");
    WriteBytes((bundle / "Contents/Info.plist").string(),
               "<plist><dict><key>CFBundleExecutable</key><string>Tovi</string></dict></plist>");
    // The bundle names an executable that does not exist yet, which counts as a missing file and
    // not as an unsigned one.
    EXPECT_EQ(Teams(bundle.string()), std::make_pair(Team(), Team()));
    // Moving the signed program to the place that Info.plist names is enough: the bundle's team is
    // that of its main executable.
    fs::rename(Executable("Tovi", &kTeam), bundle / "Contents/MacOS/Tovi");
    EXPECT_EQ(Teams(bundle.string()), std::make_pair(Team(kTeamId), Team(kTeamId)));
}

TEST_F(CodeSignatureTest, ResigningReplacesTheTrailer) {
    const std::string original = ReadBytes(Executable("plain"));
    const std::string path = Executable("resigned", &kRogue);
    // The first signer is not trusted and the second is, so a trusted answer below can only come
    // from the new signature.
    SignFile(path, kTeam.certificate, kTeam.key);
    EXPECT_EQ(Teams(path), std::make_pair(Team(kTeamId), Team(kTeamId)));

    const std::string signed_bytes = ReadBytes(path);
    const auto trailer =
        File::ParseSignatureFooter(signed_bytes.size(),
                                   reinterpret_cast<const unsigned char*>(signed_bytes.data()) +
                                       signed_bytes.size() - File::kSignatureFooterSize,
                                   File::kSignatureFooterSize);
    ASSERT_TRUE(trailer);
    // Had the first trailer been kept as content, content_size would be larger and these bytes
    // would differ from the unsigned copy.
    EXPECT_EQ(signed_bytes.substr(0, trailer->content_size), original);
}

TEST_F(CodeSignatureTest, TamperedBytes) {
    const std::string path = Executable("team", &kTeam);
    const std::string good = ReadBytes(path);
    const size_t footer = File::kSignatureFooterSize;

    std::string content_changed = good;
    // XOR with 1 changes the byte whatever its value. The certificate in the trailer is intact, so
    // the team is still named, but the digest no longer matches and trust is lost.
    content_changed[100] ^= 0x01;
    WriteBytes(path, content_changed);
    EXPECT_EQ(Teams(path), std::make_pair(Team(kTeamId), Team()));

    // The signature's last bytes hold its signature value.
    std::string signature_changed = good;
    // The last signature byte lies at size - footer - 1, so this is the one before it. Executable
    // asks for no timestamp, so no unsigned attributes follow the signature value.
    signature_changed[good.size() - footer - 2] ^= 0x01;
    WriteBytes(path, signature_changed);
    EXPECT_EQ(Teams(path).second, Team());
}

TEST_F(CodeSignatureTest, MalformedTrailersAreUnsigned) {
    const std::string good = ReadBytes(Executable("team", &kTeam));
    const size_t footer = File::kSignatureFooterSize;
    const std::string magic(File::kSignatureMagic);
    // Overwrites the length that opens the footer, four bytes with the lowest first: 0x1234 is
    // stored as 34 12 00 00. The rest of the file stays valid.
    const auto with_length = [&](uint32_t length) {
        std::string bytes = good;
        for (int i = 0; i < 4; ++i) {
            bytes[bytes.size() - footer + i] = static_cast<char>(length >> (8 * i));
        }
        return bytes;
    };
    // Reads the two low bytes of the length, so 34 12 gives 0x1234, or 4,660. This holds for
    // signatures below 65,536 bytes.
    const uint32_t signature_size = static_cast<unsigned char>(good[good.size() - footer]) |
                                    static_cast<unsigned char>(good[good.size() - footer + 1]) << 8;
    const std::string content = good.substr(0, good.size() - footer - signature_size);

    // Each case must read as unsigned, not as an unreadable file. A length of size - footer + 1
    // would put the start of the signature one byte before the file. Cutting 40 signature bytes
    // under an unchanged footer makes the claimed signature begin 40 bytes inside the content, and
    // an added byte shifts it by one the other way.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"shorter than a footer", magic.substr(0, 5)},
        {"footer only", with_length(1).substr(good.size() - footer)},
        {"last byte cut", good.substr(0, good.size() - 1)},
        {"signature cut short", content + good.substr(content.size(), signature_size - 40) +
                                    good.substr(good.size() - footer)},
        {"length zero", with_length(0)},
        {"length past the start", with_length(static_cast<uint32_t>(good.size() - footer + 1))},
        {"length over the limit", with_length(File::kMaxSignatureSize + 1)},
        {"length all ones", with_length(0xFFFFFFFFu)},
        {"length one short", with_length(signature_size - 1)},
        {"length one long", with_length(signature_size + 1)},
        {"garbage signature",
         content + std::string(signature_size, '\x30') + good.substr(good.size() - footer)},
        {"trailing byte after the signature", content +
                                                  good.substr(content.size(), signature_size) +
                                                  "x" + good.substr(good.size() - footer)},
    };
    const std::string path = (dir_ / "case").string();
    for (const auto& [name, bytes] : cases) {
        WriteBytes(path, bytes);
        EXPECT_EQ(Teams(path), std::make_pair(Team(""), Team())) << name;
    }
}

// What the helper asks of a file it holds open: signed by this team, or not.
TEST_F(CodeSignatureTest, SignedByTeamOnAnOpenFile) {
    // Opens the file anew for each question. A path that cannot be opened counts as not signed by
    // the team.
    const auto team = [](const std::string& path, std::string_view wanted) {
        const auto descriptor = File::GetSharedFileDescriptor(path, O_RDONLY);
        return descriptor &&
               File::IsSignedByTeam(*descriptor, wanted, File::SignatureKind::kProgram);
    };
    const std::string signed_path = Executable("team", &kTeam);
    EXPECT_TRUE(team(signed_path, kTeamId));
    // The file has not changed since the line before, so asking twice must not alter the answer.
    EXPECT_TRUE(team(signed_path, kTeamId)) << "asked again";
    EXPECT_FALSE(team(signed_path, "")) << "no team is no answer";
    EXPECT_FALSE(team(Executable("unsigned"), kTeamId));
    EXPECT_FALSE(team(Executable("rogue", &kRogue), kTeamId));
    if (File::kDevelopmentSigningIdentity) {
        EXPECT_FALSE(team(Executable("other", &kOther), kTeamId));
        EXPECT_TRUE(team(Executable("other-asked", &kOther), TEST_OTHER_TEAM_ID));
    }

    // A changed file is judged again, however recently it was judged.
    std::string bytes = ReadBytes(signed_path);
    bytes[100] ^= 0x01;
    // The file is rewritten in place with the same length, so neither its size nor its identity on
    // disk gives the change away.
    WriteBytes(signed_path, bytes);
    EXPECT_FALSE(team(signed_path, kTeamId));

    // Over the size limit: refused without reading what comes before the signature.
    const std::string padded = Executable("padded", &kTeam);
    const std::string trailer_bytes = ReadBytes(padded);
    WriteBytes(padded, "");
    // Growing the emptied file adds zeros that normally take no disk space. The whole signed copy
    // is then appended, so the file ends in a well-formed trailer but exceeds the limit by the
    // length of that copy.
    fs::resize_file(padded, File::kMaxSignedFileSize);
    std::ofstream(padded, std::ios::binary | std::ios::app) << trailer_bytes;
    EXPECT_FALSE(team(padded, kTeamId));
}

// A real client process connected over a Unix socket.
class PeerTest : public CodeSignatureTest {
  protected:
    void SetUp() override {
        CodeSignatureTest::SetUp();
        // The name is a single letter because a Unix socket path may hold only about a hundred
        // bytes, and the temporary directory uses up part of them.
        socket_path_ = (dir_ / "s").string();
        acceptor_.emplace(io_, boost::asio::local::stream_protocol::endpoint(socket_path_));
        // Makes accept return at once when nobody is waiting, so Connect can give up after a while
        // instead of blocking for good.
        acceptor_->non_blocking(true);
    }

    boost::asio::local::stream_protocol::socket Connect(const std::string& program,
                                                        std::vector<std::string> extra = {}) {
        // The socket's path goes first, so an extra argument of `exit` gives the program the path
        // and then `exit`.
        extra.insert(extra.begin(), socket_path_);
        Process::CreateProcess(program, "", extra);
        boost::asio::local::stream_protocol::socket socket(io_);
        boost::system::error_code error;
        // Tries 500 times, 10 milliseconds apart, which gives the program about five seconds to
        // connect. If it does not, the test is marked as failed and the caller gets an unconnected
        // socket.
        for (int round = 0; round < 500; ++round) {
            acceptor_->accept(socket, error);
            if (!error) {
                return socket;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "no connection from " << program;
        return socket;
    }

    // Declared before the acceptor that uses it, so it is destroyed after it.
    boost::asio::io_context io_;
    std::optional<boost::asio::local::stream_protocol::acceptor> acceptor_;
    std::string socket_path_;
};

TEST_F(PeerTest, SignedAndUnsignedPeers) {
    auto signed_peer = Connect(Executable("signed", &kTeam));
    EXPECT_EQ(File::GetPeerSignatureTeamId(signed_peer), kTeamId);
    auto unsigned_peer = Connect(Executable("unsigned"));
    // A peer is judged as with trust required: an unsigned one has no value here, not the empty
    // string that the plain question gives for a file.
    EXPECT_EQ(File::GetPeerSignatureTeamId(unsigned_peer), Team());
    auto rogue_peer = Connect(Executable("rogue", &kRogue));
    EXPECT_EQ(File::GetPeerSignatureTeamId(rogue_peer), Team());
}

TEST_F(PeerTest, JudgedByTheImageItRunsNotTheFileNowAtItsPath) {
    // An unsigned program whose file is then swapped for a signed one stays unsigned.
    const std::string swapped = Executable("swapped");
    auto unsigned_peer = Connect(swapped);
    // A rename points the path at another file while the running process keeps the old one.
    // Connect has already returned, so the unsigned program was running before the swap.
    fs::rename(Executable("signed-copy", &kTeam), swapped);
    // Confirms that the path now leads to a trusted file, so the next answer cannot have been
    // taken from the path.
    EXPECT_EQ(File::GetSignatureTeamId(swapped, true, File::SignatureKind::kProgram), kTeamId);
    EXPECT_EQ(File::GetPeerSignatureTeamId(unsigned_peer), Team());

    // A signed program keeps its team when its file is replaced or deleted after the start.
    const std::string replaced = Executable("replaced", &kTeam);
    auto replaced_peer = Connect(replaced);
    fs::rename(Executable("unsigned-copy"), replaced);
    EXPECT_EQ(File::GetPeerSignatureTeamId(replaced_peer), kTeamId);

    const std::string deleted = Executable("deleted", &kTeam);
    auto deleted_peer = Connect(deleted);
    fs::remove(deleted);
    EXPECT_EQ(File::GetPeerSignatureTeamId(deleted_peer), kTeamId);
}

TEST_F(PeerTest, PeerThatHasExitedHasNoTeam) {
    auto socket = Connect(Executable("signed", &kTeam), {"exit"});
    // The read below has to wait until the program closes its end; end of file is the sign that it
    // has.
    socket.non_blocking(false);
    char byte;
    boost::system::error_code error;
    boost::asio::read(socket, boost::asio::buffer(&byte, 1), error);
    ASSERT_EQ(error, boost::asio::error::eof);
    // The process closed its end on the way out; give it a moment to be gone entirely.
    std::optional<std::string> team = kTeamId;
    // `team` starts with a value so that the loop asks at least once. It allows about two seconds,
    // since a process closes its sockets before it has fully gone.
    for (int round = 0; round < 200 && team; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        team = File::GetPeerSignatureTeamId(socket);
    }
    EXPECT_EQ(team, Team());
}

TEST_F(PeerTest, CredentialFailureIsTheSocketError) {
    // The socket was never opened, so asking for its peer's credentials fails. That must come out
    // as an exception, distinct from the missing value that stands for an untrusted peer.
    boost::asio::local::stream_protocol::socket closed(io_);
    try {
        File::GetPeerSignatureTeamId(closed);
        ADD_FAILURE() << "no error";
    } catch (const boost::system::system_error& error) {
        // Searching backwards from position 0 can match only at the start, so this tests that the
        // message begins with `get_option`.
        EXPECT_EQ(std::string(error.what()).rfind("get_option", 0), 0u) << error.what();
    }
}

}  // namespace
