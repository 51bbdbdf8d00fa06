#include "telemetry/server_logger.h"

#include <chrono>
#include <csignal>
#include <exception>
#include <thread>
#include <utility>

#include "foundation/signal_state_handler.h"
#include "foundation/thread_name.h"
#include "web/web_client.h"

namespace Kestrin::ServerLogging {

// By name: the numbers differ between platforms (SIGBUS is 10 on some, 7 here).
const std::vector<int> logging_accepted_signals = {SIGBUS, SIGSEGV};

ServerLogger::ServerLogger(const ServerLoggerSettings& settings)
    : settings_(settings),
      headers_{{"Accept", "*/*"}, {"Content-Type", "application/json-patch+json"}},
      is_running_(true),
      is_shutting_down_(false) {
    try {
        for (std::int32_t i = 0; i < settings_.thread_count; ++i) {
            worker_threads_.create_thread([this] { ProcessMessageQueue(); });
        }
    } catch (...) {
        // Threads already started must not outlive the half-built logger.
        is_running_ = false;
        messages_condition_.notify_all();
        worker_threads_.join_all();
        throw;
    }
}

ServerLogger::~ServerLogger() {
    try {
        Shutdown();
    } catch (...) {
        // Joining failed; the logger goes away regardless.
    }
}

void ServerLogger::SendMessage(std::shared_ptr<ServerLogMessageInterface> message) {
    if (is_shutting_down_) {
        return;
    }
    {
        std::lock_guard lock(messages_mutex_);
        messages_.push_back(std::move(message));
    }
    messages_condition_.notify_one();
}

void ServerLogger::Shutdown() {
    if (is_shutting_down_.exchange(true)) {
        return;
    }
    while (is_running_) {
        std::size_t queued = 0;
        {
            std::lock_guard lock(messages_mutex_);
            queued = messages_.size();
        }
        if (queued == 0) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        // Taken so that a worker between its empty-queue test and its wait
        // cannot miss the wake-up.
        std::lock_guard lock(messages_mutex_);
        is_running_.exchange(false);
    }
    messages_condition_.notify_all();
    if (worker_threads_.size() > 0) {
        worker_threads_.join_all();
    }
}

void ServerLogger::ProcessMessageQueue() {
    Threads::NameCurrentThread("Log");
    Web::CFWebClient client;
    while (is_running_) {
        std::shared_ptr<ServerLogMessageInterface> message;
        {
            std::unique_lock lock(messages_mutex_);
            messages_condition_.wait(lock, [this] { return !is_running_ || !messages_.empty(); });
            if (!is_running_) {
                return;
            }
            message = std::move(messages_.front());
            messages_.pop_front();
        }
        if (!message) {
            continue;
        }
        std::string text;
        try {
            text = message->Serialize();
        } catch (...) {
            text.clear();
        }
        if (text.empty()) {
            continue;
        }
        client.requestHeaders = headers_;
        int abandoned = 0;
        try {
            abandoned = Signal::SignalStateHandler::SetCheckpointForThread(
                logging_accepted_signals, [this, &message, &client, &text] {
                    const std::int32_t type = message->GetType();
                    const std::string* url = type == 0   ? &settings_.event_url
                                             : type == 1 ? &settings_.threat_event_url
                                                         : nullptr;
                    if (url != nullptr) {
                        client.UploadData(*url, text.data(), text.size());
                    }
                });
        } catch (const Web::CFWebClientException&) {
            if (!is_running_) {
                return;
            }
            if (settings_.failure_delay_ms > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(settings_.failure_delay_ms));
            }
            continue;
        } catch (...) {
            continue;
        }
        if (abandoned != 0) {
            // A fault signal abandoned the upload: the client still believes it is in a request.
            client.Reset();
        }
    }
}

}  // namespace Kestrin::ServerLogging
