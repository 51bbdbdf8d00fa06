// Reading and writing frames over real sockets. Runs in the throwaway root: undecodable
// frames are logged to the shared log, which this test reads back.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "messaging_test_support.h"
#include "test_support/files.h"

namespace Kestrin::Communication::Testing {
namespace {

using std::chrono::milliseconds;

// The message must be one with a path; for another class the cast gives null.
std::string PathOf(const std::shared_ptr<SocketMessage>& message) {
    return std::dynamic_pointer_cast<PathMessage>(message)->path_;
}

std::string ReadLog() {
    return Kestrin::Testing::ReadFile("/tmp/tovi_i.log");
}

class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_shared<RequestServer>();
        server_->Initialize(path_);
    }
    void TearDown() override { server_->Shutdown(); }

    // The order of these members matters: path_ is computed from dir_, so dir_ has to be
    // constructed first.
    TempDir dir_;
    std::string path_ = dir_.Path("socket");
    std::shared_ptr<RequestServer> server_;
};

TEST_F(SessionTest, FramesArrivingWholeTogetherOrInPiecesAreEachDeliveredOnce) {
    RawPeer peer(path_);
    // Two frames in one write.
    peer.Write(FilesFrame("/one") + FilesFrame("/two"));
    // One frame split over many writes.
    const std::string split = FilesFrame("/three");
    // One byte per write, with a pause, makes it likely that the server sees the frame in many
    // small reads, including ones that end inside the envelope or the end marker.
    for (char byte : split) {
        peer.Write(std::string(1, byte));
        std::this_thread::sleep_for(milliseconds(1));
    }
    // A terminator whose NULs come only with the next frame.
    const std::string four = FilesFrame("/four");
    // Holds back the last two bytes, the NULs of the end marker. The pause lets the server handle
    // the rest on its own, and the NULs then arrive directly in front of the next frame, where
    // they must not spoil its decoding.
    peer.Write(four.substr(0, four.size() - 2));
    std::this_thread::sleep_for(milliseconds(100));
    peer.Write(std::string(2, '\0') + FilesFrame("/five"));

    // Five frames were sent but six are asked for, so the call runs its full 3 seconds and a frame
    // delivered twice would show up in the count.
    const auto received = Receive(*server_, 6, std::chrono::seconds(3));
    ASSERT_EQ(received.size(), 5u);
    EXPECT_EQ(PathOf(received[0]), "/one");
    EXPECT_EQ(PathOf(received[1]), "/two");
    EXPECT_EQ(PathOf(received[2]), "/three");
    EXPECT_EQ(PathOf(received[3]), "/four");
    EXPECT_EQ(PathOf(received[4]), "/five");
}

TEST_F(SessionTest, UndecodableFramesAreDroppedAndTheConnectionStaysUsable) {
    RawPeer peer(path_);
    std::ostringstream garbage;
    // The wrapper writes only the envelope, so the end marker is appended by hand when the frames
    // are joined below.
    SocketMessageWrapper(31, "not an archive").Serialize(garbage);
    std::ostringstream inner_delimiter;
    // The path is the delimiter's own text, 15 characters as its length says, so the archive is
    // well formed and the trouble comes from where the frame is cut.
    SocketMessageWrapper(31, "22 serialization::archive 18 0 0 0 0 31 0 15 kestrinmsgdelim\n")
        .Serialize(inner_delimiter);
    peer.Write(Frame<RootUninstallHelperResponseMessage>() +  // no translation here
               garbage.str() + kEndMagicStr +                 // payload is no archive
               inner_delimiter.str() + kEndMagicStr +         // cut at the inner delimiter
               FilesFrame("/after"));

    // Asks for two so that a bad frame wrongly delivered beside the good one would be counted.
    const auto received = Receive(*server_, 2, std::chrono::seconds(2));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(PathOf(received[0]), "/after");
    EXPECT_NE(ReadLog().find("]: Socket message parse failure: "), std::string::npos);
}

TEST_F(SessionTest, OversizedFrameDisconnectsOnlyThatPeer) {
    RawPeer flooder(path_);
    RawPeer honest(path_);
    // The write runs in its own thread because it can block once the socket's buffers are full,
    // while this thread waits for the close. The bytes hold no delimiter, so the server can
    // complete no frame from them. The exception is caught inside the thread, since one that
    // escaped would end the whole process.
    std::thread flood([&] {
        try {
            flooder.Write(std::string(kMaxReceiveBufferSize + 4096, 'x'));
        } catch (const std::exception&) {
            // The server may close before every byte is taken.
        }
    });
    EXPECT_TRUE(flooder.ClosedByServer());
    flood.join();
    // This peer was connected before the flood, so its delivery shows that the server kept its
    // other session.
    honest.Write(FilesFrame("/still served"));
    const auto received = Receive(*server_, 1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(PathOf(received[0]), "/still served");
}

TEST(SessionNumberingTest, SessionsAreNumberedFromOneAndClosedOnesAreForgotten) {
    // As in a fresh process (no other server runs now): the first connection is session 1.
    SocketServerSession::kGlobalSessionId = 0;
    TempDir dir;
    const std::string path = dir.Path("numbered");
    auto server = std::make_shared<RequestServer>();
    server->Initialize(path);
    RawPeer first(path);
    // Held by pointer so that this one connection can be closed in the middle of the test.
    auto second = std::make_unique<RawPeer>(path);
    RawPeer third(path);
    for (RawPeer* peer : {&first, second.get(), &third}) {
        peer->Write(Frame<RootUninstallHelperMessage>());
        // The messages come back in order of arrival, whichever connection they used. The pause
        // keeps that order equal to the order of connecting, which the checks on 1, 2 and 3 rely
        // on.
        std::this_thread::sleep_for(milliseconds(50));
    }
    const auto received = Receive(*server, 3);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0]->get_sender_id(), 1u);
    EXPECT_EQ(received[1]->get_sender_id(), 2u);
    EXPECT_EQ(received[2]->get_sender_id(), 3u);

    // Sending to a session that has closed, or never was, does nothing.
    second.reset();
    // Gives the server time to notice the close before a message is sent to session 2.
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_NO_THROW(server->SendMessage(std::make_shared<RootUninstallHelperResponseMessage>(), 2));
    EXPECT_NO_THROW(
        server->SendMessage(std::make_shared<RootUninstallHelperResponseMessage>(), 999999));
    server->Shutdown();
}

TEST_F(SessionTest, ConcurrentSendsOnOneSessionWriteWholeFrames) {
    RawPeer peer(path_);
    // The peer speaks first so that the test can learn its session's number from the sender of the
    // received message.
    peer.Write(Frame<RootUninstallHelperMessage>());
    const auto received = Receive(*server_, 1);
    ASSERT_EQ(received.size(), 1u);
    const auto session_id = received[0]->get_sender_id();

    auto a = std::make_shared<RootInstallFilesMessage>();
    // Large enough that a send is likely to need several partial writes, which is when two senders
    // could mix their bytes.
    a->path_ = std::string(300000, 'a');
    auto b = std::make_shared<RootInstallFilesMessage>();
    b->path_ = std::string(300000, 'b');
    const std::string frame_a = BuildFrame(*a);
    const std::string frame_b = BuildFrame(*b);
    std::thread sender_a([&] { server_->SendMessage(a, session_id); });
    std::thread sender_b([&] { server_->SendMessage(b, session_id); });
    // Reads before the joins, because a send waiting for buffer room can finish only once the peer
    // takes bytes.
    const std::string bytes = peer.ReadExactly(frame_a.size() + frame_b.size());
    sender_a.join();
    sender_b.join();
    // Either sender may come first, but one frame has to end before the other begins. A plain
    // truth check also keeps 600000 characters out of a failure report.
    EXPECT_TRUE(bytes == frame_a + frame_b || bytes == frame_b + frame_a);
}

TEST(ServerStartTest, StaleSocketFileIsReplaced) {
    TempDir dir;
    const std::string path = dir.Path("socket");
    // An ordinary file, not a socket, stands at the path, and Initialize has to clear it before it
    // can bind there.
    std::ofstream(path) << "stale";
    auto first = std::make_shared<RequestServer>();
    ASSERT_NO_THROW(first->Initialize(path));
    // A second instance takes the path over from a running one.
    auto second = std::make_shared<RequestServer>();
    ASSERT_NO_THROW(second->Initialize(path));
    RawPeer peer(path);
    peer.Write(FilesFrame("/to the second"));
    EXPECT_EQ(Receive(*second, 1).size(), 1u);
    // The mask drops bits beyond the ordinary permissions. 0606 lets the owner and others read and
    // write, and gives the group nothing.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0606));
    // The first server is still running, but new connections to the path must no longer reach it.
    EXPECT_TRUE(Receive(*first, 1, milliseconds(200)).empty());
    second->Shutdown();
    first->Shutdown();
}

}  // namespace
}  // namespace Kestrin::Communication::Testing
