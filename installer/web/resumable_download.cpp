#include "web/resumable_download.h"

#include <algorithm>
#include <thread>

namespace Kestrin::Web {

namespace {

constexpr std::chrono::milliseconds kCancelPoll{50};

// Sleeps `pause`, or less when the client is asked to stop.
void Pause(CFWebClient& client, std::chrono::milliseconds pause) {
    const auto end = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < end) {
        if (client.cancelRequested.load()) {
            throw CFWebClientException(CFWebClientErrorType::Cancelled);
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            kCancelPoll, end - std::chrono::steady_clock::now()));
    }
}

}  // namespace

bool IsWorthRetrying(const CFWebClientException& failure) {
    using Cause = CFWebClientFailureCause;
    if (failure.errorType == CFWebClientErrorType::Status) {
        const auto status = static_cast<const CFWebClientStatusException&>(failure).statusCode;
        return status >= 500 || status == 408 || status == 429;
    }
    if (failure.errorType == CFWebClientErrorType::Timeout) {
        return true;
    }
    return failure.errorType == CFWebClientErrorType::Stream &&
           (failure.cause == Cause::ConnectionLost || failure.cause == Cause::ConnectFailed ||
            failure.cause == Cause::NoAnswer);
}

void DownloadResuming(CFWebClient& client, const std::string& url, const std::string& path,
                      PartialDownload& partial, const RetryPolicy& policy,
                      const RetryReport& report) {
    int retry = 0;
    int64_t furthest = partial.size;
    bool restarted = false;
    for (;;) {
        const bool resumed = partial.CanResume();
        const auto started = std::chrono::steady_clock::now();
        try {
            client.DownloadToFile(url, path, partial);
            return;
        } catch (const CFWebClientException& failure) {
            if (failure.errorType == CFWebClientErrorType::Status && resumed && !restarted) {
                // The continuation itself was refused (416, or a server that takes no ranges
                // this way): the whole file, once.
                restarted = true;
                partial = PartialDownload{};
            } else if (!IsWorthRetrying(failure)) {
                throw;
            }
            if (partial.size > furthest) {
                furthest = partial.size;
                retry = 0;
            }
            if (++retry > policy.retries) {
                throw;
            }
            // Counted from the failed attempt's start: a transfer that ran longer than its pause
            // is taken up again at once, while attempts that fail fast still come no oftener
            // than the pauses allow.
            const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started);
            const auto pause = std::max(std::chrono::milliseconds(0),
                                        policy.firstPause * (1 << std::min(retry - 1, 16)) - ran);
            if (report) {
                report(failure, retry, pause);
            }
            Pause(client, pause);
        }
    }
}

}  // namespace Kestrin::Web
