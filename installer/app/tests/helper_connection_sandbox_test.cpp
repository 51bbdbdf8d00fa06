// The Installer's link to the helper, against a real server on a socket of its own. In the
// throwaway root: the link logs as it does in a run, to the machine's shared log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "installer_app/helper_connection.h"
#include "installer_app/helper_link.h"
#include "messaging/socket_server.h"
#include "test_support/files.h"
#include "test_support/wait.h"

namespace Kestrin::ClientInstaller {
namespace {

using namespace Communication;
using Kestrin::Testing::TempDir;
using Kestrin::Testing::WaitUntil;
using std::chrono::seconds;

// A helper's socket that keeps every request it receives.
class Listener {
  public:
    explicit Listener(const std::string& path) : server_(std::make_shared<SocketServer>(path)) {
        server_->AddMessageTranslation(RootUninstallHelperMessage::kId,
                                       MakeMessageFactory<RootUninstallHelperMessage>());
        server_->AddMessageTranslation(RootInstallAppAgentMessage::kId,
                                       MakeMessageFactory<RootInstallAppAgentMessage>());
        serving_ = std::thread([this] { server_->Start(); });
    }
    ~Listener() {
        server_->Stop();
        serving_.join();
    }

    // The identifiers of the requests received so far, in order.
    const std::vector<unsigned long>& Received() {
        while (auto message = server_->GetMessageQueue()->GetMessage()) {
            received_.push_back((*message)->get_id());
        }
        return received_;
    }

  private:
    std::shared_ptr<SocketServer> server_;
    std::thread serving_;
    std::vector<unsigned long> received_;
};

bool Has(const std::vector<unsigned long>& ids, unsigned long id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The Installer's link to the helper, over a connection to a socket of its own.
class HelperConnectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        link_.UseConnection(connection_);
        link_.Start();
    }

    std::shared_ptr<RootInstallAppAgentMessage> Marker() {
        auto marker = std::make_shared<RootInstallAppAgentMessage>();
        marker->path_ = "/tmp/marker";
        return marker;
    }

    // Sends a marker until the helper has it: what was sent before it has arrived too.
    bool Flush(Listener& helper) {
        return WaitUntil(
            [&] {
                try {
                    link_.SendInstallRequest(Marker());
                } catch (const std::exception&) {
                    // The connection being replaced.
                }
                return Has(helper.Received(), RootInstallAppAgentMessage::kId);
            },
            seconds(30), std::chrono::milliseconds(100));
    }

    TempDir dir_;
    const std::string path_ = dir_.Path("socket");
    std::shared_ptr<HelperSocketCommunication> connection_ =
        std::make_shared<HelperSocketCommunication>(path_);
    HelperLink link_;
};

// Under load the connection's own retry can reach the helper that the registration has just
// started before the registration returns: that helper, the new one, must not be asked to leave,
// or it acknowledges, ignores the installation's requests and is gone.
TEST_F(HelperConnectionTest, TheNewHelperReachedBeforeItsRegistrationReturnsIsNeverAskedToLeave) {
    const auto previous = link_.PrepareForNewHelper();
    Listener helper(path_);
    ASSERT_TRUE(WaitUntil([&] { return link_.IsConnected(); }, seconds(30)));
    link_.RegistrationEnded(previous, true);
    ASSERT_TRUE(Flush(helper));
    EXPECT_FALSE(Has(helper.Received(), RootUninstallHelperMessage::kId));
}

// A helper from an earlier attempt that we still talk to is asked once, and only once.
TEST_F(HelperConnectionTest, AConnectedHelperIsAskedToLeaveOnce) {
    Listener helper(path_);
    ASSERT_TRUE(WaitUntil([&] { return link_.IsConnected(); }, seconds(30)));
    link_.PrepareForNewHelper();
    link_.AskToLeave();
    ASSERT_TRUE(Flush(helper));
    EXPECT_EQ(std::count(helper.Received().begin(), helper.Received().end(),
                         RootUninstallHelperMessage::kId),
              1);
}

// A fast first failure asks the first helper, started but not reached yet, to leave, and waits
// for it; the retry starts a second helper meanwhile. That wait was for the first one: it ends
// once the second takes over, and the second is never asked to leave.
TEST_F(HelperConnectionTest, TheRetryAfterAFastFirstFailureKeepsItsNewHelper) {
    const auto first = link_.PrepareForNewHelper();
    link_.RegistrationEnded(first, true);
    auto leaving = std::async(std::launch::async, [this] { return link_.AskToLeave(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const auto second = link_.PrepareForNewHelper();
    Listener helper(path_);
    link_.RegistrationEnded(second, true);
    ASSERT_TRUE(Flush(helper));
    EXPECT_EQ(leaving.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_FALSE(Has(helper.Received(), RootUninstallHelperMessage::kId))
        << "the retry's helper was asked to leave";
}

}  // namespace
}  // namespace Kestrin::ClientInstaller
