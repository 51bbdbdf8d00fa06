#pragma once

// The platform's HTTP read stream, as the web client polls it. One
// implementation per platform (http_stream_linux.cpp: libcurl multi).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "web/web_client.h"

namespace Kestrin::Web::Platform {

enum class StreamStatus { NotOpen, Opening, Open, Reading, Writing, AtEnd, Closed, Error };

struct ResponseHeader {
    bool complete = false;
    int32_t statusCode = 0;
    bool hasFields = false;
    // In arrival order; a repeated name appears several times.
    std::vector<std::pair<std::string, std::string>> fields;

    // Field names compare without regard to case, as HTTP defines them.
    std::optional<std::string> FieldValue(const std::string& name) const;
};

// A request message: method, target, header fields and body.
class HttpMessage {
  public:
    // Null when the URL is not a well-formed ASCII URL.
    static std::unique_ptr<HttpMessage> CreateRequest(const std::string& method,
                                                      const std::string& url);

    bool SetBody(const void* data, uint64_t length);
    void SetHeaderFieldValue(const std::string& name, const std::string& value);

    const std::string& Method() const { return method_; }
    const std::string& Url() const { return url_; }
    // Lower case, as the URL names them.
    const std::string& Scheme() const { return scheme_; }
    const std::string& Host() const { return host_; }
    const std::vector<char>& Body() const { return body_; }
    bool HasBody() const { return has_body_; }
    const std::vector<std::pair<std::string, std::string>>& HeaderFields() const {
        return header_fields_;
    }

  private:
    HttpMessage(std::string method, std::string url, std::string scheme, std::string host)
        : method_(std::move(method)),
          url_(std::move(url)),
          scheme_(std::move(scheme)),
          host_(std::move(host)) {}

    std::string method_;
    std::string url_;
    std::string scheme_;
    std::string host_;
    std::vector<char> body_;
    bool has_body_ = false;
    std::vector<std::pair<std::string, std::string>> header_fields_;
};

class HttpReadStream {
  public:
    // Null when the platform cannot create a stream for the message.
    static std::unique_ptr<HttpReadStream> CreateForHttpRequest(const HttpMessage& message);
    ~HttpReadStream();  // closes the stream

    void SetShouldAutoredirect(bool follow);
    bool Open();
    StreamStatus GetStatus();
    // The platform's description of the failure behind StreamStatus::Error.
    std::string GetError();
    // The same failure, sorted into what a person is told.
    CFWebClientFailureCause GetFailureCause();
    // The proxy this request goes through; "" for a direct connection.
    const std::string& Proxy() const;
    bool HasBytesAvailable();
    // A count, 0, or -1 on error.
    int64_t Read(char* buffer, size_t capacity);
    // The idle poll: returns after at most `limit`, earlier when the
    // connection has something to deliver.
    void WaitForBytes(std::chrono::milliseconds limit);
    // The header of the final response; nothing before any has arrived.
    std::optional<ResponseHeader> CopyResponseHeader();

    struct Impl;

  private:
    explicit HttpReadStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace Kestrin::Web::Platform
