#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/thread/thread.hpp>

#include "telemetry/server_log_message.h"
#include "web/web_client.h"

namespace Kestrin::ServerLogging {

// Fault signals an upload may be abandoned on: SIGBUS and SIGSEGV.
extern const std::vector<int> logging_accepted_signals;

struct ServerLoggerSettings {
    std::int32_t thread_count = 1;
    std::string event_url;
    std::string threat_event_url;
    std::int64_t failure_delay_ms = 1;
    // The run's memory of hosts that went quiet; null for the logger's own.
    std::shared_ptr<Web::QuietHosts> quiet_hosts;
};

// Posts messages to the vendor's event service on worker threads named "Log", one
// at a time and in the order handed over. Nothing is retried or stored: a message
// that cannot be serialized or sent is dropped.
class ServerLogger {
  public:
    explicit ServerLogger(const ServerLoggerSettings& settings);
    ~ServerLogger();
    ServerLogger(const ServerLogger&) = delete;
    ServerLogger& operator=(const ServerLogger&) = delete;

    // Never blocks on the network; ignored once Shutdown has begun.
    void SendMessage(std::shared_ptr<ServerLogMessageInterface> message);

    // Waits until every queued message was sent, or `bound` passed: what is left then (queued
    // or on its way) is dropped, its uploads cancelled, and the count logged. Then the workers
    // end. Idempotent: later calls return at once.
    void Shutdown(std::chrono::milliseconds bound = kShutdownBound);

    static constexpr std::chrono::milliseconds kShutdownBound{3000};

  private:
    void ProcessMessageQueue();

    ServerLoggerSettings settings_;
    std::deque<std::shared_ptr<ServerLogMessageInterface>> messages_;
    std::mutex messages_mutex_;
    std::condition_variable messages_condition_;
    std::map<std::string, std::string> headers_;
    boost::thread_group worker_threads_;
    // Under messages_mutex_: messages taken up and not yet done, and each worker's client.
    std::size_t sending_ = 0;
    std::vector<Web::CFWebClient*> clients_;
    std::condition_variable idle_condition_;
    std::atomic<bool> is_running_;
    std::atomic<bool> is_shutting_down_;
};

}  // namespace Kestrin::ServerLogging
