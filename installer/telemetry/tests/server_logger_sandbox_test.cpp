/*
 * Runs ServerLogger against a simulated collector and checks what arrives there over HTTP. Each
 * test starts a VendorSimProcess, points a logger at its URLs, queues messages with SendMessage
 * and looks at the recorded requests after Shutdown. That order matters: sending goes on in the
 * background, and the record is complete only once the queue has drained. A message's type picks
 * its destination, 0 for the event URL and 1 for the threat URL. Two tests also search the
 * installer's log file for the lines that sending leaves behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/signal_state_handler.h"
#include "telemetry/event_senders.h"
#include "telemetry/events.h"
#include "telemetry/server_logger.h"
#include "test_support/files.h"
#include "vendor_sim_testing/vendor_sim_fixture.h"

namespace Kestrin::ServerLogging {
namespace {

using Testing::VendorSimProcess;

// Requests reach the simulator but must still carry this name in their Host header.
constexpr const char* kEventHost = "events.tovi.example";

// A message with a chosen body and type; a null body makes Serialize throw.
class RawMessage final : public ServerLogMessageInterface {
  public:
    // Keeps the pointer and not a copy, so the text must outlive the message. The string literals
    // used in these tests do.
    RawMessage(const char* body, std::int32_t type) : body_(body), type_(type) {}
    std::string Serialize() const override {
        // A std::string must not be built from a null pointer, so the test comes first. The
        // exception stands in for an event that fails while it is being written out.
        if (body_ == nullptr) {
            throw std::runtime_error("cannot serialize");
        }
        return body_;
    }
    const char* GetId() const override { return "raw"; }
    std::int32_t GetType() const override { return type_; }

  private:
    const char* body_;
    std::int32_t type_;
};

// Its type is asked for inside the upload's checkpoint: there it raises a fault signal.
class FaultingMessage final : public ServerLogMessageInterface {
  public:
    explicit FaultingMessage(int signal_number) : signal_number_(signal_number) {}
    std::string Serialize() const override { return R"({"fault":true})"; }
    const char* GetId() const override { return "fault"; }
    std::int32_t GetType() const override {
        // raise delivers the signal to the calling thread, so it strikes whichever thread is
        // asking for the type. The return is reached only if the handler comes back.
        std::raise(signal_number_);
        return 0;
    }

  private:
    int signal_number_;
};

std::shared_ptr<RawMessage> Raw(const char* body, std::int32_t type = 0) {
    return std::make_shared<RawMessage>(body, type);
}

class ServerLoggerTest : public ::testing::Test {
  protected:
    ServerLoggerSettings Settings(const VendorSimProcess& sim) const {
        ServerLoggerSettings settings;
        settings.event_url = sim.Url("/event", kEventHost);
        settings.threat_event_url = sim.Url("/api/threat/event-fs");
        return settings;
    }

    // Bodies posted to a path, oldest first.
    static std::vector<std::string> Bodies(const VendorSimProcess& sim, const std::string& path) {
        std::vector<std::string> bodies;
        for (const auto& request : sim.Requests()) {
            if (request.at("path") == path) {
                // A request recorded without a body counts as an empty one instead of throwing.
                bodies.push_back(request.value("body", ""));
            }
        }
        return bodies;
    }

    // "SESSION" comes out twice in an event, as install_id and as session_id.
    const InstallerGeneralEventFields fields_{"DEVICE", "SESSION", kInstallerVersion, "SUGGESTED"};
};

TEST_F(ServerLoggerTest, PostsTheExactEventTextWithTheTwoHeaders) {
    VendorSimProcess sim;
    ServerLogger logger(Settings(sim));
    logger.SendMessage(std::make_shared<QuitEvent>(fields_));
    logger.SendMessage(std::make_shared<KextInstalledEvent>(fields_, "vboxdrv"));
    logger.Shutdown();

    // The members are in alphabetical order, so kext_id falls between install_id and session_id.
    // The expected text is split at that point to let both events share the two halves. The
    // version is spelled out, so a change of kInstallerVersion has to be repeated here.
    const std::string general = R"("client_version":"0.1.166","device_id":"DEVICE",)"
                                R"("in_trial":"","install_id":"SESSION",)";
    const std::string rest = R"("session_id":"SESSION","sub_end_date":"","subscribed":"",)"
                             R"("suggested_device_id":"SUGGESTED"}})";
    EXPECT_EQ(Bodies(sim, "/event"),
              std::vector<std::string>({R"({"event":"Install_Quit","fields":{)" + general + rest,
                                        R"({"event":"Install_Kext_Installed","fields":{)" +
                                            general + R"("kext_id":"vboxdrv",)" + rest}));

    const auto requests = sim.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.at("method"), "POST");
        EXPECT_EQ(request.at("host"), kEventHost);
        const auto& headers = request.at("headers");
        EXPECT_EQ(headers.value("Accept", ""), "*/*");
        EXPECT_EQ(headers.value("Content-Type", ""), "application/json-patch+json");
        // Nothing of ours beyond the two; the rest is what HTTP itself needs.
        for (const auto& [name, value] : headers.items()) {
            // rfind with position 0 matches only at the start, which makes it a prefix test. A
            // User-Agent or Accept-Encoding header added by the HTTP library would fail here.
            EXPECT_TRUE(name == "Accept" || name == "Content-Type" || name == "Host" ||
                        name == "Content-Length" || name.rfind("REMOTE_", 0) == 0 ||
                        name.rfind("LOCAL_", 0) == 0)
                << name << ": " << value;
        }
    }
}

TEST_F(ServerLoggerTest, ShutdownSendsEverythingQueuedAndRefusesWhatComesAfter) {
    // The 300 ms stall keeps the first Shutdown busy well beyond the 100 ms after which the second
    // one is called.
    VendorSimProcess sim({.rules = {R"({"path":"/event","stall_ms":300})"}, .extraArgs = {}});
    auto logger = std::make_shared<ServerLogger>(Settings(sim));
    logger->SendMessage(Raw(R"({"n":1})"));
    logger->SendMessage(Raw(R"({"n":2})"));
    logger->SendMessage(Raw(R"({"n":3})"));

    std::atomic<bool> first_done = false;
    // Shutdown blocks while it drains, so the first call needs a thread of its own. The flag is
    // set only after that call has returned.
    auto first = std::async(std::launch::async, [&] {
        logger->Shutdown();
        first_done = true;
    });
    // Gives the first call time to begin. Without the pause, the call below could become the one
    // that drains the queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A second call while the first still drains returns without waiting.
    logger->Shutdown();
    // Had the second call waited for the queue as well, the flag would be set by now.
    EXPECT_FALSE(first_done);
    logger->SendMessage(Raw(R"({"n":4})"));
    // Waits for the drain to finish; before this the list of bodies could still be growing.
    first.get();

    EXPECT_EQ(Bodies(sim, "/event"),
              std::vector<std::string>({R"({"n":1})", R"({"n":2})", R"({"n":3})"}));
    // Neither a repeated Shutdown nor the destructor may send anything again, so the count stays
    // at 3.
    logger->Shutdown();
    logger.reset();
    EXPECT_EQ(sim.Requests().size(), 3u);
}

// The end of a run waits a few seconds at most for its last events: a collector that takes no
// answer costs the bound, and what did not go is logged as dropped.
TEST_F(ServerLoggerTest, ShutdownWaitsNoLongerThanItsBoundAndLogsWhatItDropped) {
    // The hold of 8 seconds is longer than the 5 seconds allowed below, so the test can pass only
    // if the 500 ms bound cuts the wait short.
    VendorSimProcess sim({.rules = {R"({"path":"/event","hold_ms":8000})"}, .extraArgs = {}});
    ServerLogger logger(Settings(sim));
    for (int i = 0; i < 3; ++i) logger.SendMessage(Raw(R"({"n":1})"));
    const auto start = std::chrono::steady_clock::now();
    logger.Shutdown(std::chrono::milliseconds(500));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // All three messages count as dropped, including one whose exchange had already begun.
    EXPECT_NE(Kestrin::Testing::ReadFile("/tmp/tovi_i.log")
                  .find("]: Events dropped at the end: 3 not sent within 500 ms"),
              std::string::npos);
}

TEST_F(ServerLoggerTest, UnsendableMessagesAreDroppedAndTheNextOneStillGoes) {
    VendorSimProcess sim;
    ServerLogger logger(Settings(sim));
    // The byte 0xff never occurs in UTF-8, so this reason cannot become JSON text. The next three
    // fail in other ways: an exception from Serialize, an empty body and a null pointer.
    logger.SendMessage(std::make_shared<InstallFailEvent>(fields_, "bad \xff byte"));
    logger.SendMessage(Raw(nullptr));
    logger.SendMessage(Raw(""));
    logger.SendMessage(nullptr);
    // Type 2 belongs to neither URL. The total of two requests at the end shows that it was not
    // posted to some other path either.
    logger.SendMessage(Raw(R"({"kind":"two"})", 2));
    logger.SendMessage(Raw(R"({"kind":"threat"})", 1));
    logger.SendMessage(std::make_shared<InstallFailEvent>(fields_, "line\nfeed"));
    logger.Shutdown();

    const auto events = Bodies(sim, "/event");
    ASSERT_EQ(events.size(), 1u);
    // In the raw string \n is a backslash and a letter, so this looks for the escaped form of the
    // line feed.
    EXPECT_NE(events[0].find(R"("reason":"line\nfeed")"), std::string::npos);
    EXPECT_EQ(Bodies(sim, "/api/threat/event-fs"),
              std::vector<std::string>({R"({"kind":"threat"})"}));
    EXPECT_EQ(sim.Requests().size(), 2u);
}

TEST_F(ServerLoggerTest, FailedExchangesKeepTheQueueMoving) {
    VendorSimProcess sim(
        {.rules = {R"({"path":"/api/threat/event-fs","status":503})"}, .extraArgs = {}});
    ServerLoggerSettings settings = Settings(sim);
    settings.event_url = "https://events.tovi.example:1/event";  // nothing listens there
    ServerLogger logger(settings);
    // Alternates the two kinds of failure, a connection that is never made and an answer with
    // status 503, so that each has to be followed by the other.
    for (int i = 0; i < 3; ++i) {
        logger.SendMessage(Raw(R"({"lost":true})"));
        logger.SendMessage(Raw(R"({"refused":true})", 1));
    }
    // The first logger must not notice this change: a "lost" body arriving at /event would fail
    // the last check.
    settings.event_url = sim.Url("/event", kEventHost);
    ServerLogger healthy(settings);
    logger.Shutdown();
    healthy.SendMessage(Raw(R"({"after":true})"));
    healthy.Shutdown();

    // Three messages make exactly three requests, so a 503 answer is not tried again.
    EXPECT_EQ(Bodies(sim, "/api/threat/event-fs").size(), 3u);
    EXPECT_EQ(Bodies(sim, "/event"), std::vector<std::string>({R"({"after":true})"}));
}

TEST_F(ServerLoggerTest, AFaultSignalInAnUploadLosesOnlyThatMessage) {
    // Has to come before the first raise, because the default action of SIGBUS and SIGSEGV ends
    // the process.
    Signal::InstallCheckpointSignalHandler();
    VendorSimProcess sim;
    ServerLogger logger(Settings(sim));
    logger.SendMessage(std::make_shared<FaultingMessage>(SIGBUS));
    logger.SendMessage(Raw(R"({"n":1})"));
    // A second fault, with the other signal, shows that the logger can recover more than once.
    logger.SendMessage(std::make_shared<FaultingMessage>(SIGSEGV));
    logger.SendMessage(Raw(R"({"n":2})"));
    logger.Shutdown();
    EXPECT_EQ(Bodies(sim, "/event"), std::vector<std::string>({R"({"n":1})", R"({"n":2})"}));
}

TEST_F(ServerLoggerTest, MessagesFromTwoThreadsGoOutInAppendOrder) {
    VendorSimProcess sim;
    ServerLogger logger(Settings(sim));
    // The two promises fix the order across the threads: "b" is queued only after SendMessage has
    // returned for "a", and "c" only after it has returned for "b".
    std::promise<void> first_sent, second_sent;
    std::thread one([&] {
        logger.SendMessage(Raw(R"({"n":"a"})"));
        first_sent.set_value();
        second_sent.get_future().wait();
        logger.SendMessage(Raw(R"({"n":"c"})"));
    });
    std::thread two([&] {
        first_sent.get_future().wait();
        logger.SendMessage(Raw(R"({"n":"b"})"));
        second_sent.set_value();
    });
    // Both threads must be done before Shutdown, which refuses messages that come later.
    one.join();
    two.join();
    logger.Shutdown();
    EXPECT_EQ(Bodies(sim, "/event"),
              std::vector<std::string>({R"({"n":"a"})", R"({"n":"b"})", R"({"n":"c"})"}));
}

TEST_F(ServerLoggerTest, SendersPostTheirEventAndWriteTheirLogLine) {
    VendorSimProcess sim;
    // The three strings are the suggested device, the device and the session, an order that
    // differs from fields_ above. Swapped values would still compile; the loop over the events
    // below catches them.
    ClientInstaller::TelemetryContext context{std::make_shared<ServerLogger>(Settings(sim)),
                                              "SUGGESTED", "DEVICE", "SESSION"};
    namespace Events = ClientInstaller::Events;
    Events::SendDefinitionDownloadFail(
        &context, "ydd", ClientInstaller::DefinitionError::YaraCompile, "error compiling: rule");
    Events::SendInternalDownloadFail(&context, ClientInstaller::InternalError::DigestMismatch,
                                     "abc123");
    Events::SendInstallFail(&context, "Missing kext");
    Events::SendQuit(&context);
    context.server_logger->Shutdown();
    Events::SendQuit(&context);  // refused: the logger is shut down

    const auto events = sim.Events();
    // Five events were handed over, and the SendQuit after Shutdown is the one that is missing.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].at("event"), "Install_Definition_Download_Fail");
    // The reason is sent as a number in text form. YaraCompile and DigestMismatch both give "9"
    // because they belong to separate enums, so the number has meaning only together with the
    // event's name.
    EXPECT_EQ(events[0].at("fields").at("fail_reason"), "9");
    EXPECT_EQ(events[0].at("fields").at("type"), "ydd");
    EXPECT_EQ(events[0].at("fields").at("fail_details"), "error compiling: rule");
    EXPECT_EQ(events[1].at("event"), "Install_Internal_Download_Fail");
    EXPECT_EQ(events[1].at("fields").at("fail_reason"), "9");
    EXPECT_EQ(events[2].at("fields").at("reason"), "Missing kext");
    EXPECT_EQ(events[3].at("event"), "Install_Quit");
    for (const auto& event : events) {
        EXPECT_EQ(event.at("fields").at("session_id"), "SESSION");
        EXPECT_EQ(event.at("fields").at("install_id"), "SESSION");
        EXPECT_EQ(event.at("fields").at("device_id"), "DEVICE");
        EXPECT_EQ(event.at("fields").at("suggested_device_id"), "SUGGESTED");
    }

    const std::string text = Kestrin::Testing::ReadFile("/tmp/tovi_i.log");
    // The search starts at the "]: " that ends the line's prefix, so the changing part before it
    // does not matter.
    EXPECT_NE(text.find("]: Definition download failure: error compiling: rule type: ydd error: 9"),
              std::string::npos);
    EXPECT_NE(text.find("]: Internal Download failure: 9 details: abc123"), std::string::npos);
    EXPECT_NE(text.find("]: Install failure: Missing kext"), std::string::npos);
}

}  // namespace
}  // namespace Kestrin::ServerLogging
