// The run's link to the helper over a fake connection, in the sandbox (the helper's socket is at
// the system's path): one way of asking the helper to leave, shared by every thread that does.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "installer_app/helper_link.h"
#include "installer_app_testing/app_test_support.h"
#include "messaging/shared_names.h"

namespace Kestrin::ClientInstaller {
namespace {

using std::chrono::milliseconds;
using Testing::FakeHelperConnection;

constexpr uint64_t kUninstall = Communication::RootUninstallHelperMessage::kId;

// A socket file listening at `path`, as a newly started helper's; removed at the end.
class ListeningSocket {
  public:
    explicit ListeningSocket(const std::string& path) : path_(path) {
        ::unlink(path.c_str());
        descriptor_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(descriptor_, 1), 0);
    }
    ~ListeningSocket() {
        ::close(descriptor_);
        ::unlink(path_.c_str());
    }
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

  private:
    std::string path_;
    int descriptor_ = -1;
};

class HelperLinkTest : public ::testing::Test {
  protected:
    // A helper this run started, connected.
    void SetUp() override {
        link_.UseConnection(helper_, true);
        link_.Start();
    }

    std::shared_ptr<FakeHelperConnection> helper_ = std::make_shared<FakeHelperConnection>();
    HelperLink link_;
};

// The state that waits for the acknowledgement and the run's end ask together: the helper is
// asked once, and its one acknowledgement answers both.
TEST_F(HelperLinkTest, TwoThreadsAskingShareOneRequestAndItsAcknowledgement) {
    std::promise<void> asked;
    helper_->on_uninstall = [&] { asked.set_value(); };
    auto first = std::async(std::launch::async, [&] { return link_.AskToLeave(); });
    asked.get_future().wait();
    auto second = std::async(std::launch::async, [&] { return link_.AskToLeave(); });
    std::this_thread::sleep_for(milliseconds(50));
    helper_->Acknowledge();
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_TRUE(link_.AskToLeave()) << "asked and acknowledged: answered at once";
    EXPECT_EQ(helper_->RequestIds(), std::vector<uint64_t>{kUninstall});
}

// An acknowledgement that nobody asked for (one left from an earlier helper) does not end the
// wait for this helper's.
TEST_F(HelperLinkTest, AnAcknowledgementBeforeTheRequestDoesNotCount) {
    helper_->Acknowledge();
    std::atomic<bool> acknowledged{false};
    helper_->on_uninstall = [&] {
        std::thread([&] {
            std::this_thread::sleep_for(milliseconds(200));
            acknowledged = true;
            helper_->Acknowledge();
        }).detach();
    };
    EXPECT_TRUE(link_.AskToLeave());
    EXPECT_TRUE(acknowledged) << "the wait ended before this request was acknowledged";
}

// A helper this run did not start (one an earlier run left, perhaps already leaving and
// answering nobody) is asked to leave, not waited for; with nothing there, nobody is asked.
// The helper this run then starts is connected to as soon as it listens, and waited for until
// it can be asked.
TEST(HelperLink, AHelperFoundIsAskedWithoutWaitingAndTheOneStartedIsWaitedFor) {
    auto helper = std::make_shared<FakeHelperConnection>(false);
    helper->on_uninstall = [] {};  // never acknowledges
    HelperLink link;
    link.UseConnection(helper);
    link.Start();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(link.AskToLeave());
    EXPECT_TRUE(helper->Requests().empty());

    helper->SetConnected(true);
    const auto previous = link.PrepareForNewHelper();
    EXPECT_EQ(helper->RequestIds(), std::vector<uint64_t>{kUninstall});
    EXPECT_FALSE(link.AskToLeave()) << "asked once";
    EXPECT_LT(std::chrono::steady_clock::now() - started, HelperLink::kLeaveWait / 2);

    helper->SetConnected(false);
    const ListeningSocket socket(Shared::kInstallerToHelperCommandConnectionString);
    link.RegistrationEnded(previous, true);
    EXPECT_EQ(helper->RequestIds(), (std::vector<uint64_t>{kUninstall, 0})) << "reconnected";

    helper->on_uninstall = [&helper] { helper->Acknowledge(); };
    std::thread connects([&] {
        std::this_thread::sleep_for(milliseconds(200));
        helper->SetConnected(true);
    });
    EXPECT_TRUE(link.AskToLeave());
    connects.join();
    EXPECT_EQ(helper->RequestIds(), (std::vector<uint64_t>{kUninstall, 0, kUninstall}));
}

}  // namespace
}  // namespace Kestrin::ClientInstaller
