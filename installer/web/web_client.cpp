/*
 * Runs one HTTP request at a time per client and delivers the body to a byte vector or to an
 * output file that a later request can continue. The state is atomic and doubles as the claim on
 * the client: it goes from Preparing through Opening and Reading to Complete, or to Failed on an
 * exception. One polling loop reads the stream and handles cancelling, timeouts, stall notices and
 * progress, while a sink decides where the bytes land. The status code is judged after the body
 * has been read, so a sink must settle earlier, in its Start, what to do with an answer. Hosts
 * that timed out are remembered and get a shorter wait next time.
 */
#include "web/web_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "http_stream.h"
#include "range_answer.h"

namespace Kestrin::Web {

namespace {

// The most one read may deliver, and so the room that a sink's Space() must offer on each call.
constexpr size_t kReadSize = 2056;
// The wait handed to the stream when it has no bytes. Cancelling and timeouts are looked at
// between waits, so a longer value makes both respond later.
constexpr std::chrono::milliseconds kIdlePoll{5};
// Reads are small; the file gets them gathered into writes of this size. Small
// enough to stay in the processor's cache between the read and the write.
constexpr size_t kFileBufferSize = 256 * 1024;

// The states in which a request owns the client. Idle, Complete and Failed all allow a new one to
// begin.
bool IsBusy(CFWebClientState state) {
    return state == CFWebClientState::Preparing || state == CFWebClientState::Opening ||
           state == CFWebClientState::Reading;
}

[[noreturn]] void ThrowWriteFailure(int error) {
    throw std::system_error(error, std::generic_category(), "Failed writing the output file");
}

// The output of DownloadToFile, and the owner of its descriptor: reads land
// in a buffer that reaches the file in large writes. What was received before
// a failure is still written. Bytes go to the file from a chosen place on (a continued file
// keeps what it has); in discard mode they go nowhere.
class FileGather {
  public:
    // With keep set the old content survives opening, since StartAt needs it for a continued file;
    // otherwise the file is emptied at once. A failed open does not throw here, so IsOpen must be
    // asked before anything else.
    FileGather(const std::string& path, bool keep)
        : descriptor_(
              ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (keep ? 0 : O_TRUNC), 0666)),
          buffer_(kFileBufferSize) {}
    // A copy would close the same descriptor a second time.
    FileGather(const FileGather&) = delete;
    FileGather& operator=(const FileGather&) = delete;
    ~FileGather() { CloseQuietly(); }

    bool IsOpen() const { return descriptor_ >= 0; }

    // The file's bytes past `offset` are dropped and the next ones land there.
    void StartAt(int64_t offset) {
        // Moving the write position is needed as well as cutting, because ftruncate leaves the
        // position alone. Must run before any bytes are gathered, as buffered ones would land at
        // the new place.
        if (::ftruncate(descriptor_, offset) != 0 || ::lseek(descriptor_, offset, SEEK_SET) < 0) {
            ThrowWriteFailure(errno);
        }
        end_ = offset;
        positioned_ = true;
        discard_ = false;
    }
    void Discard() { discard_ = true; }

    // Returns room for at least kReadSize bytes, valid until the next call. After 127 full reads
    // 261112 of the 262144 bytes are used; the 1032 left are too few, so the next call writes the
    // buffer out first. When discarding, each read overwrites the one before it.
    char* Space() {
        if (discard_) {
            used_ = 0;
        } else if (buffer_.size() - used_ < kReadSize) {
            WriteOut();
        }
        return buffer_.data() + used_;
    }
    // Takes over the bytes just placed at Space(). Discarded ones are not counted, so WriteOut
    // never sees them.
    void Commit(size_t count) {
        if (!discard_) used_ += count;
    }

    // Writes the rest and closes the file.
    void Close() {
        WriteOut();
        // The descriptor is given up before the result is checked, so that the destructor does not
        // close it again when this throws. If WriteOut throws instead, the descriptor is still
        // held and CloseQuietly releases it.
        if (::close(std::exchange(descriptor_, -1)) != 0) {
            ThrowWriteFailure(errno);
        }
    }
    // The same after a failure: what can be written is, and nothing more is reported.
    void CloseQuietly() noexcept {
        if (descriptor_ < 0) {
            return;
        }
        // This also runs from the destructor, possibly while another exception is on its way, so a
        // write failure must not escape.
        try {
            WriteOut();
        } catch (const std::system_error&) {
        }
        ::close(std::exchange(descriptor_, -1));
    }

    // Whether the answer chose where its bytes go; until then the file is as it was.
    bool Positioned() const { return positioned_; }
    // Where the bytes written so far end.
    int64_t End() const { return end_; }

  private:
    // Empties the buffer, repeating after short writes. If 3000 of 5000 bytes are taken and the
    // next write fails, end_ has grown by 3000, so it still tells exactly where the file's good
    // content stops.
    void WriteOut() {
        size_t offset = 0;
        while (offset < used_) {
            const ssize_t written = ::write(descriptor_, buffer_.data() + offset, used_ - offset);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                // What did reach the file stays counted; the rest is lost with the buffer.
                used_ = 0;
                // A write that takes nothing sets no errno, so it is reported as a full disk;
                // retrying it could loop forever.
                ThrowWriteFailure(written < 0 ? errno : ENOSPC);
            }
            offset += static_cast<size_t>(written);
            end_ += written;
        }
        used_ = 0;
    }

    int descriptor_;
    std::vector<char> buffer_;
    // Bytes gathered but not yet written; they are not part of end_.
    size_t used_ = 0;
    int64_t end_ = 0;
    bool positioned_ = false;
    bool discard_ = false;
};

}  // namespace

bool QuietHosts::Contains(const std::string& host) const {
    std::lock_guard lock(mutex_);
    return hosts_.count(host) > 0;
}

// Marking is idempotent: a host already in the wanted state is left as it is. The lock covers a
// single call, so an answer from Contains may be outdated by the time it is used.
void QuietHosts::Mark(const std::string& host, bool quiet) {
    std::lock_guard lock(mutex_);
    if (quiet) {
        hosts_.insert(host);
    } else {
        hosts_.erase(host);
    }
}

std::ostream& operator<<(std::ostream& stream, CFWebClientState state) {
    return stream << static_cast<int32_t>(state);
}

std::ostream& operator<<(std::ostream& stream, CFWebClientErrorType type) {
    return stream << static_cast<int32_t>(type);
}

CFWebClient::CFWebClient() = default;
CFWebClient::~CFWebClient() = default;

// Sets the state before throwing, so whoever handles the exception already finds the client free
// for another request. Being a template keeps the exception's own type; taking a base class here
// would slice it in the throw.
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
    // A failed exchange loads the present state into current, so each retry tests again whether
    // someone else has claimed the client.
    do {
        if (IsBusy(current)) {
            throw std::runtime_error("Client is currently in a request");
        }
    } while (!state.compare_exchange_weak(current, CFWebClientState::Preparing));
    // A cancel left over from before this request must not stop it. From here on a cancel counts.
    cancelRequested.exchange(false);
    ClearResponse();
}

void CFWebClient::ClearResponse() {
    dataReceived = false;
    bytesReceived = 0;
    contentLength = 0;
    resumedFrom = 0;
    responseHeaders.clear();
}

// Meant for use between requests: unlike BeginRequest it sets the state without testing whether a
// request is running.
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

std::unique_ptr<Platform::HttpReadStream> CFWebClient::PrepareRequest(
    const char* method, const std::string& url, const void* body, uint64_t length,
    const std::map<std::string, std::string>& extraHeaders) {
    auto message = Platform::HttpMessage::CreateRequest(method, url);
    if (!message) {
        Fail(std::runtime_error("Failed allocating __CFHTTPMessage"));
    }
    // Kept for the whole request: the quiet host list and the timeout message both use it.
    host_ = message->Host();
    TestCancelRequested();
    // A GET passes null and zero and gets no body at all. An empty upload passes a non-null
    // pointer with length zero and so still reaches SetBody.
    if (body != nullptr || length != 0) {
        if (!message->SetBody(body, length)) {
            Fail(std::runtime_error("Failed allocating __CFData"));
        }
        TestCancelRequested();
    }
    AssignHeadersToRequest(*message);
    // Set after the client's own headers, so that the fields this particular request depends on,
    // such as Range, come last.
    for (const auto& [name, value] : extraHeaders) {
        message->SetHeaderFieldValue(name, value);
    }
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

// Returns for a stream that is still usable, which includes one at its end; the caller tests for
// that next. Fail always throws, so the cases do not run into each other.
void CFWebClient::CheckRequestStreamStatus(Platform::HttpReadStream& stream) {
    switch (stream.GetStatus()) {
        case Platform::StreamStatus::NotOpen:
        case Platform::StreamStatus::Closed:
            Fail(CFWebClientStreamException(CFWebClientStreamException::NotOpen));
        case Platform::StreamStatus::Error:
            Fail(CFWebClientStreamException(CFWebClientStreamException::StreamError,
                                            stream.GetFailureCause(), stream.GetError()));
        default:
            return;
    }
}

// Returns false while the header is incomplete or names no length, and the read loop then asks
// again on later passes. Without a length contentLength stays 0, which therefore also stands for
// an unknown size. Text that is not a number gives 0 too.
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
    using Clock = std::chrono::steady_clock;
    auto lastData = Clock::now();
    bool sizeKnown = false;
    bool started = false;
    // Until the answer begins, a host that went quiet before gets only the probe's time.
    bool answered = false;
    QuietHosts& quiet = *quietHosts;
    // With a timeout of 30000 ms and a probe of 5000 ms, a quiet host gets 5 seconds to begin its
    // answer and others get 30. The minimum keeps the probe from lengthening a shorter timeout.
    const uint64_t firstByteLimit =
        quiet.Contains(host_) ? std::min(timeoutMs, quietHostProbeMs) : timeoutMs;
    uint64_t lastNotice = 0;
    // Tells the sink about the answer once, before it is asked for space. The header pointer is
    // null if there is none, and it is valid only during the call.
    auto start = [&] {
        if (!started) {
            started = true;
            const auto header = stream.CopyResponseHeader();
            sink.Start(header ? &*header : nullptr);
        }
    };
    for (;;) {
        CheckRequestStreamStatus(stream);
        // Tested before cancelling, so a body that has fully arrived is kept even if a cancel came
        // in meanwhile. An empty body reaches start() here, without which a file sink would never
        // choose its position.
        if (stream.GetStatus() == Platform::StreamStatus::AtEnd) {
            start();
            quiet.Mark(host_, false);
            return;
        }
        TestCancelRequested();
        if (!sizeKnown) {
            sizeKnown = GetDownloadSize(stream);
        }
        if (!answered) {
            const auto header = stream.CopyResponseHeader();
            if (header && header->complete) {
                // From now on the full timeout applies, but the idle time keeps running: a header
                // alone does not reset lastData.
                answered = true;
                quiet.Mark(host_, false);
            }
        }
        if (stream.HasBytesAvailable()) {
            // The header may have come with these bytes; the first report should know the total.
            if (!sizeKnown) {
                sizeKnown = GetDownloadSize(stream);
            }
            start();
            dataReceived = true;
            lastData = Clock::now();
            lastNotice = 0;
            // A call with 0 tells the listener that a stall it was shown is over.
            if (stallShown_) {
                stallShown_ = false;
                if (stallCallback) stallCallback(0);
            }
            const int64_t count = stream.Read(sink.Space(), kReadSize);
            if (count == -1) {
                Fail(CFWebClientStreamException(CFWebClientStreamException::ReadFailed,
                                                CFWebClientFailureCause::ConnectionLost,
                                                "reading the answer failed"));
            }
            // Nothing was read this time; the status check at the top of the loop decides whether
            // the stream has ended or failed.
            if (count <= 0) {
                continue;
            }
            // A continued download reports against the whole file: with 1000 bytes already there
            // and a Content-Length of 500, the total is 1500. With no known length the total is
            // just resumedFrom.
            if (reportProgress && progressCallback) {
                progressCallback(static_cast<uint64_t>(resumedFrom + contentLength),
                                 static_cast<uint64_t>(resumedFrom + bytesReceived));
            }
            bytesReceived += count;
            sink.Commit(static_cast<size_t>(count));
            continue;
        }
        const auto idle = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastData).count());
        const uint64_t limit = answered ? timeoutMs : firstByteLimit;
        if (idle > limit) {
            // A stall in the middle of a body marks the host too, so its next request starts with
            // the shorter limit.
            quiet.Mark(host_, true);
            Fail(CFWebClientException(
                CFWebClientErrorType::Timeout, CFWebClientFailureCause::NoAnswer,
                "nothing received from " + host_ + " for " + std::to_string(idle / 1000) + " s"));
        }
        // With a notice time of 3000 ms the callback comes at about 3000, 4000 and 5000 ms of
        // silence. New data sets lastNotice back to 0, so the next stall is reported afresh.
        if (stallCallback && idle >= stallNoticeMs && idle >= lastNotice + 1000) {
            lastNotice = idle;
            stallShown_ = true;
            stallCallback(idle);
        }
        stream.WaitForBytes(kIdlePoll);
    }
}

void CFWebClient::ProcessRequestStreamToBuffer(Platform::HttpReadStream& stream,
                                               std::vector<char>& buffer) {
    class BufferSink : public BodySink {
      public:
        // Starts behind what the vector already holds, so the body is appended.
        explicit BufferSink(std::vector<char>& buffer) : buffer_(buffer), used_(buffer.size()) {}
        char* Space() override {
            // Growing may move the vector's storage, so an earlier pointer from Space() is no
            // longer valid. With 1000 bytes used the vector becomes 3056 long.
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
    // Cuts off the unused room of the last read. If reading throws, this is skipped and the vector
    // keeps that extra tail.
    buffer.resize(sink.Used());
}

void CFWebClient::GetResponseHeaders(Platform::HttpReadStream& stream) {
    const auto header = stream.CopyResponseHeader();
    if (!header) {
        Fail(CFWebClientException(CFWebClientErrorType::NoResponseHeader));
    }
    // Redirect codes pass as well, so with followRedirects off a 302 completes normally and the
    // caller can read its headers.
    if (header->statusCode < 200 || header->statusCode > 399) {
        Fail(CFWebClientStatusException(header->statusCode));
    }
    if (!header->hasFields) {
        Fail(CFWebClientException(CFWebClientErrorType::NoResponseHeaderFields));
    }
    std::map<std::string, std::string> fields;
    for (const auto& [name, value] : header->fields) {
        // When a field name occurs more than once, the last value wins.
        fields[name] = value;
    }
    responseHeaders = std::move(fields);
}

void CFWebClient::RunRequest(const char* method, const std::string& url, const void* body,
                             uint64_t length,
                             const std::function<void(Platform::HttpReadStream&)>& readBody,
                             const std::map<std::string, std::string>& extraHeaders) {
    // A refused caller must leave the running request's state alone.
    BeginRequest();
    try {
        auto stream = PrepareRequest(method, url, body, length, extraHeaders);
        OpenRequestStream(*stream);
        readBody(*stream);
        // Runs after the body is read, so an error status is thrown only then, and the body
        // collected in a vector is lost to the caller.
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
    // What is learned for continuing later is dropped with this local object.
    PartialDownload fresh;
    DownloadToFile(url, outputPath, fresh);
}

void CFWebClient::DownloadToFile(const std::string& url, const std::string& outputPath,
                                 PartialDownload& partial) {
    // Fixed before the request, because the sink changes partial as soon as the answer begins,
    // while the header, the open mode and the judging must agree.
    const bool resuming = partial.CanResume();
    std::map<std::string, std::string> range;
    if (resuming) {
        // Byte positions count from zero: with 1000 bytes in the file, "bytes=1000-" asks for the
        // first missing one onward. If-Range makes the server send the whole content instead if it
        // has changed since.
        range["Range"] = "bytes=" + std::to_string(partial.size) + "-";
        if (!partial.validator.empty()) {
            range["If-Range"] = partial.validator;
        }
    }
    class FileSink : public BodySink {
      public:
        FileSink(CFWebClient& client, FileGather& file, PartialDownload& partial, bool resuming)
            : client_(client), file_(file), partial_(partial), resuming_(resuming) {}

        void Start(const Platform::ResponseHeader* header) override {
            const AnswerForFile answer = JudgeAnswer(partial_, resuming_, header);
            switch (answer.kind) {
                case AnswerForFile::Keep:
                    // The body is still read to its end but goes nowhere, and both the file and
                    // partial stay as they were.
                    file_.Discard();
                    return;
                case AnswerForFile::Mismatch:
                    file_.StartAt(0);
                    // Cleared before Fail throws, so the next attempt starts from nothing instead
                    // of asking for the same range again.
                    partial_ = PartialDownload{};
                    client_.Fail(CFWebClientStreamException(CFWebClientStreamException::StreamError,
                                                            CFWebClientFailureCause::ConnectionLost,
                                                            answer.reason));
                case AnswerForFile::Continue:
                    file_.StartAt(answer.from);
                    client_.resumedFrom = answer.from;
                    break;
                case AnswerForFile::Fresh:
                    file_.StartAt(0);
                    break;
            }
            // Recorded before the first byte is stored, so that a download broken off later can
            // still be continued.
            partial_.total = answer.total;
            partial_.validator = answer.validator;
        }
        char* Space() override { return file_.Space(); }
        void Commit(size_t count) override { file_.Commit(count); }

      private:
        CFWebClient& client_;
        FileGather& file_;
        PartialDownload& partial_;
        bool resuming_;
    };
    RunRequest(
        "GET", url, nullptr, 0,
        [&](Platform::HttpReadStream& stream) {
            FileGather file(outputPath, resuming);
            if (!file.IsOpen()) {
                Fail(CFWebClientException(
                    CFWebClientErrorType::OutputFileOpen, CFWebClientFailureCause::OutputFile,
                    "cannot open " + outputPath + ": " + std::generic_category().message(errno)));
            }
            FileSink sink(*this, file, partial, resuming);
            // Until the answer chose a place for its bytes, the file is what it was.
            auto settle = [&] {
                if (file.Positioned()) partial.size = file.End();
            };
            try {
                ProcessRequestStream(stream, sink, true);
                file.Close();
            } catch (...) {
                // Must come before settle: it writes out what is buffered, and partial.size has to
                // include those bytes.
                file.CloseQuietly();
                settle();
                throw;
            }
            settle();
        },
        range);
}

}  // namespace Kestrin::Web
