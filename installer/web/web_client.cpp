#include "installer/web/web_client.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <stdexcept>

#include "installer/web/http_stream.h"

namespace Kestrin::Web {

namespace {

constexpr size_t kReadSize = 2056;
constexpr std::chrono::milliseconds kIdlePoll{5};
constexpr size_t kFileBufferSize = 64 * 1024;

bool IsBusy(CFWebClientState state) {
    return state == CFWebClientState::Preparing || state == CFWebClientState::Opening ||
           state == CFWebClientState::Reading;
}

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
    dataReceived = false;
    bytesReceived = 0;
    contentLength = 0;
    responseHeaders.clear();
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

void CFWebClient::ProcessRequestStream(Platform::HttpReadStream& stream, const ChunkSink& sink,
                                       bool reportProgress) {
    std::array<char, kReadSize + 1> scratch{};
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
            const int64_t count = stream.Read(scratch.data(), kReadSize);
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
            sink(scratch.data(), static_cast<size_t>(count));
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
    ProcessRequestStream(
        stream,
        [&buffer](const char* bytes, size_t count) {
            buffer.insert(buffer.end(), bytes, bytes + count);
        },
        false);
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

std::vector<char> CFWebClient::RunToBuffer(const char* method, const std::string& url,
                                           const void* body, uint64_t length) {
    // A refused caller must leave the running request's state alone.
    BeginRequest();
    try {
        auto stream = PrepareRequest(method, url, body, length);
        OpenRequestStream(*stream);
        std::vector<char> buffer;
        ProcessRequestStreamToBuffer(*stream, buffer);
        GetResponseHeaders(*stream);
        state = CFWebClientState::Complete;
        return buffer;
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
    return RunToBuffer("POST", url, data == nullptr && length == 0 ? &kEmpty : data, length);
}

std::vector<char> CFWebClient::GetData(const std::string& url) {
    return RunToBuffer("GET", url, nullptr, 0);
}

void CFWebClient::DownloadToFile(const std::string& url, const std::string& outputPath) {
    BeginRequest();
    try {
        auto stream = PrepareRequest("GET", url, nullptr, 0);
        OpenRequestStream(*stream);
        // Fewer, larger writes to the file; the body still passes through in 2056-byte reads.
        std::vector<char> fileBuffer(kFileBufferSize);
        std::ofstream file;
        file.rdbuf()->pubsetbuf(fileBuffer.data(), static_cast<std::streamsize>(fileBuffer.size()));
        file.open(outputPath, std::ios::binary | std::ios::out | std::ios::trunc);
        if (!file.is_open()) {
            Fail(CFWebClientException(CFWebClientErrorType::OutputFileOpen));
        }
        ProcessRequestStream(
            *stream,
            [this, &file](const char* bytes, size_t count) {
                if (!file.write(bytes, static_cast<std::streamsize>(count))) {
                    Fail(std::runtime_error("Failed writing " + std::to_string(count) +
                                            " bytes to the output file"));
                }
            },
            true);
        file.close();
        if (file.fail()) {
            Fail(std::runtime_error("Failed writing the output file"));
        }
        GetResponseHeaders(*stream);
        state = CFWebClientState::Complete;
    } catch (...) {
        if (IsBusy(state.load())) state = CFWebClientState::Failed;
        throw;
    }
}

}  // namespace Kestrin::Web
