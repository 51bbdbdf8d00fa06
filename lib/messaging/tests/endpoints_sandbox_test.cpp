// Client and server endpoints over real sockets, with real peer processes for admission.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "messaging/message_communication_client.h"
#include "messaging/message_handler.h"
#include "messaging_test_support.h"
#include "test_support/wait.h"

extern char** environ;

namespace Kestrin::Communication::Testing {
namespace {

using Kestrin::Testing::WaitUntil;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The Installer's side as it registers itself: only the acknowledgement is accepted.
class ReplyClient : public MessageCommunicationClient {
  public:
    // A fast event worker, so that "ce" handlers run when the event is raised.
    ReplyClient() : MessageCommunicationClient(1, 1, 10, 1000) {}
    // Id 35 is the one translation registered, which RequestsAreNotTranslatedByTheClient relies
    // on.
    void AddMessageTranslations() override {
        AddMessageTranslation(35, MakeMessageFactory<RootUninstallHelperResponseMessage>());
    }
};

// Records when each "ce" was raised.
class ConnectionErrors {
  public:
    // The handler runs on the client's event worker while the test thread reads the times, hence
    // the mutex. It captures this, so the recorder has to outlive the client.
    void Attach(Events::EventServer& server) {
        server.AddEventHandler("ce", [this](const boost::any&) {
            std::lock_guard lock(mutex_);
            times_.push_back(Clock::now());
        });
    }
    std::vector<Clock::time_point> Times() {
        std::lock_guard lock(mutex_);
        return times_;
    }
    // Returns quietly on timeout; callers check the count themselves.
    void WaitFor(std::size_t count, std::chrono::milliseconds timeout) {
        Kestrin::Testing::WaitUntil([&] { return Times().size() >= count; }, timeout);
    }

  private:
    std::mutex mutex_;
    std::vector<Clock::time_point> times_;
};

// Answers every uninstall request on the session that sent it.
class AcknowledgingHandler : public ServerMessageHandler {
  public:
    // Stops here, while acknowledged_ and the override still exist; in the base destructor it
    // would be too late for a message still being processed.
    ~AcknowledgingHandler() override { Stop(); }
    void OnMessageProcessed(std::shared_ptr<IMessage> message) override {
        if (message->get_id() == RootUninstallHelperMessage::kId) {
            ++acknowledged_;
            // The cast is unchecked, so communication_ must be set to a server before Start.
            auto server = std::static_pointer_cast<MessageCommunicationServer>(communication_);
            server->SendMessage(std::make_shared<RootUninstallHelperResponseMessage>(),
                                message->get_sender_id());
        }
    }
    std::atomic<int> acknowledged_{0};
};

// Six errors give five gaps. The third, for example, should be 300 ms and passes from 290 up to
// 1300 ms, which leaves room for timer rounding and a busy machine.
TEST(ClientTest, BacksOffWhileNothingListens) {
    TempDir dir;
    ConnectionErrors errors;  // outlives the client that reports to it
    ReplyClient client;
    errors.Attach(client);
    client.Initialize(dir.Path("nobody"));
    errors.WaitFor(6, std::chrono::seconds(5));
    client.Shutdown();
    const auto times = errors.Times();
    ASSERT_GE(times.size(), 6u);
    EXPECT_FALSE(client.connected_);
    // Pauses of 100, 200, 300, 400, 500 ms between attempts.
    for (std::size_t i = 1; i < 6; ++i) {
        const auto pause = times[i] - times[i - 1];
        EXPECT_GE(pause, milliseconds(100 * i - 10)) << i;
        EXPECT_LT(pause, milliseconds(100 * i + 1000)) << i;
    }
}

TEST(ClientTest, BackOffStopsGrowingAtFiveSeconds) {
    TempDir dir;
    // One failed attempt adds 100 ms: 4900 becomes 5000, and 5000 stays where it is.
    for (const auto [start, after] : {std::pair<uint32_t, uint32_t>{4900, 5000}, {5000, 5000}}) {
        ConnectionErrors errors;
        ReplyClient client;
        errors.Attach(client);
        // Set before Initialize, since the connecting thread starts to use it there.
        client.retry_delay_ms_ = start;
        client.Initialize(dir.Path("nobody"));
        errors.WaitFor(1, std::chrono::seconds(5));
        client.Shutdown();  // cuts the pause short
        EXPECT_EQ(client.retry_delay_ms_, after);
    }
}

// The same client goes through both rounds: the first covers a server that appears late, the
// second a reconnect after the first server is gone.
TEST(ClientTest, ExchangesAndReconnectsAfterTheServerGoes) {
    TempDir dir;
    const std::string path = dir.Path("socket");
    ConnectionErrors errors;  // outlives the client that reports to it
    ReplyClient client;
    errors.Attach(client);
    client.Initialize(path);  // nothing listens yet

    for (int round = 0; round < 2; ++round) {
        auto server = std::make_shared<RequestServer>();
        server->Initialize(path);
        auto handler = std::make_shared<AcknowledgingHandler>();
        handler->communication_ = server;
        handler->Start();

        // Eight seconds outlast the longest back-off of five, so a client in mid-pause still gets
        // its next attempt.
        ASSERT_TRUE(WaitUntil([&] { return client.connected_.load(); }, std::chrono::seconds(8)))
            << round;
        client.session_->SendMessage(std::make_shared<RootUninstallHelperMessage>());
        const auto replies = Receive(client, 1);
        ASSERT_EQ(replies.size(), 1u) << round;
        EXPECT_EQ(replies[0]->get_id(), 35u);
        EXPECT_EQ(handler->acknowledged_, 1);

        // Counted while connected, so the failed attempts made before the server came up are not
        // mistaken for the loss of the connection.
        const auto errors_before = errors.Times().size();
        handler->Stop();
        server->Shutdown();
        server.reset();  // closes the sessions
        // The handler holds the server through communication_ as well, so its reference has to go
        // too before the server can be destroyed.
        handler.reset();
        errors.WaitFor(errors_before + 1, std::chrono::seconds(5));
        EXPECT_GT(errors.Times().size(), errors_before) << round;
        EXPECT_TRUE(WaitUntil([&] { return !client.connected_.load(); }, std::chrono::seconds(2)));
    }
    client.Shutdown();
}

// A bare acceptor takes the server's place, so the test holds the peer's end of the connection and
// can see it close.
TEST(ClientTest, ShutdownClosesTheConnection) {
    TempDir dir;
    const std::string path = dir.Path("socket");
    boost::asio::io_context io;
    boost::asio::local::stream_protocol::acceptor acceptor(
        io, boost::asio::local::stream_protocol::endpoint(path));
    boost::asio::local::stream_protocol::socket accepted(io);
    std::weak_ptr<SocketClient> session;
    {
        ReplyClient client;
        client.Initialize(path);
        acceptor.accept(accepted);
        ASSERT_TRUE(WaitUntil([&] { return client.connected_.load(); }, std::chrono::seconds(5)));
        // Weak, so that it shows whether something else, such as a pending read that owns its
        // session, keeps the session alive after the client is gone.
        session = client.session_;
        client.Shutdown();
        EXPECT_FALSE(client.connected_);
        // The session object is still there after Shutdown, but its connection is not, so sending
        // must throw and not appear to succeed.
        EXPECT_THROW(client.session_->SendMessage(std::make_shared<RootUninstallHelperMessage>()),
                     boost::system::system_error);
    }
    EXPECT_TRUE(session.expired()) << "the session outlives its client";
    char byte = 0;
    boost::system::error_code error;
    // Blocks until data or end of stream arrives; the client sent nothing, so end of stream is the
    // expected result.
    accepted.read_some(boost::asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, boost::asio::error::eof) << "the peer still sees an open connection";
}

TEST(ClientTest, RequestsAreNotTranslatedByTheClient) {
    TempDir dir;
    const std::string path = dir.Path("socket");
    auto server = std::make_shared<RequestServer>();
    server->Initialize(path);
    ReplyClient client;
    client.Initialize(path);
    ASSERT_TRUE(WaitUntil([&] { return client.connected_.load(); }, std::chrono::seconds(5)));
    // The request comes first because the server learns the session id to answer from its sender
    // id.
    client.session_->SendMessage(std::make_shared<RootUninstallHelperMessage>());
    const auto request = Receive(*server, 1);
    ASSERT_EQ(request.size(), 1u);
    // The client has no translation for this one. Sending it ahead of the known reply also shows
    // that an unknown message does not end the session.
    server->SendMessage(std::make_shared<RootInstallFilesMessage>(), request[0]->get_sender_id());
    server->SendMessage(std::make_shared<RootUninstallHelperResponseMessage>(),
                        request[0]->get_sender_id());
    // Asks for two messages so that a wrongly translated first one would be seen; with one
    // expected, the call runs into its 1.5 second limit.
    const auto replies = Receive(client, 2, milliseconds(1500));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]->get_id(), 35u);
    client.Shutdown();
    server->Shutdown();
}

#ifdef TOVI_TEST_TEAM_ID

// Runs a peer program to its end; its exit status.
int RunPeer(const std::string& program, const std::string& socket, const std::string& marker) {
    std::vector<std::string> arguments = {program, socket, marker};
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        // Points into arguments, which must stay unchanged until the spawn; the list has to end
        // with a null pointer.
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The peer program's exit status tells the outcome: 0 when it was served, 3 when it was refused.
TEST(AdmissionTest, OnlyPeersSignedByTheTeamAreServed) {
    TempDir dir;
    const std::string path = dir.Path("socket");
    auto server = std::make_shared<RequestServer>(TOVI_TEST_TEAM_ID);
    server->Initialize(path);
    std::vector<std::shared_ptr<SocketMessage>> received;

    // A served peer gets its reply; refused peers are closed at once and never queued.
    std::thread replier([&] {
        for (int served = 0; served < 2; ++served) {
            const auto request = Receive(*server, 1, std::chrono::seconds(10));
            if (request.empty()) {
                return;
            }
            received.push_back(request[0]);
            server->SendMessage(std::make_shared<RootUninstallHelperResponseMessage>(),
                                request[0]->get_sender_id());
        }
    });
    EXPECT_EQ(RunPeer(TOVI_TEST_PEER_TEAM, path, "/team one"), 0);
    EXPECT_EQ(RunPeer(TOVI_TEST_PEER_OTHER_TEAM, path, "/other team"), 3);
    EXPECT_EQ(RunPeer(TOVI_TEST_PEER_UNSIGNED, path, "/unsigned"), 3);
    EXPECT_EQ(RunPeer(TOVI_TEST_PEER_TEAM, path, "/team two"), 0);
    replier.join();
    server->Shutdown();

    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(std::dynamic_pointer_cast<PathMessage>(received[0])->path_, "/team one");
    EXPECT_EQ(std::dynamic_pointer_cast<PathMessage>(received[1])->path_, "/team two");
    // Refused connections are numbered too.
    EXPECT_EQ(received[1]->get_sender_id(), received[0]->get_sender_id() + 3);
}

// The same unsigned program that a server with a team id refuses with 3 must end with 0 here.
TEST(AdmissionTest, AnEmptyTeamAdmitsEveryPeer) {
    TempDir dir;
    const std::string path = dir.Path("socket");
    auto server = std::make_shared<RequestServer>("");
    server->Initialize(path);
    std::thread replier([&] {
        const auto request = Receive(*server, 1, std::chrono::seconds(10));
        if (!request.empty()) {
            server->SendMessage(std::make_shared<RootUninstallHelperResponseMessage>(),
                                request[0]->get_sender_id());
        }
    });
    EXPECT_EQ(RunPeer(TOVI_TEST_PEER_UNSIGNED, path, "/unsigned"), 0);
    replier.join();
    server->Shutdown();
}

#endif

}  // namespace
}  // namespace Kestrin::Communication::Testing
