#include "web/resumable_download.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "range_answer.h"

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

// "bytes A-B/T" of a range answer: A and T; nothing when the field says otherwise.
std::optional<std::pair<int64_t, int64_t>> ParseContentRange(const std::string& value) {
    long long first = 0;
    long long last = 0;
    long long total = 0;
    if (std::sscanf(value.c_str(), "bytes %lld-%lld/%lld", &first, &last, &total) != 3 ||
        first < 0 || last < first || total <= last) {
        return std::nullopt;
    }
    return std::make_pair(static_cast<int64_t>(first), static_cast<int64_t>(total));
}

// A strong entity tag names one version of a file byte for byte; a weak one does not, and
// "If-Range" takes only strong ones.
std::string StrongValidator(const Platform::ResponseHeader& header) {
    const auto tag = header.FieldValue("ETag");
    if (!tag || tag->empty() || tag->rfind("W/", 0) == 0) {
        return "";
    }
    return *tag;
}

}  // namespace

// The whole resume policy: which answer continues the file, which starts it afresh, which
// leaves it for a later try (here, for the answer; in DownloadResuming, for the failure).
AnswerForFile JudgeAnswer(const PartialDownload& partial, bool resuming,
                          const Platform::ResponseHeader* header) {
    AnswerForFile answer;
    const int32_t status = header ? header->statusCode : 0;
    if (status < 200 || status > 299) {
        // An error page is no part of the file. Where a part was kept it stays as it was; else
        // the page is written, as it always was, but it is no file to continue.
        answer.kind = resuming ? AnswerForFile::Keep : AnswerForFile::Fresh;
        return answer;
    }
    answer.validator = StrongValidator(*header);
    if (resuming && status == 206) {
        const auto field = header->FieldValue("Content-Range");
        const auto range = field ? ParseContentRange(*field) : std::nullopt;
        const bool same = range && range->first == partial.size &&
                          (partial.total <= 0 || range->second == partial.total) &&
                          (partial.validator.empty() || answer.validator == partial.validator);
        if (!same) {
            answer.kind = AnswerForFile::Mismatch;
            answer.validator.clear();
            answer.reason =
                "the server's range (" + field.value_or("none") + ") does not continue the file";
            return answer;
        }
        answer.kind = AnswerForFile::Continue;
        answer.from = range->first;
        answer.total = range->second;
        return answer;
    }
    answer.kind = AnswerForFile::Fresh;
    const auto length = header->FieldValue("Content-Length");
    answer.total = length ? std::atoll(length->c_str()) : -1;
    if (answer.total <= 0) answer.total = -1;
    return answer;
}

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
            const bool refusedRange =
                failure.errorType == CFWebClientErrorType::Status && resumed &&
                static_cast<const CFWebClientStatusException&>(failure).statusCode == 416;
            if (refusedRange && !restarted) {
                // The part no longer fits the server's file: the whole file, once.
                restarted = true;
                partial = PartialDownload{};
            } else if (!IsWorthRetrying(failure)) {
                throw;
            }
            // Any other failure (a passing 5xx or 429 included) keeps what is on disk for the
            // next try.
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
