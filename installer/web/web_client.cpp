#include "web/web_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <stdexcept>
#include <utility>

#include "http_stream.h"

namespace Kestrin::Web {

namespace {

constexpr size_t kReadSize = 2056;
constexpr std::chrono::milliseconds kIdlePoll{5};
// Reads are small; the file gets them gathered into writes of this size. Small
// enough to stay in the processor's cache between the read and the write.
constexpr size_t kFileBufferSize = 256 * 1024;

bool IsBusy(CFWebClientState state) {
    return state == CFWebClientState::Preparing || state == CFWebClientState::Opening ||
           state == CFWebClientState::Reading;
}

// The output of DownloadToFile, and the owner of its descriptor: reads land
// in a buffer that reaches the file in large writes. What was received before
// a failure is still written.
class FileGather {
  public:
    explicit FileGather(const std::string& path)
        : descriptor_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)),
          buffer_(kFileBufferSize) {}
    FileGather(const FileGather&) = delete;
    FileGather& operator=(const FileGather&) = delete;
    ~FileGather() {
        if (descriptor_ >= 0) {
            WriteOut();
            ::close(descriptor_);
        }
    }

    bool IsOpen() const { return descriptor_ >= 0; }

    char* Space() {
        if (buffer_.size() - used_ < kReadSize && !WriteOut()) {
            throw std::runtime_error("Failed writing the output file");
        }
        return buffer_.data() + used_;
    }
    void Commit(size_t count) { used_ += count; }

    // Writes the rest and closes the file.
    void Close() {
        const bool written = WriteOut();
        const bool closed = ::close(std::exchange(descriptor_, -1)) == 0;
        if (!written || !closed) {
            throw std::runtime_error("Failed writing the output file");
        }
    }

  private:
    bool WriteOut() {
        size_t offset = 0;
        while (offset < used_) {
            const ssize_t written = ::write(descriptor_, buffer_.data() + offset, used_ - offset);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                return false;
            }
            offset += static_cast<size_t>(written);
        }
        used_ = 0;
        return true;
    }

    int descriptor_;
    std::vector<char> buffer_;
    size_t used_ = 0;
};

}  // namespace

std::ostream& operator<<(std::ostream& stream, CFWebClientState state) {
    return stream << static_cast<int32_t>(state);
}

std::ostream& operator<<(std::ostream& stream, CFWebClientErrorType type) {
    return stream << static_cast<int32_t>(type);
}

CFWebClient::CFWebClient() = default;
CFWebClient::~CFWebClient() = default;

template <typename Exception>
void CFWebClient::Fail(const Exception& exception) {
    state = CFWebClientState::Failed;
    throw exception;
}

void CFWebClient::TestCancelRequested() {
    if (cancelRequested.load()) {
        Fail(CFWebClientException(CFWebClientErrorType::Cancelled));
    }
}

void CFWebClient::BeginRequest() {
    // Claiming the client and leaving Idle are one step, so that of two
    // callers exactly one gets it.
    auto current = state.load();
    do {
        if (IsBusy(current)) {
            throw std::runtime_error("Client is currently in a request");
        }
    } while (!state.compare_exchange_weak(current, CFWebClientState::Preparing));
    cancelRequested.exchange(false);
    ClearResponse();
}

void CFWebClient::ClearResponse() {
    dataReceived = false;
    bytesReceived = 0;
    contentLength = 0;
    responseHeaders.clear();
}

void CFWebClient::Reset() {
    ClearResponse();
    cancelRequested = false;
    state = CFWebClientState::Idle;
}

void CFWebClient::AssignHeadersToRequest(Platform::HttpMessage& message) {
    for (const auto& [name, value] : requestHeaders) {
        message.SetHeaderFieldValue(name, value);
    }
}

std::unique_ptr<Platform::HttpReadStream> CFWebClient::CreateRequestStream(
    const Platform::HttpMessage& message) {
    auto stream = Platform::HttpReadStream::CreateForHttpRequest(message);
    if (!stream) {
        Fail(std::runtime_error("Failed allocating __CFReadStream"));
    }
    stream->SetShouldAutoredirect(followRedirects);
    return stream;
}

std::unique_ptr<Platform::HttpReadStream> CFWebClient::PrepareRequest(const char* method,
                                                                      const std::string& url,
                                                                      const void* body,
                                                                      uint64_t length) {
    auto message = Platform::HttpMessage::CreateRequest(method, url);
    if (!message) {
        Fail(std::runtime_error("Failed allocating __CFHTTPMessage"));
    }
    TestCancelRequested();
    if (body != nullptr || length != 0) {
        if (!message->SetBody(body, length)) {
            Fail(std::runtime_error("Failed allocating __CFData"));
        }
        TestCancelRequested();
    }
    AssignHeadersToRequest(*message);
    TestCancelRequested();
    auto stream = CreateRequestStream(*message);
    TestCancelRequested();
    return stream;
}

void CFWebClient::OpenRequestStream(Platform::HttpReadStream& stream) {
    state = CFWebClientState::Opening;
    if (!stream.Open()) {
        Fail(CFWebClientStreamException(CFWebClientStreamException::OpenFailed));
    }
    state = CFWebClientState::Reading;
}

void CFWebClient::CheckRequestStreamStatus(Platform::HttpReadStream& stream) {
    switch (stream.GetStatus()) {
        case Platform::StreamStatus::NotOpen:
        case Platform::StreamStatus::Closed:
            Fail(CFWebClientStreamException(CFWebClientStreamException::NotOpen));
        case Platform::StreamStatus::Error:
            stream.GetError();
            Fail(CFWebClientStreamException(CFWebClientStreamException::StreamError));
        default:
            return;
    }
}

bool CFWebClient::GetDownloadSize(Platform::HttpReadStream& stream) {
    const auto header = stream.CopyResponseHeader();
    if (!header || !header->complete) {
        return false;
    }
    auto value = header->FieldValue("Content-Length");
    if (!value) {
        value = header->FieldValue("x-stream-length");
    }
    if (!value) {
        return false;
    }
    contentLength = std::atoll(value->c_str());
    return true;
}

void CFWebClient::ProcessRequestStream(Platform::HttpReadStream& stream, BodySink& sink,
                                       bool reportProgress) {
    auto lastData = std::chrono::steady_clock::now();
    bool sizeKnown = false;
    for (;;) {
        CheckRequestStreamStatus(stream);
        if (stream.GetStatus() == Platform::StreamStatus::AtEnd) {
            return;
        }
        TestCancelRequested();
        if (!sizeKnown) {
            sizeKnown = GetDownloadSize(stream);
        }
        if (stream.HasBytesAvailable()) {
            // The header may have come with these bytes; the first report should know the total.
            if (!sizeKnown) {
                sizeKnown = GetDownloadSize(stream);
            }
            dataReceived = true;
            lastData = std::chrono::steady_clock::now();
            const int64_t count = stream.Read(sink.Space(), kReadSize);
            if (count == -1) {
                Fail(CFWebClientStreamException(CFWebClientStreamException::ReadFailed));
            }
            if (count <= 0) {
                continue;
            }
            if (reportProgress && progressCallback) {
                progressCallback(static_cast<uint64_t>(contentLength),
                                 static_cast<uint64_t>(bytesReceived));
            }
            bytesReceived += count;
            sink.Commit(static_cast<size_t>(count));
            continue;
        }
        const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - lastData);
        if (static_cast<uint64_t>(idle.count()) > timeoutMs) {
            Fail(CFWebClientException(CFWebClientErrorType::Timeout));
        }
        stream.WaitForBytes(kIdlePoll);
    }
}

void CFWebClient::ProcessRequestStreamToBuffer(Platform::HttpReadStream& stream,
                                               std::vector<char>& buffer) {
    class BufferSink : public BodySink {
      public:
        explicit BufferSink(std::vector<char>& buffer) : buffer_(buffer), used_(buffer.size()) {}
        char* Space() override {
            buffer_.resize(used_ + kReadSize);
            return buffer_.data() + used_;
        }
        void Commit(size_t count) override { used_ += count; }
        size_t Used() const { return used_; }

      private:
        std::vector<char>& buffer_;
        size_t used_;
    };
    BufferSink sink(buffer);
    ProcessRequestStream(stream, sink, false);
    buffer.resize(sink.Used());
}

void CFWebClient::GetResponseHeaders(Platform::HttpReadStream& stream) {
    const auto header = stream.CopyResponseHeader();
    if (!header) {
        Fail(CFWebClientException(CFWebClientErrorType::NoResponseHeader));
    }
    if (header->statusCode < 200 || header->statusCode > 399) {
        Fail(CFWebClientStatusException(header->statusCode));
    }
    if (!header->hasFields) {
        Fail(CFWebClientException(CFWebClientErrorType::NoResponseHeaderFields));
    }
    std::map<std::string, std::string> fields;
    for (const auto& [name, value] : header->fields) {
        fields[name] = value;
    }
    responseHeaders = std::move(fields);
}

void CFWebClient::RunRequest(const char* method, const std::string& url, const void* body,
                             uint64_t length,
                             const std::function<void(Platform::HttpReadStream&)>& readBody) {
    // A refused caller must leave the running request's state alone.
    BeginRequest();
    try {
        auto stream = PrepareRequest(method, url, body, length);
        OpenRequestStream(*stream);
        readBody(*stream);
        GetResponseHeaders(*stream);
        state = CFWebClientState::Complete;
    } catch (...) {
        // Whatever escapes, a later request must be able to start.
        if (IsBusy(state.load())) state = CFWebClientState::Failed;
        throw;
    }
}

std::vector<char> CFWebClient::UploadData(const std::string& url, const void* data,
                                          uint64_t length) {
    // An empty body is still a body: the POST says "Content-Length: 0".
    static const char kEmpty = 0;
    std::vector<char> buffer;
    RunRequest(
        "POST", url, data == nullptr && length == 0 ? &kEmpty : data, length,
        [&](Platform::HttpReadStream& stream) { ProcessRequestStreamToBuffer(stream, buffer); });
    return buffer;
}

std::vector<char> CFWebClient::GetData(const std::string& url) {
    std::vector<char> buffer;
    RunRequest("GET", url, nullptr, 0, [&](Platform::HttpReadStream& stream) {
        ProcessRequestStreamToBuffer(stream, buffer);
    });
    return buffer;
}

void CFWebClient::DownloadToFile(const std::string& url, const std::string& outputPath) {
    RunRequest("GET", url, nullptr, 0, [&](Platform::HttpReadStream& stream) {
        FileGather file(outputPath);
        if (!file.IsOpen()) {
            Fail(CFWebClientException(CFWebClientErrorType::OutputFileOpen));
        }
        class FileSink : public BodySink {
          public:
            explicit FileSink(FileGather& file) : file_(file) {}
            char* Space() override { return file_.Space(); }
            void Commit(size_t count) override { file_.Commit(count); }

          private:
            FileGather& file_;
        } sink(file);
        ProcessRequestStream(stream, sink, true);
        file.Close();
    });
}

}  // namespace Kestrin::Web
