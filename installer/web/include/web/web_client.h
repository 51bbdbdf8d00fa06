#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Kestrin::Web {

namespace Platform {
class HttpMessage;
class HttpReadStream;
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

// Written as their numbers, as the failure reports quote them.
std::ostream& operator<<(std::ostream& stream, CFWebClientState state);
std::ostream& operator<<(std::ostream& stream, CFWebClientErrorType type);

// Deliberately not derived from std::exception: handlers of standard errors
// must not swallow transport failures.
class CFWebClientException {
  public:
    explicit CFWebClientException(CFWebClientErrorType type) : errorType(type) {}

    CFWebClientErrorType errorType;
    std::string message;
};

class CFWebClientStatusException : public CFWebClientException {
  public:
    explicit CFWebClientStatusException(int32_t status)
        : CFWebClientException(CFWebClientErrorType::Status), statusCode(status) {}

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

    explicit CFWebClientStreamException(StreamExceptionErrorType type)
        : CFWebClientException(CFWebClientErrorType::Stream), streamErrorType(type) {}

    StreamExceptionErrorType streamErrorType;
};

// One HTTP/1.1 request at a time, synchronously on the calling thread. Only
// cancelRequested may be touched by another thread while a request runs.
class CFWebClient {
  public:
    // (announced total, bytes received before the chunk about to be written)
    using ProgressCallback = std::function<void(uint64_t total, uint64_t received)>;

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

  private:
    // Where body bytes go: each read lands in Space(), room for one read, and
    // Commit keeps the count that was read.
    class BodySink {
      public:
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
                    const std::function<void(Platform::HttpReadStream&)>& readBody);
    std::unique_ptr<Platform::HttpReadStream> PrepareRequest(const char* method,
                                                             const std::string& url,
                                                             const void* body, uint64_t length);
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
};

}  // namespace Kestrin::Web
