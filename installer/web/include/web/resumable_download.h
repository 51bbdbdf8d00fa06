#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "web/web_client.h"

namespace Kestrin::Web {

// How often a broken transfer is tried again by itself, and how long it waits first.
struct RetryPolicy {
    // Attempts after the first, counted afresh whenever an attempt gets further into the file
    // than any before it.
    int retries = 4;
    // The first pause; each further one is twice as long. A pause counts from the start of the
    // attempt that failed, so a long transfer that breaks is taken up again at once.
    std::chrono::milliseconds firstPause{1000};
};

// Whether the same request may go through when tried again: the connection broke or went
// quiet, or the server is failing for now (5xx, 408, 429). Not: a refusal, a name that does not
// resolve, a certificate, a proxy's demand for credentials, the output file, a cancel.
bool IsWorthRetrying(const CFWebClientException& failure);

// Called before each pause: the failure, the number of the retry to come (1, 2, ...), the
// pause.
using RetryReport = std::function<void(const CFWebClientException& failure, int retry,
                                       std::chrono::milliseconds pause)>;

// Downloads `url` into `path`, continuing `partial` (what is already there) and, when a
// transfer breaks, continuing again from the last byte written, with growing pauses, until the
// file is whole or the policy gives up. Only a refused range (416), a changed file (another
// validator or length) or a whole-file answer start afresh; a passing server error (5xx, 429)
// keeps what is there for the next try. The
// pauses end early when the client's cancelRequested is set (thrown as Cancelled). Throws the
// last failure; `partial` then describes what is on disk.
void DownloadResuming(CFWebClient& client, const std::string& url, const std::string& path,
                      PartialDownload& partial, const RetryPolicy& policy,
                      const RetryReport& report = {});

}  // namespace Kestrin::Web
