// HTTP read streams on the libcurl multi interface. The transfer advances
// only when the owner polls, and little is held at a time: the write callback
// pauses the transfer once kPendingLimit bytes wait for the reader, so a
// download never piles up in memory.

#define CURL_STRICTER
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "foundation/unique_pointer.h"
#include "http_stream.h"
#include "proxy.h"
#include "web/url_text.h"

namespace Kestrin::Web::Platform {

namespace {

using Utilities::Pointer::CFUniquePointer;
using EasyHandle = CFUniquePointer<CURL*, curl_easy_cleanup>;
using MultiHandle = CFUniquePointer<CURLM*, curl_multi_cleanup>;
using HeaderList = CFUniquePointer<curl_slist*, curl_slist_free_all>;
using UrlHandle = CFUniquePointer<CURLU*, curl_url_cleanup>;
using StoreHandle = CFUniquePointer<X509_STORE*, X509_STORE_free>;

// Larger receive chunks mean fewer pause/resume rounds per megabyte.
constexpr long kReceiveBufferSize = 128 * 1024;
constexpr long kMaxRedirects = 16;
// Received bytes held for the reader before the transfer is paused.
constexpr size_t kPendingLimit = 256 * 1024;

void EnsureGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The trusted certificates, read once per process from the bundle libcurl would read for each
// connection: parsing the system's bundle costs more than the rest of a handshake, and every
// request makes a connection of its own. Null when it cannot be read: libcurl then reads it.
X509_STORE* SharedTrustStore() {
    static const StoreHandle store = [] {
        StoreHandle loaded;
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        if (info == nullptr || info->cainfo == nullptr) {
            return loaded;
        }
        loaded.reset(X509_STORE_new());
        if (loaded && X509_STORE_load_file(loaded.get(), info->cainfo) != 1) {
            loaded.reset();
        }
        if (loaded && info->capath != nullptr) {
            X509_STORE_load_path(loaded.get(), info->capath);
        }
        return loaded;
    }();
    return store.get();
}

CURLcode UseSharedTrustStore(CURL*, void* ssl_context, void*) {
    // The context takes its own reference.
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), SharedTrustStore());
    return CURLE_OK;
}

bool IsAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string Trim(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

}  // namespace

std::unique_ptr<HttpMessage> HttpMessage::CreateRequest(const std::string& method,
                                                        const std::string& url) {
    EnsureGlobalInit();
    if (url.empty() || !IsAscii(url)) {
        return nullptr;
    }
    UrlHandle parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return nullptr;
    }
    auto part = [&parsed](CURLUPart which) {
        char* value = nullptr;
        if (curl_url_get(parsed.get(), which, &value, 0) != CURLUE_OK || value == nullptr) {
            return std::string();
        }
        std::string text(value);
        curl_free(value);
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return text;
    };
    return std::unique_ptr<HttpMessage>(
        new HttpMessage(method, url, part(CURLUPART_SCHEME), part(CURLUPART_HOST)));
}

struct HttpReadStream::Impl {
    MultiHandle multi;
    EasyHandle easy;
    HeaderList headers;
    bool attached = false;
    bool closed = false;
    bool done = false;
    CURLcode result = CURLE_OK;
    bool paused = false;
    bool body_started = false;
    bool follow_redirects = false;
    bool opened = false;
    std::string proxy;
    // The desktop's answer while it is looked up; the handle joins the multi once it is there.
    std::unique_ptr<DesktopProxyLookup> lookup;
    std::string url;
    char error_text[CURL_ERROR_SIZE] = {};

    // The chunk handed over by libcurl and not yet read.
    std::vector<char> pending;
    size_t pending_offset = 0;

    // Header block of the latest response; a new status line starts a new one.
    bool has_header = false;
    bool header_ended = false;
    ResponseHeader header;

    ~Impl() {
        if (attached) {
            curl_multi_remove_handle(multi.get(), easy.get());
        }
    }

    size_t Pending() const { return pending.size() - pending_offset; }

    static size_t OnBody(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const size_t length = size * count;
        if (self->Pending() >= kPendingLimit) {
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        self->body_started = true;
        if (self->pending_offset > 0) {
            self->pending.erase(
                self->pending.begin(),
                self->pending.begin() + static_cast<ptrdiff_t>(self->pending_offset));
            self->pending_offset = 0;
        }
        self->pending.insert(self->pending.end(), data, data + length);
        return length;
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Impl*>(user);
        const size_t length = size * count;
        self->OnHeaderLine(std::string(data, length));
        return length;
    }

    void OnHeaderLine(const std::string& raw) {
        if (raw.rfind("HTTP/", 0) == 0) {
            has_header = true;
            header_ended = false;
            header = ResponseHeader{};
            header.hasFields = true;
            const auto space = raw.find(' ');
            if (space != std::string::npos) {
                header.statusCode = std::atoi(raw.c_str() + space + 1);
            }
            return;
        }
        if (!has_header) {
            return;
        }
        const std::string line = Trim(raw);
        if (line.empty()) {
            header_ended = true;
            return;
        }
        if ((raw[0] == ' ' || raw[0] == '\t') && !header.fields.empty()) {
            header.fields.back().second += " " + line;
            return;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            return;
        }
        header.fields.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }

    // Joins the handle to the multi once the proxy is known; false when it cannot be.
    bool Attach() {
        if (attached || done) {
            return true;
        }
        if (lookup) {
            if (!lookup->Wait(std::chrono::milliseconds(0))) {
                return true;
            }
            proxy = lookup->Proxy();
            lookup.reset();
            if (curl_easy_setopt(easy.get(), CURLOPT_PROXY, proxy.c_str()) != CURLE_OK) {
                return false;
            }
        }
        if (curl_multi_add_handle(multi.get(), easy.get()) != CURLM_OK) {
            return false;
        }
        attached = true;
        Perform();
        return true;
    }

    // Ends the exchange as failed before it began.
    void FailToAttach() {
        done = true;
        result = CURLE_FAILED_INIT;
    }

    void Perform() {
        if (!attached || done) {
            return;
        }
        int running = 0;
        curl_multi_perform(multi.get(), &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE) {
                done = true;
                result = message->data.result;
            }
        }
    }

    void Resume() {
        if (paused) {
            paused = false;
            // Hands the held-back chunk to OnBody at once.
            curl_easy_pause(easy.get(), CURLPAUSE_CONT);
        }
    }
};

HttpReadStream::HttpReadStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpReadStream::~HttpReadStream() = default;

std::unique_ptr<HttpReadStream> HttpReadStream::CreateForHttpRequest(const HttpMessage& message) {
    EnsureGlobalInit();
    auto impl = std::make_unique<Impl>();
    impl->multi.reset(curl_multi_init());
    impl->easy.reset(curl_easy_init());
    if (!impl->multi || !impl->easy) {
        return nullptr;
    }
    CURL* easy = impl->easy.get();
    bool ok = true;
    auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
    set(curl_easy_setopt(easy, CURLOPT_URL, message.Url().c_str()));
    set(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1));
    // Only the web's own schemes, also after a redirect.
    set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects));
    set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize));
    set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::OnBody));
    set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, impl.get()));
    set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::OnHeader));
    set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, impl.get()));
    set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, impl->error_text));
    // The proxy is chosen here, environment and desktop alike, so that the request knows what
    // it goes through; libcurl reads no proxy variable of its own. The desktop's is looked up
    // once the stream is opened, while the caller polls.
    const EnvironmentProxy environment = EnvironmentProxyFor(message.Scheme(), message.Host());
    impl->proxy = environment.proxy;
    impl->url = message.Url();
    set(curl_easy_setopt(easy, CURLOPT_PROXY, impl->proxy.c_str()));
    if (!environment.named) {
        impl->proxy.clear();
        impl->lookup = std::make_unique<DesktopProxyLookup>(impl->url);
    }
    set(curl_easy_setopt(easy, CURLOPT_NOPROXY, ""));
    if (SharedTrustStore() != nullptr) {
        set(curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr));
        set(curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr));
        set(curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &UseSharedTrustStore));
    }

    if (message.Method() == "GET") {
        set(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
    } else if (message.Method() == "POST") {
        set(curl_easy_setopt(easy, CURLOPT_POST, 1L));
    } else {
        set(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, message.Method().c_str()));
    }
    if (message.HasBody()) {
        const auto& body = message.Body();
        set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(body.size())));
        set(curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.data()));
    }

    bool has_content_type = false;
    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) {
            ok = false;
            return;
        }
        list = grown;
        impl->headers.release();
        impl->headers.reset(list);
    };
    for (const auto& [name, value] : message.HeaderFields()) {
        if (strcasecmp(name.c_str(), "Content-Type") == 0) has_content_type = true;
        // "Name;" sends a field with an empty value; "Name:" would remove it.
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    // The platform adds no body type of its own, and does not wait for a
    // "100 Continue" before sending the body.
    if (!has_content_type && message.HasBody()) append("Content-Type:");
    append("Expect:");
    set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, impl->headers.get()));
    if (!ok) {
        return nullptr;
    }
    return std::unique_ptr<HttpReadStream>(new HttpReadStream(std::move(impl)));
}

void HttpReadStream::SetShouldAutoredirect(bool follow) {
    impl_->follow_redirects = follow;
    curl_easy_setopt(impl_->easy.get(), CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
}

bool HttpReadStream::Open() {
    if (impl_->opened || impl_->closed) {
        return false;
    }
    impl_->opened = true;
    return impl_->Attach();
}

StreamStatus HttpReadStream::GetStatus() {
    if (impl_->closed) return StreamStatus::Closed;
    if (!impl_->opened) return StreamStatus::NotOpen;
    if (!impl_->attached) {
        if (impl_->done) return StreamStatus::Error;
        return StreamStatus::Opening;
    }
    if (impl_->Pending() > 0 || !impl_->done) {
        return impl_->body_started ? StreamStatus::Reading : StreamStatus::Open;
    }
    return impl_->result == CURLE_OK ? StreamStatus::AtEnd : StreamStatus::Error;
}

std::string HttpReadStream::GetError() {
    if (!impl_->done || impl_->result == CURLE_OK) {
        return "";
    }
    std::string text =
        impl_->error_text[0] != '\0' ? impl_->error_text : curl_easy_strerror(impl_->result);
    if (!impl_->proxy.empty()) {
        text += " (through the proxy " + UrlForDisplay(impl_->proxy) + ")";
    }
    return text;
}

CFWebClientFailureCause HttpReadStream::GetFailureCause() {
    using Cause = CFWebClientFailureCause;
    if (!impl_->done) {
        return Cause::Unknown;
    }
    long connect_code = 0;
    curl_easy_getinfo(impl_->easy.get(), CURLINFO_HTTP_CONNECTCODE, &connect_code);
    if (!impl_->proxy.empty()) {
        // 407 asks for credentials; some proxies refuse wrong ones with 401.
        if (connect_code == 407 || connect_code == 401) {
            return UrlHasCredentials(impl_->proxy) ? Cause::ProxyCredentialsRefused
                                                   : Cause::ProxyAuthentication;
        }
        // The proxy answered the tunnel request and could not reach the server.
        if (connect_code >= 500) return Cause::ConnectFailed;
    }
    switch (impl_->result) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_PROXY:
            return Cause::ProxyUnreachable;
        case CURLE_COULDNT_RESOLVE_HOST:
            return Cause::NameNotResolved;
        case CURLE_COULDNT_CONNECT:
            // No tunnel answer at all: the proxy itself did not take the connection.
            return impl_->proxy.empty() ? Cause::ConnectFailed
                   : connect_code == 0  ? Cause::ProxyUnreachable
                                        : Cause::ConnectFailed;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_USE_SSL_FAILED:
            return Cause::SecureConnection;
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
        case CURLE_WEIRD_SERVER_REPLY:
            return Cause::ConnectionLost;
        case CURLE_OPERATION_TIMEDOUT:
            return Cause::NoAnswer;
        case CURLE_WRITE_ERROR:
            return Cause::OutputFile;
        default:
            return Cause::Unknown;
    }
}

const std::string& HttpReadStream::Proxy() const {
    return impl_->proxy;
}

bool HttpReadStream::HasBytesAvailable() {
    if (!impl_->attached) {
        if (!impl_->Attach()) impl_->FailToAttach();
        return false;
    }
    if (impl_->Pending() == 0) {
        impl_->Resume();
        if (impl_->Pending() == 0) impl_->Perform();
    }
    return impl_->Pending() > 0;
}

int64_t HttpReadStream::Read(char* buffer, size_t capacity) {
    if (!impl_->attached || impl_->closed) {
        return -1;
    }
    const size_t count = std::min(capacity, impl_->Pending());
    if (count == 0) {
        return 0;
    }
    std::memcpy(buffer, impl_->pending.data() + impl_->pending_offset, count);
    impl_->pending_offset += count;
    if (impl_->Pending() == 0) {
        impl_->pending.clear();
        impl_->pending_offset = 0;
    }
    return static_cast<int64_t>(count);
}

void HttpReadStream::WaitForBytes(std::chrono::milliseconds limit) {
    if (impl_->opened && impl_->lookup) {
        impl_->lookup->Wait(limit);
        if (!impl_->Attach()) impl_->FailToAttach();
        return;
    }
    if (!impl_->attached || impl_->done || impl_->Pending() > 0 || impl_->paused) {
        return;
    }
    int ready = 0;
    curl_multi_poll(impl_->multi.get(), nullptr, 0, static_cast<int>(limit.count()), &ready);
}

std::optional<ResponseHeader> HttpReadStream::CopyResponseHeader() {
    if (!impl_->has_header) {
        return std::nullopt;
    }
    ResponseHeader copy = impl_->header;
    // An interim answer or a redirect about to be followed is not the
    // response; once the body starts or the exchange ended, it is.
    const int32_t status = copy.statusCode;
    const bool interim = status < 200 || (impl_->follow_redirects && status >= 300 &&
                                          status < 400 && copy.FieldValue("Location"));
    copy.complete = impl_->header_ended && (!interim || impl_->body_started || impl_->done);
    return copy;
}

}  // namespace Kestrin::Web::Platform
