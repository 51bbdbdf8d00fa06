#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Kestrin::Web {

namespace Platform {
class HttpMessage;
class HttpReadStream;
struct ResponseHeader;
}  // namespace Platform

enum class CFWebClientState : int32_t {
    Idle = 0,
    Preparing = 1,
    Opening = 2,
    Reading = 3,
    Complete = 4,
    Failed = 5,
};

enum class CFWebClientErrorType : int32_t {
    Status = 1,
    Stream = 2,
    Timeout = 3,
    Cancelled = 4,
    NoResponseHeader = 5,
    NoResponseHeaderFields = 6,
    OutputFileOpen = 7,
};

// What went wrong on the way, as far as the client can tell: the words a person is given
// depend on it, and so does whether trying again can help.
enum class CFWebClientFailureCause : int32_t {
    Unknown = 0,
    NameNotResolved,          // the host's name does not resolve: no network, or no such host
    ConnectFailed,            // nothing accepted the connection, or the network is unreachable
    SecureConnection,         // TLS could not be set up, or the server's certificate was refused
    ProxyUnreachable,         // the proxy named for the address does not answer
    ProxyAuthentication,      // the proxy asks for credentials, and none were set for it
    ConnectionLost,           // the connection broke before the answer was whole
    NoAnswer,                 // nothing arrived for longer than the idle timeout
    Status,                   // the server answered with an error status
    OutputFile,               // the output file could not be opened or written
    ProxyCredentialsRefused,  // the proxy refused the credentials set for it
};

// Written as their numbers, as the failure reports quote them.
std::ostream& operator<<(std::ostream& stream, CFWebClientState state);
std::ostream& operator<<(std::ostream& stream, CFWebClientErrorType type);

// Deliberately not derived from std::exception: handlers of standard errors
// must not swallow transport failures.
class CFWebClientException {
  public:
    explicit CFWebClientException(CFWebClientErrorType type) : errorType(type) {}
    CFWebClientException(CFWebClientErrorType type, CFWebClientFailureCause cause,
                         std::string detail)
        : errorType(type), cause(cause), detail(std::move(detail)) {}

    CFWebClientErrorType errorType;
    std::string message;
    CFWebClientFailureCause cause = CFWebClientFailureCause::Unknown;
    // The technical line: the platform's own words, for the log and the error's details.
    std::string detail;
};

class CFWebClientStatusException : public CFWebClientException {
  public:
    explicit CFWebClientStatusException(int32_t status)
        : CFWebClientException(CFWebClientErrorType::Status, CFWebClientFailureCause::Status,
                               "HTTP status " + std::to_string(status)),
          statusCode(status) {}

    int32_t statusCode;
};

class CFWebClientStreamException : public CFWebClientException {
  public:
    enum StreamExceptionErrorType : int32_t {
        OpenFailed = 1,
        NotOpen = 2,
        StreamError = 3,
        ReadFailed = 4,
    };

    explicit CFWebClientStreamException(StreamExceptionErrorType type,
                                        CFWebClientFailureCause cause = {}, std::string detail = {})
        : CFWebClientException(CFWebClientErrorType::Stream, cause, std::move(detail)),
          streamErrorType(type) {}

    StreamExceptionErrorType streamErrorType;
};

// A file that a broken transfer left behind, and what makes continuing it safe: the server's
// strong validator (ETag) for that version of the file, or at least the file's whole length.
struct PartialDownload {
    int64_t size = 0;       // bytes on disk that belong to the file
    int64_t total = -1;     // the whole file's length as the server announced it; -1 unknown
    std::string validator;  // the server's strong ETag; "" when it gave none

    // Worth asking for the rest: something is there, and the server's answer can be checked.
    bool CanResume() const { return size > 0 && (!validator.empty() || total > 0); }
    bool IsWhole() const { return total > 0 && size == total; }
};

// Hosts whose last request found nothing arriving for a whole idle timeout. The next request to
// such a host gets only a short probe for its answer to begin: a server that stopped answering
// then costs one full timeout in a run, not one per request. An answer clears the mark. One per
// run, shared by the run's clients; another host's time is never shortened.
class QuietHosts {
  public:
    bool Contains(const std::string& host) const;
    void Mark(const std::string& host, bool quiet);

  private:
    mutable std::mutex mutex_;
    std::set<std::string> hosts_;
};

// One HTTP/1.1 request at a time, synchronously on the calling thread. Only
// cancelRequested may be touched by another thread while a request runs.
class CFWebClient {
  public:
    // (announced total, bytes received before the chunk about to be written); for a continued
    // file both count from the file's first byte.
    using ProgressCallback = std::function<void(uint64_t total, uint64_t received)>;
    // Called on the request's thread once nothing has arrived for stallNoticeMs, then about
    // every second while it lasts (with the time since the last byte), and once with 0 when
    // bytes flow again, in this request or a later one of the same client.
    using StallCallback = std::function<void(uint64_t idleMs)>;

    CFWebClient();
    ~CFWebClient();
    CFWebClient(const CFWebClient&) = delete;
    CFWebClient& operator=(const CFWebClient&) = delete;

    // "POST" of the given bytes; returns the response body.
    std::vector<char> UploadData(const std::string& url, const void* data, uint64_t length);
    // "GET"; returns the response body.
    std::vector<char> GetData(const std::string& url);
    // "GET" streamed into outputPath (created or truncated). On failure the
    // bytes written so far stay in the file.
    void DownloadToFile(const std::string& url, const std::string& outputPath);
    // The same, continuing `partial` (outputPath's bytes) when it can: asks for the bytes from
    // partial.size on, valid only for the same file ("If-Range" with its validator, or a
    // "Content-Range" of the same whole length). An answer with the whole file starts the file
    // anew. An error answer leaves a partial file as it was. `partial` describes the file
    // afterwards, also when the request failed.
    void DownloadToFile(const std::string& url, const std::string& outputPath,
                        PartialDownload& partial);

    // The host the current (or last) request asked; for the request's own thread, e.g. in its
    // stall callback.
    const std::string& CurrentHost() const { return host_; }

    // Makes the client ready for a new request after a request was abandoned from outside (a
    // checkpoint that left it mid-way); not while a request runs.
    void Reset();

    // Atomic so that a second caller is refused reliably.
    std::atomic<CFWebClientState> state{CFWebClientState::Idle};
    std::atomic<bool> cancelRequested{false};
    bool followRedirects = true;
    uint64_t timeoutMs = 120000;
    bool dataReceived = false;
    std::map<std::string, std::string> requestHeaders;
    std::map<std::string, std::string> responseHeaders;
    int64_t contentLength = 0;
    int64_t bytesReceived = 0;
    ProgressCallback progressCallback;
    // Where the current answer's body starts in the output file: 0, or the size of the
    // partial file that a range answer continues.
    int64_t resumedFrom = 0;
    StallCallback stallCallback;
    uint64_t stallNoticeMs = 15000;
    // The run's memory of quiet hosts; each client has its own unless the run gives one.
    std::shared_ptr<QuietHosts> quietHosts = std::make_shared<QuietHosts>();
    uint64_t quietHostProbeMs = 10000;

  private:
    // Where body bytes go: each read lands in Space(), room for one read, and
    // Commit keeps the count that was read.
    class BodySink {
      public:
        // The answer's header, before the first body byte (or at the end of an empty body).
        virtual void Start(const Platform::ResponseHeader*) {}
        virtual char* Space() = 0;
        virtual void Commit(size_t count) = 0;

      protected:
        ~BodySink() = default;
    };

    void BeginRequest();
    void ClearResponse();
    // The steps every request takes: claims the client, sends, hands the stream to readBody,
    // reads the response's header, and leaves a failed request's client ready for the next.
    void RunRequest(const char* method, const std::string& url, const void* body, uint64_t length,
                    const std::function<void(Platform::HttpReadStream&)>& readBody,
                    const std::map<std::string, std::string>& extraHeaders = {});
    std::unique_ptr<Platform::HttpReadStream> PrepareRequest(
        const char* method, const std::string& url, const void* body, uint64_t length,
        const std::map<std::string, std::string>& extraHeaders);
    void OpenRequestStream(Platform::HttpReadStream& stream);
    void AssignHeadersToRequest(Platform::HttpMessage& message);
    std::unique_ptr<Platform::HttpReadStream> CreateRequestStream(
        const Platform::HttpMessage& message);
    void ProcessRequestStreamToBuffer(Platform::HttpReadStream& stream, std::vector<char>& buffer);
    void ProcessRequestStream(Platform::HttpReadStream& stream, BodySink& sink,
                              bool reportProgress);
    void CheckRequestStreamStatus(Platform::HttpReadStream& stream);
    bool GetDownloadSize(Platform::HttpReadStream& stream);
    void GetResponseHeaders(Platform::HttpReadStream& stream);
    void TestCancelRequested();

    template <typename Exception>
    [[noreturn]] void Fail(const Exception& exception);

    // The current request's host, as its URL names it.
    std::string host_;
    // A stall notice is up; the first bytes of any later request take it down.
    bool stallShown_ = false;
};

}  // namespace Kestrin::Web
