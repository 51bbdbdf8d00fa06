/*
 * Drives an EventServer through its public calls and checks which handlers ran, in what order, on
 * which thread, and how many tasks still wait. Recorder hands out handlers that note a tag and the
 * payload under a lock, so worker threads and the test thread can share it. WaitFor polls the
 * recorder where delivery happens on a worker. With main-thread delivery nothing arrives until the
 * test itself turns the GLib main loop.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/event_server.h"
#include "test_support/wait.h"

namespace Kestrin::Events {
namespace {

using std::chrono::milliseconds;

class Recorder {
  public:
    EventHandler Handler(const std::string& tag) {
        // The handler keeps a pointer to this recorder, so the recorder has to outlive its last
        // call. An event without data is noted as "tag:", and any payload must hold a std::string
        // or the cast throws.
        return [this, tag](const boost::any& data) {
            std::lock_guard lock(mutex_);
            seen_.push_back(tag + ":" + (data.empty() ? "" : boost::any_cast<std::string>(data)));
        };
    }
    std::vector<std::string> Seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

std::vector<std::string> WaitFor(Recorder& recorder, std::size_t count) {
    // The outcome of the wait is ignored: whatever was seen is returned, so a shortfall shows in
    // the caller's comparison.
    Kestrin::Testing::WaitUntil([&] { return recorder.Seen().size() >= count; },
                                std::chrono::seconds(5));
    return recorder.Seen();
}

TEST(EventServerTest, HandlersOfANameRunAsSeparateTasksInRegistrationOrder) {
    EventServer server(1, 1, 10, 100);
    Recorder recorder;
    server.AddEventHandler("ce", recorder.Handler("first"));
    server.AddEventHandler("ce", recorder.Handler("second"));
    server.AddEventHandler("other", recorder.Handler("other"));
    server.Start();
    {
        std::string data = "payload";
        server.HandleEvent("ce", data);
    }  // the caller's data is gone before the tasks run
    server.HandleEvent("unknown", boost::any());
    EXPECT_EQ(WaitFor(recorder, 2), (std::vector<std::string>{"first:payload", "second:payload"}));
    // Locals are destroyed in reverse order, the recorder before the server, so the stop comes
    // while the handlers' pointer is still valid.
    server.Stop();
}

TEST(EventServerTest, DeliveriesBeyondTheBoundOrAfterStopAreDropped) {
    // No worker runs, so tasks pile up.
    EventServer server(1, 1, 10, 100);
    Recorder recorder;
    server.AddEventHandler("ce", recorder.Handler("h"));
    for (int i = 0; i < 13; ++i) {
        server.HandleEvent("ce", boost::any());
    }
    // Accepted while at most 10 wait: the eleventh is taken, the twelfth finds 11 and is dropped.
    EXPECT_EQ(server.TaskCount(), 11u);

    EventServer stopped(1, 1, 10, 100);
    stopped.AddEventHandler("ce", recorder.Handler("h"));
    stopped.Start();
    stopped.Stop();
    stopped.HandleEvent("ce", boost::any());
    EXPECT_EQ(stopped.TaskCount(), 0u);
}

TEST(EventServerTest, MainThreadDeliveryRunsOnTheMainLoop) {
    EventServer server(1, 1, 10, 100, false);
    Recorder recorder;
    server.AddEventHandler("ce", recorder.Handler("main"));
    std::thread::id ran_on;
    server.AddEventHandler("ce", [&](const boost::any&) { ran_on = std::this_thread::get_id(); });
    std::thread([&] {
        server.HandleEvent("ce", std::string("x"));
        server.HandleEvent("unknown", boost::any());
    }).join();
    EXPECT_TRUE(recorder.Seen().empty());  // posted, not run by the caller
    // FALSE means do not block, so the loop ends once nothing is ready to run.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(recorder.Seen(), std::vector<std::string>{"main:x"});
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_EQ(server.TaskCount(), 0u);
}

}  // namespace
}  // namespace Kestrin::Events
