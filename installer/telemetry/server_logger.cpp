#include "telemetry/server_logger.h"

#include <chrono>
#include <csignal>
#include <exception>
#include <thread>
#include <utility>

#include "foundation/logging.h"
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
        // With a thread_count of 0 no worker starts: messages then stay queued until Shutdown has
        // waited its full bound and cleared them.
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

// Waits up to bound for the queue to drain, then stops the workers, cancels what still runs and
// joins. Only the first call does this; a later or concurrent one returns at once, possibly before
// the first has finished.
void ServerLogger::Shutdown(std::chrono::milliseconds bound) {
    if (is_shutting_down_.exchange(true)) {
        return;
    }
    std::size_t dropped = 0;
    {
        std::unique_lock lock(messages_mutex_);
        idle_condition_.wait_for(lock, bound,
                                 [this] { return messages_.empty() && sending_ == 0; });
        // A message in a worker's hands has already left the queue, so it is added: 3 queued and 1
        // uploading when the bound runs out give 4. After a full drain the sum is 0 and nothing is
        // logged.
        dropped = messages_.size() + sending_;
        messages_.clear();
        // Taken under the lock so that a worker between its empty-queue test and its wait
        // cannot miss the wake-up.
        is_running_.exchange(false);
    }
    messages_condition_.notify_all();
    // An upload on its way is cancelled; again until its worker ended, since a request that
    // begins clears the client's cancel.
    for (;;) {
        std::unique_lock lock(messages_mutex_);
        for (Web::CFWebClient* client : clients_) {
            client->cancelRequested = true;
        }
        if (clients_.empty() || idle_condition_.wait_for(lock, std::chrono::milliseconds(10),
                                                         [this] { return clients_.empty(); })) {
            break;
        }
    }
    if (worker_threads_.size() > 0) {
        worker_threads_.join_all();
    }
    if (dropped > 0) {
        Logging::log("Events dropped at the end: ", dropped, " not sent within ", bound.count(),
                     " ms");
    }
}

void ServerLogger::ProcessMessageQueue() {
    Threads::NameCurrentThread("Log");
    Web::CFWebClient client;
    if (settings_.quiet_hosts) {
        client.quietHosts = settings_.quiet_hosts;
    }
    {
        std::lock_guard lock(messages_mutex_);
        clients_.push_back(&client);
    }
    struct Leave {
        ServerLogger& logger;
        Web::CFWebClient& client;
        ~Leave() {
            {
                std::lock_guard lock(logger.messages_mutex_);
                std::erase(logger.clients_, &client);
            }
            logger.idle_condition_.notify_all();
        }
    } leave{*this, client};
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
            ++sending_;
        }
        // Counted as sent (or dropped) whichever way this turn ends.
        struct Done {
            ServerLogger& logger;
            ~Done() {
                {
                    std::lock_guard lock(logger.messages_mutex_);
                    --logger.sending_;
                }
                logger.idle_condition_.notify_all();
            }
        } done{*this};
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
                    // An empty address: the administrator chose to send none of this kind.
                    if (url != nullptr && !url->empty()) {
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
