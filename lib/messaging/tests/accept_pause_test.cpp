// A server that runs out of descriptors pauses accepting instead of spinning on the connection
// it cannot take, and serves again once descriptors are free.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "messaging_test_support.h"

namespace Kestrin::Communication::Testing {
namespace {

class CountingServer : public SocketServer {
  public:
    using SocketServer::SocketServer;
    void HandleAccept(std::shared_ptr<IServerSession> session,
                      const boost::system::error_code& error) override {
        if (error) {
            ++failures_;
        }
        SocketServer::HandleAccept(session, error);
    }
    std::atomic<int> failures_{0};
};

// Connects to `path` from a child process that stays until killed.
pid_t ConnectFromChild(const std::string& path) {
    const pid_t child = fork();
    if (child == 0) {
        // The parent's hoard of descriptors is not the child's to keep.
        close_range(3, ~0u, 0);
        const int descriptor = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        pause();
        _exit(0);
    }
    return child;
}

TEST(AcceptPauseTest, OutOfDescriptorsPausesThenServesAgain) {
    TempDir dir;
    const std::string path = dir.Path("socket");
    auto server = std::make_shared<CountingServer>(path);
    server->AddMessageTranslation(31, MakeMessageFactory<RootInstallFilesMessage>());
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit lowered = original;
    lowered.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // From here a failed check does not return: leaving with the thread running would abort the
    // whole suite.
    std::thread serving([&] { server->Start(); });
    std::vector<int> hoard;
    for (int descriptor; (descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        hoard.push_back(descriptor);
    }
    const pid_t child = ConnectFromChild(path);
    const int fork_error = errno;
    // From the first failed accept, one second of them.
    for (int round = 0; round < 500 && server->failures_ == 0; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int first = server->failures_;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int failures = server->failures_ - first;

    for (const int descriptor : hoard) {
        close(descriptor);
    }
    setrlimit(RLIMIT_NOFILE, &original);
    // kill(-1) would end every process root may signal.
    EXPECT_GT(child, 0) << "fork: " << strerror(fork_error);
    EXPECT_GE(first, 1);
    EXPECT_LE(failures, 20) << "about ten pauses a second, not a spin";

    RawPeer peer(path);
    peer.Write(FilesFrame("/after"));
    std::optional<std::shared_ptr<SocketMessage>> message;
    for (int round = 0; round < 300 && !message; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        message = server->GetMessageQueue()->GetMessage();
    }
    EXPECT_TRUE(message);
    if (message) {
        EXPECT_EQ(std::dynamic_pointer_cast<PathMessage>(*message)->path_, "/after");
    }

    if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    server->Stop();
    serving.join();
}

}  // namespace
}  // namespace Kestrin::Communication::Testing
