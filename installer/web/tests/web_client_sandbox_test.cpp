/*
 * Drives CFWebClient and DownloadResuming against a simulated server, from single requests to
 * broken, stalled and resumed transfers. Query parameters of /test/blob, or rules posted to
 * /_control/rules, tell the server how to misbehave, and the bodies follow a known pattern, so
 * lost or misplaced bytes show. The resume tests cut a transfer first and then hand the same path
 * and the same PartialDownload to the next call; the two belong together, since the record
 * describes what the file holds. Timing tests depend on the server's delay lying clearly on one
 * side of the client's limit.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_support/files.h"
#include "vendor_sim_testing/vendor_sim_fixture.h"
#include "web/resumable_download.h"
#include "web/web_client.h"

namespace Kestrin::Web {
namespace {

using Testing::VendorSimProcess;

// The expected body of /test/blob: the letters a to z over and over, so Pattern(5) is "abcde" and
// offset 26 is 'a' again. A byte depends on its offset, which exposes a gap or overlap at a resume
// point unless its length is a multiple of 26.
std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

std::string Text(const std::vector<char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

using Kestrin::Testing::ReadFile;

class WebClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sim_ = std::make_unique<VendorSimProcess>(); }
    static void TearDownTestSuite() { sim_.reset(); }

    static std::string Url(const std::string& pathAndQuery) { return sim_->Url(pathAndQuery); }

    static std::unique_ptr<VendorSimProcess> sim_;
};

std::unique_ptr<VendorSimProcess> WebClientTest::sim_;

TEST_F(WebClientTest, EmptyAnswersCompleteWithAnEmptyBody) {
    for (const std::string path :
         {"/test/blob?status=204", "/test/redirect?to=/test/blob%3Fsize%3D5&code=302"}) {
        CFWebClient client;
        // With redirects off, the 302 is itself the final answer and completes without a status
        // error. The inner "?" and "=" are percent-encoded so that they stay part of the "to"
        // parameter.
        client.followRedirects = false;
        EXPECT_TRUE(client.GetData(Url(path)).empty()) << path;
        EXPECT_EQ(client.state, CFWebClientState::Complete) << path;
        EXPECT_EQ(client.bytesReceived, 0) << path;
    }
    CFWebClient client;
    client.followRedirects = false;
    client.GetData(Url("/test/redirect?to=/test/blob%3Fsize%3D5&code=302"));
    EXPECT_EQ(client.responseHeaders["Location"], "/test/blob?size=5");
}

TEST_F(WebClientTest, FollowedRedirectReportsTheFinalResponse) {
    CFWebClient client;
    EXPECT_EQ(Text(client.GetData(Url("/test/redirect?to=/test/blob%3Fsize%3D5"))), "abcde");
    EXPECT_EQ(client.contentLength, 5);
    // The headers are those of the last answer alone; a Location kept from the redirect would mix
    // two answers.
    EXPECT_EQ(client.responseHeaders.count("Location"), 0u);
    EXPECT_EQ(client.responseHeaders["Content-Length"], "5");
}

TEST_F(WebClientTest, ErrorPageIsReadBeforeTheStatusFails) {
    CFWebClient client;
    try {
        client.GetData(Url("/test/blob?status=404"));
        FAIL() << "no status error";
    } catch (const CFWebClientStatusException& error) {
        EXPECT_EQ(error.errorType, CFWebClientErrorType::Status);
        EXPECT_EQ(error.statusCode, 404);
        // The exception carries no message for a plain HTTP status, so callers have to go by
        // statusCode.
        EXPECT_TRUE(error.message.empty());
    }
    EXPECT_EQ(client.state, CFWebClientState::Failed);
    EXPECT_GT(client.bytesReceived, 0);
    // Equal counts show that the error page was read to its end before the exception was thrown.
    EXPECT_EQ(client.bytesReceived, client.contentLength);

    // The file variant keeps the error page; the same client then serves again.
    const std::string path = "/tmp/error-page.html";
    // Nothing was kept from an earlier transfer here, so the error page is written to the file; a
    // resumed download would leave its file alone.
    EXPECT_THROW(client.DownloadToFile(Url("/test/blob?status=404"), path),
                 CFWebClientStatusException);
    EXPECT_NE(ReadFile(path).find("404 Not Found"), std::string::npos);
    EXPECT_EQ(Text(client.GetData(Url("/test/blob?size=3"))), "abc");
    EXPECT_EQ(client.state, CFWebClientState::Complete);
}

TEST_F(WebClientTest, LengthComesFromContentLengthOrStreamLength) {
    struct Case {
        std::string query;
        int64_t expected;
    };
    // A chunked answer announces no length, and contentLength then stays 0 although 5000 bytes
    // arrive. So 0 means unknown as well as empty, and callers cannot use it to tell whether a
    // body came.
    for (const Case& c : {Case{"size=5000", 5000}, Case{"size=5000&chunked=1", 0},
                          Case{"size=5000&stream_length=1", 5000}}) {
        CFWebClient client;
        EXPECT_EQ(Text(client.GetData(Url("/test/blob?" + c.query))), Pattern(5000)) << c.query;
        EXPECT_EQ(client.contentLength, c.expected) << c.query;
        EXPECT_EQ(client.bytesReceived, 5000) << c.query;
        EXPECT_TRUE(client.dataReceived);
    }
}

TEST_F(WebClientTest, IdleTimeoutCountsOnlySilence) {
    CFWebClient client;
    // The limit applies to the gap between bytes. A stall of 3000 ms exceeds it, while eight bytes
    // 100 ms apart take about 800 ms in total and still pass.
    client.timeoutMs = 300;
    try {
        client.GetData(Url("/test/blob?size=10&stall_ms=3000"));
        FAIL() << "no timeout";
    } catch (const CFWebClientException& error) {
        EXPECT_EQ(error.errorType, CFWebClientErrorType::Timeout);
    }
    EXPECT_EQ(client.state, CFWebClientState::Failed);

    // A byte every 100 ms takes well over the timeout in total, yet never idles that long.
    EXPECT_EQ(Text(client.GetData(Url("/test/blob?size=8&drip_ms=100"))), "abcdefgh");
}

TEST_F(WebClientTest, CancelStopsTheReadLoopAndIsClearedByTheNextRequest) {
    CFWebClient client;
    // The thread waits for the Reading state because a new request clears cancelRequested; a flag
    // set before that could be lost and the download would run to its end.
    std::thread canceller([&client] {
        while (client.state != CFWebClientState::Reading) std::this_thread::yield();
        // At 20 ms a byte, about 15 of the 1000 bytes have come after 300 ms, which gives the two
        // bounds on bytesReceived below their room.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        client.cancelRequested = true;
    });
    try {
        client.GetData(Url("/test/blob?size=1000&drip_ms=20"));
        FAIL() << "not cancelled";
    } catch (const CFWebClientException& error) {
        EXPECT_EQ(error.errorType, CFWebClientErrorType::Cancelled);
    }
    canceller.join();
    EXPECT_EQ(client.state, CFWebClientState::Failed);
    EXPECT_GT(client.bytesReceived, 0);
    EXPECT_LT(client.bytesReceived, 1000);

    // A flag set while the client is idle belongs to no request, so the next one must drop it and
    // run normally.
    client.cancelRequested = true;
    EXPECT_EQ(Text(client.GetData(Url("/test/blob?size=2"))), "ab");
}

TEST_F(WebClientTest, SecondCallerIsRefusedWhileARequestRuns) {
    CFWebClient client;
    // Written by the first thread and read here after join(), so it needs no lock.
    std::vector<char> body;
    // The stall of a second keeps this request in the Reading state long enough for both refusals
    // below.
    std::thread first([&] { body = client.GetData(Url("/test/blob?size=4&stall_ms=1000")); });
    while (client.state != CFWebClientState::Reading) std::this_thread::yield();
    try {
        client.GetData(Url("/test/blob?size=1"));
        // FAIL() would return from the test with the thread still joinable, and its destructor
        // would then end the process.
        ADD_FAILURE() << "second request admitted";
    } catch (const std::runtime_error& error) {
        // The refusal is a plain std::runtime_error, not a CFWebClientException, so a handler for
        // the client's own exceptions does not see it.
        EXPECT_STREQ(error.what(), "Client is currently in a request");
    }
    // The refusal leaves the running request as it was, so a third caller is refused too.
    EXPECT_EQ(client.state, CFWebClientState::Reading);
    EXPECT_THROW(client.DownloadToFile(Url("/test/blob?size=1"), "/tmp/third.bin"),
                 std::runtime_error);
    EXPECT_EQ(client.state, CFWebClientState::Reading);
    first.join();
    EXPECT_EQ(Text(body), "abcd");
    EXPECT_EQ(client.state, CFWebClientState::Complete);
}

TEST_F(WebClientTest, DownloadReportsProgressBeforeEachChunk) {
    const size_t size = 300000;
    const std::string path = "/tmp/blob.bin";
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    CFWebClient client;
    client.progressCallback = [&reports](uint64_t total, uint64_t received) {
        reports.emplace_back(total, received);
    };
    client.DownloadToFile(Url("/test/blob?size=" + std::to_string(size)), path);
    EXPECT_EQ(ReadFile(path), Pattern(size));
    // An assertion that stops the test, because front() and back() on an empty vector are
    // undefined.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().second, 0u);
    // A chunk holds at most 2056 bytes, so 300000 bytes need at least 145 reports by this division
    // (146 in fact). For the same reason the last report, made before the final chunk, is at least
    // 300000 - 2056 = 297944.
    EXPECT_GE(reports.size(), size / 2056);
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].first, size);
        EXPECT_LT(reports[i].second, size);
        // The counts are unsigned, so a count that went backwards would wrap to a huge difference
        // and fail here too.
        if (i > 0) EXPECT_LE(reports[i].second - reports[i - 1].second, 2056u);
    }
    // The last report is the count before the final chunk, never the whole file.
    EXPECT_GT(reports.back().second, size - 2057);

    // A shorter file replaces the longer one.
    client.progressCallback = nullptr;
    client.DownloadToFile(Url("/test/blob?size=3"), path);
    EXPECT_EQ(ReadFile(path), "abc");
}

TEST_F(WebClientTest, FailuresOfTheTransport) {
    CFWebClient client;
    // Gives the stream error's type, or 0 when the request succeeds. Exceptions of another type
    // pass through and fail the test.
    auto streamError = [&client](const std::string& url) {
        try {
            client.GetData(url);
        } catch (const CFWebClientStreamException& error) {
            return static_cast<int>(error.streamErrorType);
        }
        return 0;
    };
    // The server promises 100000 bytes and closes after 5000. That must be an error, not a short
    // body that looks complete.
    EXPECT_EQ(streamError(Url("/test/blob?size=100000&truncate=5000")),
              CFWebClientStreamException::StreamError);
    EXPECT_EQ(client.state, CFWebClientState::Failed);
    // A refused connection and, below, a scheme that is not HTTP are reported with the same type
    // as a broken transfer; telling causes apart takes the exception's cause field.
    EXPECT_EQ(streamError("https://127.0.0.1:1/"), CFWebClientStreamException::StreamError);
    EXPECT_EQ(streamError("ftp://api.tovi.example/file"), CFWebClientStreamException::StreamError);

    try {
        // The unescaped space makes the URL malformed. This fails as a std::runtime_error before
        // there is any connection, yet the state must still become Failed so that it does not look
        // like a running request.
        client.GetData("https://api.tovi.example/a b");
        FAIL() << "malformed URL accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Failed allocating __CFHTTPMessage");
    }
    EXPECT_EQ(client.state, CFWebClientState::Failed);

    // Bytes that are not there cannot make a body.
    try {
        client.UploadData(Url("/api/echo"), nullptr, 16);
        FAIL() << "missing body accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Failed allocating __CFData");
    }
    EXPECT_EQ(client.state, CFWebClientState::Failed);

    try {
        // The folder does not exist, so opening the file fails. The separate error type lets a
        // caller tell a local problem from one of the network.
        client.DownloadToFile(Url("/test/blob?size=1"), "/no/such/folder/file");
        FAIL() << "output file opened";
    } catch (const CFWebClientException& error) {
        EXPECT_EQ(error.errorType, CFWebClientErrorType::OutputFileOpen);
    }
}

// A server for the right name whose certificate no trusted authority signed is refused, and a
// trusted one still answers: the trusted certificates are read once and shared by every request.
TEST(WebClientTrustTest, ACertificateNoTrustedAuthoritySignedIsRefused) {
    const std::string dir = "/tmp/untrusted-server";
    std::filesystem::create_directories(dir);
    const std::string cert = dir + "/cert.pem";
    const std::string key = dir + "/key.pem";
    // The certificate is self-signed but carries the right host name, so missing trust is the one
    // reason left to refuse it. "-nodes" leaves the key without a passphrase, so the server can
    // load it unattended.
    std::vector<std::string> args = {"openssl",
                                     "req",
                                     "-x509",
                                     "-newkey",
                                     "ec",
                                     "-pkeyopt",
                                     "ec_paramgen_curve:P-256",
                                     "-nodes",
                                     "-days",
                                     "2",
                                     "-subj",
                                     "/CN=api.tovi.example",
                                     "-addext",
                                     "subjectAltName=DNS:api.tovi.example",
                                     "-keyout",
                                     key,
                                     "-out",
                                     cert};
    // The pointers refer into the strings of args, which must therefore stay unchanged until the
    // spawn. posix_spawnp finds the end of the list by the null pointer.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawnp(&pid, "openssl", nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    // The certificate and key have to be complete on disk before the server that loads them
    // starts.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(status, 0);

    VendorSimProcess::Options options;
    options.port = 0;
    options.extraArgs = {"--cert", cert, "--key", key};
    VendorSimProcess untrusted(options);
    VendorSimProcess::Options trusted_options;
    trusted_options.port = 0;
    VendorSimProcess trusted(trusted_options);
    // The second round repeats both requests with a new client, after the shared certificates have
    // already been used for one refusal and one success. Neither outcome may carry over to the
    // other server.
    for (int round = 0; round < 2; ++round) {
        CFWebClient client;
        EXPECT_THROW(client.GetData(untrusted.Url("/test/blob?size=5")),
                     CFWebClientStreamException);
        EXPECT_EQ(Text(client.GetData(trusted.Url("/test/blob?size=5"))), "abcde");
    }
    std::filesystem::remove_all(dir);
}

TEST_F(WebClientTest, UploadSendsTheBodyAndTheHeaders) {
    CFWebClient client;
    client.requestHeaders = {{"Content-Type", "application/json"}, {"X-Test", "1"}};
    const std::string body = R"({"eventName":"upload-test"})";
    const auto answer =
        nlohmann::json::parse(Text(client.UploadData(Url("/api/echo"), body.data(), body.size())));
    EXPECT_EQ(answer["data"]["method"], "POST");
    EXPECT_EQ(answer["data"]["body"], body);
    EXPECT_EQ(answer["data"]["headers"]["Content-Type"], "application/json");
    EXPECT_EQ(answer["data"]["headers"]["X-Test"], "1");
    // libcurl can add "Expect: 100-continue" to an upload and then hold the body back until the
    // server agrees; the header must not be sent.
    EXPECT_EQ(answer["data"]["headers"].count("Expect"), 0u);
}

}  // namespace
}  // namespace Kestrin::Web

namespace Kestrin::Web {
namespace {

// A transfer that broke leaves its file and what makes continuing it safe.
PartialDownload BrokenTransfer(CFWebClient& client, const std::string& url,
                               const std::string& path) {
    // Declared outside the try block because DownloadToFile fills it through the reference even
    // when it throws; what it holds after the exception is the result.
    PartialDownload partial;
    try {
        client.DownloadToFile(url, path, partial);
        // FAIL() returns without a value and so cannot be used in a function that returns one.
        ADD_FAILURE() << "the transfer was not cut";
    } catch (const CFWebClientStreamException& error) {
        EXPECT_EQ(error.cause, CFWebClientFailureCause::ConnectionLost) << error.detail;
        EXPECT_FALSE(error.detail.empty());
    }
    return partial;
}

class ResumeTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { sim_ = std::make_unique<VendorSimProcess>(); }
    static void TearDownTestSuite() { sim_.reset(); }

    // The size parameter already opens the query, so further knobs must begin with "&".
    static std::string Blob(const std::string& knobs) {
        return sim_->Url("/test/blob?size=" + std::to_string(kSize) + knobs);
    }

    static constexpr size_t kSize = 1000000;
    static std::unique_ptr<VendorSimProcess> sim_;
    // GoogleTest builds a new fixture object for each test, so tests do not share this folder; the
    // cases of a loop inside one test do.
    Testing::TempDir dir_;
};

std::unique_ptr<VendorSimProcess> ResumeTest::sim_;

TEST_F(ResumeTest, ABrokenTransferContinuesFromItsLastByteWithProgressOverTheWholeFile) {
    const std::string path = dir_.Path() + "/file";
    CFWebClient client;
    PartialDownload partial = BrokenTransfer(client, Blob("&cut_at=400000"), path);
    EXPECT_EQ(partial.size, 400000);
    EXPECT_EQ(partial.total, static_cast<int64_t>(kSize));
    // The entity tag is kept with its quotes, since it is compared and sent back exactly as the
    // server wrote it.
    EXPECT_EQ(partial.validator, "\"blob-1000000-0\"");
    EXPECT_EQ(ReadFile(path), Pattern(400000));

    std::vector<std::pair<uint64_t, uint64_t>> reports;
    client.progressCallback = [&reports](uint64_t total, uint64_t received) {
        reports.emplace_back(total, received);
    };
    client.DownloadToFile(Blob(""), path, partial);
    EXPECT_EQ(ReadFile(path), Pattern(kSize));
    EXPECT_EQ(partial.size, static_cast<int64_t>(kSize));
    EXPECT_TRUE(partial.IsWhole());
    EXPECT_EQ(client.resumedFrom, 400000);
    // bytesReceived counts this request alone, 1000000 - 400000 = 600000, while the progress
    // reports count the kept bytes too and so begin at 400000.
    EXPECT_EQ(client.bytesReceived, 600000);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), std::make_pair(uint64_t{kSize}, uint64_t{400000}));
    EXPECT_LT(reports.back().second, kSize);
    // The server's own log proves that a range was sent. A client that fetched the whole file and
    // dropped the first part would leave the same bytes on disk.
    const auto last = sim_->Sent().back();
    EXPECT_EQ(last["status"], 206);
    EXPECT_EQ(last["begin"], 400000);
}

// Continuing is safe only for the same bytes: a changed file, a server that ignores ranges or
// one without a strong validator each get what they can do right.
TEST_F(ResumeTest, OnlyTheSameFileIsContinued) {
    // resumedFrom is 0 where the file has to start over. Revision 1 is the pattern shifted by one
    // byte, beginning with "b", so a file joined from two revisions would differ from it. A weak
    // tag counts as no validator; JudgeAnswer then compares just the start and the total length,
    // and the transfer continues at 300000.
    struct Case {
        const char* name;
        std::string first;   // knobs of the broken transfer
        std::string second;  // knobs of the continuation
        std::string expected;
        int64_t resumedFrom;
    } cases[] = {
        {"changed on the server", "&cut_at=300000", "&revision=1", Pattern(kSize + 1).substr(1), 0},
        {"ranges ignored", "&cut_at=300000", "&ranges=ignore", Pattern(kSize), 0},
        {"no validator: same length", "&cut_at=300000&validator=none", "&validator=none",
         Pattern(kSize), 300000},
        {"weak validator: same length", "&cut_at=300000&validator=weak", "&validator=weak",
         Pattern(kSize), 300000},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string path = dir_.Path() + "/file";
        CFWebClient client;
        PartialDownload partial = BrokenTransfer(client, Blob(test.first), path);
        // Each case has to begin as a real attempt to resume. Without this check, the cases that
        // expect 0 would also pass if the client had simply never asked for a range.
        ASSERT_TRUE(partial.CanResume());
        client.DownloadToFile(Blob(test.second), path, partial);
        EXPECT_EQ(client.resumedFrom, test.resumedFrom);
        EXPECT_TRUE(ReadFile(path) == test.expected) << "the file is not the server's file";
        EXPECT_EQ(partial.size, static_cast<int64_t>(kSize));
    }
}

TEST_F(ResumeTest, AnErrorAnswerLeavesThePartialFileAsItWas) {
    const std::string path = dir_.Path() + "/file";
    CFWebClient client;
    PartialDownload partial = BrokenTransfer(client, Blob("&cut_at=200000"), path);
    // A copy, because the call below takes partial by reference and may change it.
    const PartialDownload before = partial;
    // JudgeAnswer answers Keep for an error status during a resume, so the error page is not
    // written over the 200000 good bytes.
    EXPECT_THROW(client.DownloadToFile(Blob("&status=503"), path, partial),
                 CFWebClientStatusException);
    EXPECT_EQ(ReadFile(path), Pattern(200000));
    EXPECT_EQ(partial.size, before.size);
    EXPECT_EQ(partial.validator, before.validator);
}

// A server failing for a moment (5xx, 429) answers the range request with an error: the bytes
// already there stay, and the next try continues from them.
TEST_F(ResumeTest, APassingServerErrorKeepsTheBytesAlreadyThere) {
    for (const int status : {503, 429, 500}) {
        SCOPED_TRACE(status);
        const std::string path = dir_.Path() + "/file";
        CFWebClient client;
        PartialDownload partial = BrokenTransfer(client, Blob("&cut_at=200000"), path);
        const std::string rule =
            R"({"path":"/test/blob","status":)" + std::to_string(status) + R"(,"count":2})";
        // Posted after the transfer was cut: that request goes to the same path and would
        // otherwise use up one of the rule's two answers.
        client.UploadData(sim_->Url("/_control/rules"), rule.data(), rule.size());
        std::vector<int> statuses;
        DownloadResuming(
            client, Blob(""), path, partial, RetryPolicy{4, std::chrono::milliseconds(10)},
            [&](const CFWebClientException& failure, int, auto) {
                statuses.push_back(
                    static_cast<const CFWebClientStatusException&>(failure).statusCode);
                // The report runs between the failed attempt and the pause, so it sees the file
                // just as that attempt left it.
                EXPECT_EQ(ReadFile(path), Pattern(200000));
            });
        // The rule is spent after two answers, so the third try gets through. Neither failure
        // brought new bytes, so both count against the four retries the policy allows.
        EXPECT_EQ(statuses, (std::vector<int>{status, status}));
        EXPECT_EQ(ReadFile(path), Pattern(kSize));
        const auto last = sim_->Sent().back();
        EXPECT_EQ(last["status"], 206);
        EXPECT_EQ(last["begin"], 200000) << "the transfer started over";
    }
}

// The notice that the server went quiet is taken down by the first bytes that come, also when
// they come in the next try.
TEST_F(ResumeTest, TheStallNoticeEndsWhenAnyTryBringsBytes) {
    const std::string path = dir_.Path() + "/file";
    CFWebClient client;
    client.stallNoticeMs = 200;
    client.timeoutMs = 1500;
    std::vector<uint64_t> notices;
    client.stallCallback = [&notices](uint64_t idle) { notices.push_back(idle); };
    // The answer is held for 3000 ms, beyond the timeout of 1500, so the first try runs out of
    // time. The count of 1 lets the second try through.
    const std::string rule = R"({"path":"/test/blob","hold_ms":3000,"count":1})";
    client.UploadData(sim_->Url("/_control/rules"), rule.data(), rule.size());
    PartialDownload partial;
    std::vector<CFWebClientErrorType> failures;
    DownloadResuming(client, Blob(""), path, partial, RetryPolicy{2, std::chrono::milliseconds(10)},
                     [&](const CFWebClientException& failure, int, auto) {
                         failures.push_back(failure.errorType);
                     });
    EXPECT_EQ(failures, std::vector<CFWebClientErrorType>{CFWebClientErrorType::Timeout});
    EXPECT_EQ(ReadFile(path), Pattern(kSize));
    ASSERT_GE(notices.size(), 2u);
    EXPECT_GE(notices.front(), 1000u);
    // An idle time of 0 is the signal to take the notice down. It has to come even though the
    // silence began in the try before.
    EXPECT_EQ(notices.back(), 0u) << "the notice stayed up while bytes flowed";
}

TEST_F(ResumeTest, DownloadResumingKeepsGoingWhileEachAttemptGetsFurther) {
    const std::string path = dir_.Path() + "/file";
    CFWebClient client;
    PartialDownload partial;
    // The file grows to 300000, 600000 and 900000 bytes in three broken tries, and the fourth
    // brings the last 100000.
    std::vector<int> retries;
    // Every answer breaks after 300000 bytes: four attempts bring the whole file.
    DownloadResuming(
        client, Blob("&truncate=300000"), path, partial,
        RetryPolicy{1, std::chrono::milliseconds(10)},
        [&retries](const CFWebClientException&, int retry, auto) { retries.push_back(retry); });
    EXPECT_EQ(ReadFile(path), Pattern(kSize));
    // Each failure got further than the one before, which sets the counter back, so the report
    // sees 1 every time. Without that, the second failure would exceed the single retry allowed
    // and end the download.
    EXPECT_EQ(retries, (std::vector<int>{1, 1, 1}));

    // A transfer that gets nowhere is given up after the policy's retries, with growing pauses
    // counted from each attempt's start.
    using std::chrono::milliseconds;
    std::vector<milliseconds> pauses;
    PartialDownload none;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(DownloadResuming(client, Blob("&truncate=0"), dir_.Path() + "/none", none,
                                  RetryPolicy{3, milliseconds(50)},
                                  [&pauses](const CFWebClientException&, int, auto pause) {
                                      pauses.push_back(pause);
                                  }),
                 CFWebClientStreamException);
    // The bound holds although the pauses are shortened: a pause is cut by the time its attempt
    // ran, so attempt and pause together still last at least 50, 100 and 200 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(50 + 100 + 200));
    // Three retries mean four attempts. The fourth failure is thrown without a report, so there is
    // no fourth pause.
    ASSERT_EQ(pauses.size(), 3u);
    EXPECT_LE(pauses[0], milliseconds(50));
    EXPECT_LE(pauses[1], milliseconds(100));
    EXPECT_LE(pauses[2], milliseconds(200));

    // An attempt that ran longer than its pause is followed at once.
    pauses.clear();
    // The first try stalls for 300 ms, longer than the planned pause of 200, so the pause left is
    // max(0, 200 - 300) = 0. The second try needs 400000 bytes, below the cut at 600000, and
    // finishes the file.
    PartialDownload slow;
    DownloadResuming(client, Blob("&truncate=600000&stall_ms=300"), dir_.Path() + "/slow", slow,
                     RetryPolicy{1, milliseconds(200)},
                     [&pauses](const CFWebClientException&, int, auto pause) {
                         pauses.push_back(pause);
                     });
    EXPECT_EQ(ReadFile(dir_.Path() + "/slow"), Pattern(kSize));
    EXPECT_EQ(pauses, (std::vector<milliseconds>{milliseconds(0)}));

    // A refusal is not tried again; a cancel ends the pauses.
    PartialDownload refused;
    int reports = 0;
    EXPECT_THROW(DownloadResuming(
                     client, Blob("&status=404"), dir_.Path() + "/refused", refused, RetryPolicy{},
                     [&reports](const CFWebClientException&, int, auto) { ++reports; }),
                 CFWebClientStatusException);
    // A 404 is thrown on before the report is reached, so the callback does not run even once.
    EXPECT_EQ(reports, 0);
    // The report sets the flag just before a pause of nearly 60 seconds. The pause checks the flag
    // before it first sleeps and throws Cancelled, so the test ends at once.
    PartialDownload cancelled;
    try {
        DownloadResuming(
            client, Blob("&truncate=0"), dir_.Path() + "/cancelled", cancelled,
            RetryPolicy{4, std::chrono::seconds(60)},
            [&client](const CFWebClientException&, int, auto) { client.cancelRequested = true; });
        FAIL() << "not cancelled";
    } catch (const CFWebClientException& error) {
        EXPECT_EQ(error.errorType, CFWebClientErrorType::Cancelled);
    }
}

// What a person is told depends on the cause the client finds.
TEST_F(ResumeTest, FailuresNameTheirCause) {
    // A name the server's certificate does not carry.
    std::ofstream("/etc/hosts", std::ios::app) << "127.0.0.1 not-in-the-certificate.test\n";
    // The cases follow a request through its stages: resolving the name, connecting, the secure
    // handshake, the transfer and the status. An entry in the hosts file makes the third name
    // resolve, so that it can get as far as the certificate check.
    struct Case {
        std::string url;
        CFWebClientFailureCause cause;
    } cases[] = {
        {"https://no-such-host.invalid/", CFWebClientFailureCause::NameNotResolved},
        {"https://127.0.0.1:1/", CFWebClientFailureCause::ConnectFailed},
        {"https://not-in-the-certificate.test/test/blob",
         CFWebClientFailureCause::SecureConnection},
        {Blob("&truncate=10"), CFWebClientFailureCause::ConnectionLost},
        {Blob("&status=404"), CFWebClientFailureCause::Status},
    };
    for (const Case& test : cases) {
        CFWebClient client;
        try {
            client.GetData(test.url);
            ADD_FAILURE() << test.url;
        } catch (const CFWebClientException& error) {
            EXPECT_EQ(error.cause, test.cause) << test.url << ": " << error.detail;
            EXPECT_FALSE(error.detail.empty()) << test.url;
        }
    }
}

TEST_F(ResumeTest, SilenceIsReportedAndAQuietHostGetsOnlyAShortProbe) {
    CFWebClient client;
    client.stallNoticeMs = 300;
    std::vector<uint64_t> notices;
    client.stallCallback = [&notices](uint64_t idle) { notices.push_back(idle); };
    EXPECT_EQ(client.GetData(Blob("&hold_ms=2600")).size(), kSize);
    // At least two notices during the 2600 ms of silence, and the closing 0.
    ASSERT_GE(notices.size(), 3u);
    EXPECT_GE(notices.front(), 300u);
    EXPECT_EQ(notices.back(), 0u) << "the end of the silence is reported";

    // A request that ran out of time marks its host; the next one there has a short probe.
    const std::string host = "events.tovi.example";
    client.stallCallback = nullptr;
    client.timeoutMs = 500;
    EXPECT_THROW(client.GetData(sim_->Url("/test/blob?hold_ms=3000", host)), CFWebClientException);
    // The long timeout is restored so that the probe alone can end the next request early. With
    // the whole 60 seconds it would be answered after 30, and the bound of 20 below tells the two
    // apart.
    client.timeoutMs = 60000;
    const auto start = std::chrono::steady_clock::now();
    try {
        client.GetData(sim_->Url("/test/blob?hold_ms=30000", host));
        FAIL() << "no timeout";
    } catch (const CFWebClientException& error) {
        EXPECT_EQ(error.errorType, CFWebClientErrorType::Timeout);
        EXPECT_EQ(error.cause, CFWebClientFailureCause::NoAnswer);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // An answer clears the mark: a slow answer later gets the whole timeout again.
    EXPECT_EQ(client.GetData(sim_->Url("/test/blob?size=3", host)).size(), 3u);
    // The hold of 11 seconds has to be longer than the probe; otherwise this would pass even with
    // the mark still set.
    EXPECT_EQ(client.GetData(sim_->Url("/test/blob?size=3&hold_ms=11000", host)).size(), 3u);
}

// The memory of quiet hosts is the run's: its clients share it, another host keeps its whole
// time, and another run starts without it.
TEST_F(ResumeTest, AQuietHostShortensOnlyItsOwnRequestsInItsOwnRun) {
    const auto run = std::make_shared<QuietHosts>();
    // Makes a new client for each call, so what one request learns about a host can reach the next
    // through the QuietHosts object alone.
    auto client = [](const std::shared_ptr<QuietHosts>& hosts) {
        auto made = std::make_unique<CFWebClient>();
        made->quietHosts = hosts;
        made->timeoutMs = 1500;
        made->quietHostProbeMs = 200;
        return made;
    };
    // The hold of 3000 ms exceeds the timeout of 1500, which marks the host. This client is gone
    // after the statement, while the mark stays in run.
    EXPECT_THROW(client(run)->GetData(sim_->Url("/test/blob?hold_ms=3000", "events.tovi.example")),
                 CFWebClientException);
    ASSERT_TRUE(run->Contains("events.tovi.example"));
    struct Case {
        const char* name;
        std::shared_ptr<QuietHosts> hosts;
        std::string host;
        bool answered;  // within the whole time, not the probe's
    } cases[] = {
        {"another host of the run", run, "api.tovi.example", true},
        {"the quiet host in another run", std::make_shared<QuietHosts>(), "events.tovi.example",
         true},
        {"the quiet host in the same run, another client", run, "events.tovi.example", false},
    };
    // The hold of 700 ms lies between the probe of 200 and the timeout of 1500, so an answer means
    // the whole time was granted. The order matters as well: the first two cases get answers, and
    // neither may clear the mark that the last case relies on.
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        bool answered = true;
        try {
            client(test.hosts)->GetData(sim_->Url("/test/blob?size=3&hold_ms=700", test.host));
        } catch (const CFWebClientException& error) {
            EXPECT_EQ(error.errorType, CFWebClientErrorType::Timeout);
            answered = false;
        }
        EXPECT_EQ(answered, test.answered);
    }
}

}  // namespace
}  // namespace Kestrin::Web
