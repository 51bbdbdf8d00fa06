/*
 * Runs an HTTPS server that plays the vendor's services: update answers, package downloads, signed
 * feeds, event intake and test endpoints. Run blocks the stop signals, builds a Server and serves
 * until a signal arrives. Every route's handler runs inside Wrap, which records the request and
 * turns exceptions into a 400. Most routes then gather knobs from rules and query, let a status
 * knob answer first, and pass a body to Send, where delays and cuts are applied. JSON answers go
 * through Answer for masking and signing, downloads through SendRanged. Handlers can run at the
 * same time, so the shared lists and logs are locked.
 */
#include "vendor_sim.h"

#include <openssl/rand.h>
#include <signal.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "feeds.h"
#include "foundation/hashing.h"
#include "foundation/strings.h"
#include "knobs.h"
#include "messaging/shared_names.h"
#include "package.h"
#include "signer.h"

namespace Kestrin::VendorSim {

namespace {

using nlohmann::json;
using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// The most body bytes handed to the library in one write, and the largest text Send passes on
// whole. The blob pattern table is sized from it too.
constexpr size_t kWriteChunk = 64 * 1024;
// Limits each list kept in memory; the log files on disk are not limited.
constexpr size_t kMaxRecorded = 10000;

std::string ErrorPage(int status) {
    const char* reason = status == 400   ? "Bad Request"
                         : status == 403 ? "Forbidden"
                         : status == 404 ? "Not Found"
                         : status == 500 ? "Internal Server Error"
                         : status == 503 ? "Service Unavailable"
                                         : "Error";
    const std::string title = std::to_string(status) + " " + reason;
    return "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head><body><h1>" + title +
           "</h1><p>Tovi vendor services (development)</p></body></html>\n";
}

std::string HexDigest(const std::string& bytes) {
    return Utilities::String::ToHex(Utilities::Hashing::SHA256HashBuffer(
        bytes.data(), bytes.size(), bytes.empty() ? 1 : bytes.size()));
}

// Body bytes: a text, or the blob pattern ('a' to 'z' over and over, from a shift).
struct Body {
    // Null for a pattern body, whose bytes are computed from size and shift; size is set in both
    // cases.
    std::shared_ptr<const std::string> text;
    size_t size = 0;
    size_t shift = 0;
    std::string digest;  // of the text, when known

    static Body Text(std::string value) {
        return Shared(std::make_shared<const std::string>(std::move(value)));
    }
    static Body Shared(std::shared_ptr<const std::string> value, std::string digest = "") {
        Body body;
        // Read before the pointer is moved away on the next line; the other order would
        // dereference a null pointer.
        body.size = value->size();
        body.text = std::move(value);
        body.digest = std::move(digest);
        return body;
    }
    static Body Pattern(size_t size, size_t shift = 0) {
        Body body;
        body.size = size;
        // The alphabet repeats after 26 bytes, so shifts 1 and 27 mean the same bytes and, once
        // reduced, also give the same tag.
        body.shift = shift % 26;
        return body;
    }
    // Names these bytes: another content gets another tag.
    std::string Tag() const {
        if (!text) return "blob-" + std::to_string(size) + "-" + std::to_string(shift);
        // The package brings its digest along, so a ranged download does not hash the whole
        // archive again; other texts are hashed here.
        return (digest.empty() ? HexDigest(*text) : digest).substr(0, 32);
    }
    // Points at the byte at `offset`. The table has 26 letters more than a chunk, so from any
    // start between 0 and 25 a full kWriteChunk can be read, and no caller may read more at once.
    // Offset 30 with shift 1 starts at index 31 % 26 = 5, the letter 'f'.
    const char* At(size_t offset) const {
        static const std::string pattern = [] {
            std::string bytes(kWriteChunk + 26, '\0');
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
            return bytes;
        }();
        return text ? text->data() + offset : pattern.data() + (offset + shift) % 26;
    }
};

void SleepMs(int64_t ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Where each answer's body bytes went: one JSON line per answer, once it is over.
class SentLog {
  public:
    explicit SentLog(std::string path) : path_(std::move(path)) {}

    void Add(const std::string& path, int status, size_t begin, size_t bytes) {
        // An empty path turns this log off.
        if (path_.empty()) return;
        const json entry = {{"path", path}, {"status", status}, {"begin", begin}, {"bytes", bytes}};
        // Held until the temporary stream has written and closed the file, so lines of answers
        // that end together do not mix.
        std::lock_guard lock(mutex_);
        std::ofstream(path_, std::ios::app) << entry.dump() << "\n";
    }

  private:
    std::string path_;
    std::mutex mutex_;
};

// The part of a body one answer carries: [begin, end).
struct Slice {
    size_t begin = 0;
    size_t end = 0;
};

// Sends `slice` of `body` with status `status`, misbehaving as the knobs say.
void Send(httplib::Response& res, const Knobs& knobs, int status, const Body& body, Slice slice,
          const std::string& type, SentLog& sent, const std::string& path) {
    // Waits inside the handler, before the library has sent anything, so the client does not even
    // see a status line; stall_ms below waits in the body writer instead.
    SleepMs(knobs.hold_ms);
    res.status = status;
    const size_t length = slice.end - slice.begin;
    // Large bodies stream from the shared bytes instead of being copied into the response.
    const bool shaped = knobs.stall_ms > 0 || knobs.drip_ms > 0 || knobs.truncate >= 0 ||
                        knobs.cut_at >= 0 || knobs.chunked || knobs.stream_length || !body.text ||
                        length > kWriteChunk || slice.begin > 0;
    // The plain way sends the whole text, which is why a slice that starts after byte 0 must be
    // streamed. It is logged when handed to the library, with its full size.
    if (!shaped) {
        res.set_content(*body.text, type);
        sent.Add(path, status, 0, body.size);
        return;
    }
    // The last byte sent before the connection is cut, relative to the slice.
    size_t stop = length;
    // truncate counts bytes of this answer, while cut_at is a position in the whole body. With
    // cut_at 1000, a slice from 400 stops after 600 bytes, and one from 1000 on is not cut, so a
    // client that resumes there gets the rest.
    if (knobs.truncate >= 0) stop = std::min(stop, static_cast<size_t>(knobs.truncate));
    if (knobs.cut_at >= 0 && static_cast<size_t>(knobs.cut_at) > slice.begin) {
        stop = std::min(stop, static_cast<size_t>(knobs.cut_at) - slice.begin);
    }
    // The writer runs after this function has returned and may be copied by the library, so the
    // stall flag and the byte count live in shared objects that all copies see. The body is
    // captured by value, which keeps its text alive for as long.
    auto stalled = std::make_shared<bool>(false);
    auto count = std::make_shared<std::atomic<size_t>>(0);
    auto write = [knobs, body, slice, stop, stalled, count](size_t offset, size_t limit,
                                                            httplib::DataSink& sink) {
        // Only the first call stalls; later writes go out without this wait.
        if (!*stalled) {
            *stalled = true;
            SleepMs(knobs.stall_ms);
        }
        if (offset >= stop) return false;  // closes the connection short of the announced length
        // The chunk limit also respects what Body::At can offer for a pattern. With stop at 100000
        // and no lower limit from the library, the writes are 65536 and 34464 bytes.
        size_t bytes = std::min({limit, stop - offset, kWriteChunk});
        if (knobs.drip_ms > 0) {
            // One byte goes out per call, with a wait before each but the first: 10 bytes at 5 ms
            // take 9 waits, 45 ms.
            if (offset > 0) SleepMs(knobs.drip_ms);
            bytes = 1;
        }
        // A failed write ends the answer before its bytes are counted, so the log holds only what
        // the library accepted.
        if (!sink.write(body.At(slice.begin + offset), bytes)) return false;
        *count += bytes;
        return true;
    };
    // The library calls this at the end whether the answer succeeded or not, so the flag is
    // ignored and the counted bytes tell how far it got. The log is captured by reference and must
    // outlive the response.
    auto done = [&sent, path, status, slice, count](bool) {
        sent.Add(path, status, slice.begin, *count);
    };
    if (knobs.chunked || knobs.stream_length) {
        // A chunked answer has no Content-Length, so this header can tell the client the full
        // length, even when the body is cut earlier.
        if (knobs.stream_length) res.set_header("x-stream-length", std::to_string(length));
        res.set_chunked_content_provider(
            type,
            [write, length](size_t offset, httplib::DataSink& sink) {
                // The end must be tested before calling write: at the full length write returns
                // false, which would break the connection instead of sending the closing chunk.
                if (offset >= length) {
                    sink.done();
                    return true;
                }
                return write(offset, kWriteChunk, sink);
            },
            done);
        return;
    }
    // Announces the whole slice even when stop is lower; that difference is what makes a cut
    // visible to the client.
    res.set_content_provider(length, type, write, done);
}

void Send(httplib::Response& res, const Knobs& knobs, int status, const Body& body,
          const std::string& type, SentLog& sent, const std::string& path) {
    Send(res, knobs, status, body, Slice{0, body.size}, type, sent, path);
}

// The first byte a "Range: bytes=N-" or "bytes=N-M" asks for; nothing for another form.
std::optional<size_t> RangeStart(const std::string& range) {
    const std::string prefix = "bytes=";
    // A comma means several ranges, which are not supported; the caller then sends the full body.
    if (range.rfind(prefix, 0) != 0 || range.find(',') != std::string::npos) return std::nullopt;
    const std::string spec = range.substr(prefix.size());
    const auto dash = spec.find('-');
    // A dash in front is the suffix form: "bytes=-500" means the last 500 bytes, not a start at
    // 500.
    if (dash == std::string::npos || dash == 0) return std::nullopt;
    try {
        // The end of "bytes=500-999" is dropped and 500 returned. A start without digits, or too
        // large for the type, throws and counts as no range.
        return static_cast<size_t>(std::stoull(spec.substr(0, dash)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Holds all state of one simulator. The constructor loads keys, package and rules, so a bad
// setting throws before a port is bound; Serve then blocks its thread, and Stop is called from
// another one.
class Server {
  public:
    explicit Server(const Options& options)
        : options_(options),
          production_(options.productionKeyFile),
          staging_(options.stagingKeyFile),
          server_(options.certFile.c_str(), options.keyFile.c_str()) {
        // A package file given in the options is served byte for byte; otherwise the archive is
        // built from the product folder. Either way it stays in memory for the life of the server.
        if (!options.packageFile.empty()) {
            std::ifstream file(options.packageFile, std::ios::binary);
            if (!file) throw std::runtime_error("cannot read " + options.packageFile);
            std::ostringstream bytes;
            bytes << file.rdbuf();
            package_ = std::make_shared<const std::string>(bytes.str());
        } else {
            package_ =
                std::make_shared<const std::string>(
                    BuildPackage(options.productFolder, ScratchPath(), options.withVkdb));
        }
        package_digest_ = HexDigest(*package_);
        for (const std::string& rule : options.rules) rules_.Add(json::parse(rule));
        // The library's constructor does not throw on a bad certificate or key, so its state has
        // to be asked for.
        if (!server_.is_valid()) throw std::runtime_error("cannot load the TLS certificate or key");
        Routes();
    }

    int Serve() {
        int port = options_.port;
        if (port == 0) {
            port = server_.bind_to_any_port(options_.listen);
            if (port < 0) throw std::runtime_error("cannot bind " + options_.listen);
        } else if (!server_.bind_to_port(options_.listen.c_str(), port)) {
            throw std::runtime_error("cannot bind " + options_.listen + ":" + std::to_string(port));
        }
        if (!options_.portFile.empty()) {
            // The rename makes the port file appear with its content complete. The test fixture
            // reads it as soon as it exists, and writing it in place could show it an empty file.
            // The stream is a temporary, closed before the rename, and the port is already bound
            // by then.
            const std::string temporary = options_.portFile + ".tmp";
            std::ofstream(temporary) << port << "\n";
            std::rename(temporary.c_str(), options_.portFile.c_str());
        }
        std::cerr << "vendor-sim: listening on https://" << options_.listen << ":" << port
                  << std::endl;
        // Blocks until the server is stopped.
        return server_.listen_after_bind() ? 0 : 1;
    }

    void Stop() { server_.stop(); }

  private:
    std::string ScratchPath() const {
        const char* tmp = std::getenv("TMPDIR");
        // The process id keeps simulators that start side by side from building in the same file.
        return std::string(tmp ? tmp : "/tmp") + "/vendor-sim-package-" + std::to_string(getpid()) +
               ".zip";
    }

    Knobs KnobsFor(const httplib::Request& req) {
        Knobs knobs;
        // Matching uses up a rule's count, so a handler must call this once per request. The query
        // is applied after the rules and so has the last word on a knob that both set.
        ApplyKnobs(knobs, rules_.Match(req.path));
        ApplyKnobs(knobs, KnobsFromQuery(req.params));
        return knobs;
    }

    static std::string HostOf(const httplib::Request& req) {
        std::string host = req.get_header_value("Host");
        const auto colon = host.rfind(':');
        // Drops the port: "api.tovi.example:8443" becomes "api.tovi.example", which can be
        // compared with the configured host.
        return colon == std::string::npos ? host : host.substr(0, colon);
    }

    const Signer* SignerFor(const httplib::Request& req, const Knobs& knobs) const {
        // Null means the answer goes out unsigned. A named key wins over the host; any other value
        // of the knob leaves the choice to the Host header.
        if (knobs.sign == "none") return nullptr;
        if (knobs.sign == "staging") return &staging_;
        if (knobs.sign == "production") return &production_;
        return HostOf(req) == options_.stagingApiHost ? &staging_ : &production_;
    }

    // A signed API answer, masked when the request asked for it.
    void Answer(const httplib::Request& req, httplib::Response& res, const Knobs& knobs,
                const std::string& text) {
        // The order matters: mask, encode, sign, tamper. The signature covers the text as sent, so
        // for a masked answer it is over the Base64 form and a client must verify before it
        // decodes.
        std::string body = text;
        std::string key;
        const bool obfuscate =
            knobs.obfuscate || req.get_header_value("X-Integrity-Force-Obfuscate") == "1";
        if (obfuscate && !text.empty()) {
            // A mask length of 0 gives an empty key: the text is then not changed by the XOR, but
            // it is still Base64 encoded.
            key.resize(static_cast<size_t>(knobs.mask_len));
            if (!key.empty() && RAND_bytes(reinterpret_cast<unsigned char*>(key.data()),
                                           static_cast<int>(key.size())) != 1) {
                throw std::runtime_error("no random bytes");
            }
            std::string masked = text;
            // The key repeats over the text: with 16 key bytes, byte 20 is masked with key byte 4.
            // The same XOR restores the text.
            for (size_t i = 0; i < masked.size() && !key.empty(); ++i)
                masked[i] ^= key[i % key.size()];
            body = Base64Encode(masked);
        }
        if (!body.empty()) {
            // Without a signer neither header is set, so a masked body then arrives without its
            // key. An empty body is not signed at all.
            if (const Signer* signer = SignerFor(req, knobs)) {
                res.set_header("X-Integrity-Vorn-S", signer->SignBody(body));
                if (obfuscate && !knobs.no_key)
                    res.set_header("X-Integrity-Vorn-K", signer->WrapKey(key));
            }
        }
        // Done after signing, so the signature no longer fits. Flipping the lowest bit of the
        // middle byte, byte 50 of 101, keeps the length as it was.
        if (knobs.tamper && !body.empty()) body[body.size() / 2] ^= 0x01;
        Reply(req, res, knobs, 200, Body::Text(std::move(body)), "application/json");
    }

    json Envelope(const Knobs& knobs, json data) const {
        // Simulates an error of the API, not of HTTP: Answer still sends status 200, and the data
        // that the route prepared is discarded.
        if (knobs.api_status != 0) {
            return {{"status", knobs.api_status},
                    {"errorMessage", knobs.api_message},
                    {"data", nullptr}};
        }
        return {{"status", 0}, {"data", std::move(data)}};
    }

    // Status knobs answer before the route does.
    bool AnsweredByStatus(const httplib::Request& req, httplib::Response& res, const Knobs& knobs) {
        // Zero means that no status was asked for. On true the answer is complete and the route
        // must return at once.
        if (knobs.status == 0) return false;
        // HTTP allows no body with 1xx, 204 and 304, so these get an empty text instead of an
        // error page.
        const bool empty = knobs.status == 204 || knobs.status == 304 || knobs.status < 200;
        Reply(req, res, knobs, knobs.status, Body::Text(empty ? "" : ErrorPage(knobs.status)),
              "text/html");
        return true;
    }

    void Reply(const httplib::Request& req, httplib::Response& res, const Knobs& knobs, int status,
               const Body& body, const std::string& type) {
        Send(res, knobs, status, body, type, sent_, req.path);
    }

    // A body that can be asked for in parts: it carries a strong ETag (the knobs may drop it,
    // weaken it or name it), and a "Range: bytes=N-" gets the rest from N, unless "If-Range"
    // names another ETag or the knobs say to ignore ranges.
    void SendRanged(const httplib::Request& req, httplib::Response& res, const Knobs& knobs,
                    const Body& body, const std::string& type) {
        // A blob of 1024 bytes without shift gets "blob-1024-0" in quotes. Any validator value
        // other than "none" and "weak" is used as the tag itself.
        std::string etag = "\"" + body.Tag() + "\"";
        if (knobs.validator == "none") {
            etag.clear();
        } else if (knobs.validator == "weak") {
            etag = "W/" + etag;
        } else if (!knobs.validator.empty()) {
            etag = "\"" + knobs.validator + "\"";
        }
        if (!etag.empty()) res.set_header("ETag", etag);
        // Ranges are answered here; the server library must not apply them a second time.
        const_cast<httplib::Request&>(req).ranges.clear();
        // The ETag is still sent here, but no Accept-Ranges, and the client gets the full body
        // whatever range it asked for.
        if (knobs.ranges == "ignore") {
            Reply(req, res, knobs, 200, body, type);
            return;
        }
        res.set_header("Accept-Ranges", "bytes");
        const auto start = RangeStart(req.get_header_value("Range"));
        const std::string ifRange = req.get_header_value("If-Range");
        // If-Range needs a strong match: a weak tag fails even when the client repeats it exactly,
        // and with no tag any If-Range fails. The client then gets the full body with 200 and has
        // to start over.
        const bool sameFile = ifRange.empty() || (ifRange == etag && etag.rfind("W/", 0) != 0);
        if (!start || !sameFile) {
            Reply(req, res, knobs, 200, body, type);
            return;
        }
        if (*start >= body.size) {
            res.set_header("Content-Range", "bytes */" + std::to_string(body.size));
            Reply(req, res, knobs, 416, Body::Text(""), type);
            return;
        }
        // The last position is inclusive: from 1000 of 1024 bytes the header reads "bytes
        // 1000-1023/1024" and 24 bytes follow.
        res.set_header("Content-Range", "bytes " + std::to_string(*start) + "-" +
                                            std::to_string(body.size - 1) + "/" +
                                            std::to_string(body.size));
        Send(res, knobs, 206, body, Slice{*start, body.size}, type, sent_, req.path);
    }

    // The package served, and its digest (the real package's computed once). A revision is the
    // same package with its last bytes changed, as a file replaced on the server.
    Body PackageBody(const Knobs& knobs) const {
        if (knobs.package == "empty") return Body::Text("");
        if (knobs.package == "notzip") return Body::Text("This is not a zip archive.\n");
        if (knobs.revision != 0) {
            // Works on a copy, as other answers may be streaming the shared package. Revision 7
            // overwrites the last 10 bytes with "revision 7": the size stays, while digest and
            // ETag change. A package shorter than the mark is replaced by it entirely.
            std::string changed = *package_;
            const std::string mark = "revision " + std::to_string(knobs.revision);
            changed.replace(changed.size() - std::min(changed.size(), mark.size()),
                            std::min(changed.size(), mark.size()), mark);
            return Body::Text(std::move(changed));
        }
        return Body::Shared(package_, package_digest_);
    }
    std::string PackageDigest(const Knobs& knobs) const {
        const Body body = PackageBody(knobs);
        // The same pointer means the untouched package, whose digest is stored; any other body is
        // hashed for each request.
        return body.text == package_ ? package_digest_ : HexDigest(*body.text);
    }

    void Record(const httplib::Request& req) {
        json headers = json::object();
        // Assigning by name keeps only the last value when a header is repeated; the same goes for
        // query parameters below.
        for (const auto& [name, value] : req.headers) headers[name] = value;
        json params = json::object();
        for (const auto& [name, value] : req.params) params[name] = value;
        json entry = {{"method", req.method},
                      {"host", HostOf(req)},
                      {"path", req.path},
                      {"query", params},
                      {"headers", headers}};
        // A body over 65536 bytes is left out of the record altogether, not shortened.
        if (!req.body.empty() && req.body.size() <= 65536) entry["body"] = req.body;
        Append(requests_, entry, options_.requestsLog);
    }

    void Append(std::vector<json>& list, const json& entry, const std::string& logPath) {
        std::lock_guard lock(record_mutex_);
        // Makes room before adding, so a list never exceeds the limit and loses its oldest entry
        // first; the log file still gets every entry.
        if (list.size() >= kMaxRecorded) list.erase(list.begin());
        list.push_back(entry);
        if (!logPath.empty()) {
            std::ofstream log(logPath, std::ios::app);
            log << entry.dump() << "\n";
        }
    }

    json Recorded(const std::vector<json>& list) {
        std::lock_guard lock(record_mutex_);
        // The list is copied under the lock, and the caller turns the copy into text after it is
        // released.
        return json(list);
    }

    Handler Wrap(Handler handler) {
        return [this, handler](const httplib::Request& req, httplib::Response& res) {
            // Control calls are not recorded, so a test that polls the lists does not find its own
            // polling in them.
            if (req.path.rfind("/_control/", 0) != 0) Record(req);
            try {
                handler(req, res);
            } catch (const std::exception& error) {
                // Anything a handler throws, such as a body that is not JSON or a size that is too
                // small, is reported to the client as a 400 with the reason.
                res.status = 400;
                res.set_content(std::string("vendor-sim: ") + error.what() + "\n", "text/plain");
            }
        };
    }

    void Routes() {
        server_.Get(R"(/api/updates/([^/]+)/([^/]+))", Wrap([this](const auto& req, auto& res) {
                        const Knobs knobs = KnobsFor(req);
                        if (AnsweredByStatus(req, res, knobs)) return;
                        json data = nullptr;
                        // With "none" the data stays null: a successful envelope that offers no
                        // update.
                        if (knobs.update != "none") {
                            std::string hash = PackageDigest(knobs);
                            if (knobs.update == "upper")
                                std::transform(hash.begin(), hash.end(), hash.begin(), ::toupper);
                            // Built from the Host header as received, port included, so the
                            // download comes back to this server under the name and port the
                            // client used.
                            std::string url = "https://" + req.get_header_value("Host") +
                                              "/downloads/tovi-1.2.3.zip";
                            // The package knob travels in the URL so that the download serves the
                            // bytes whose hash was just announced. A download_url knob replaces
                            // the whole address, including this query.
                            if (!knobs.package.empty()) url += "?package=" + knobs.package;
                            if (!knobs.download_url.empty()) url = knobs.download_url;
                            data = {{Shared::kClientUpdateDownloadUrl, url},
                                    {Shared::kClientUpdateDownloadHash, hash},
                                    {"version", {{"major", 1}, {"minor", 2}, {"build", 3}}}};
                        }
                        Answer(req, res, knobs, Envelope(knobs, data).dump());
                    }));
        // Any name below /downloads/ gives the package; the version in the address is not looked
        // at.
        server_.Get(R"(/downloads/.+)", Wrap([this](const auto& req, auto& res) {
                        const Knobs knobs = KnobsFor(req);
                        if (AnsweredByStatus(req, res, knobs)) return;
                        SendRanged(req, res, knobs, PackageBody(knobs), "application/zip");
                    }));
        server_.Get(
            R"(/api/sig/([a-z-]+)/(.*))", Wrap([this](const auto& req, auto& res) {
                const Knobs knobs = KnobsFor(req);
                if (AnsweredByStatus(req, res, knobs)) return;
                const std::string feed = req.matches[1];
                if (!IsFeed(feed)) {
                    Reply(req, res, knobs, 404, Body::Text(ErrorPage(404)), "text/html");
                    return;
                }
                // A count from the knobs wins, even 0; a negative one means not given and falls
                // back to the start-up option.
                const int64_t entries = knobs.entries >= 0 ? knobs.entries : options_.feedEntries;
                // The rest of the path is the version the client holds, and may be empty. When
                // BuildFeed returns null for a client that is up to date, the envelope carries
                // null data.
                Answer(req, res, knobs,
                       Envelope(knobs, BuildFeed(feed, req.matches[2], entries, knobs.bad_rule))
                           .dump());
            }));
        server_.Post("/api/client/merge", Wrap([this](const auto& req, auto& res) {
                         const Knobs knobs = KnobsFor(req);
                         if (AnsweredByStatus(req, res, knobs)) return;
                         // A body that is not JSON throws, and Wrap answers 400.
                         const json request = json::parse(req.body);
                         if (!request.contains("actualId") || !request.contains("suggestedId")) {
                             // Missing ids are an API error: HTTP 200, status 1 in the envelope,
                             // and signed like any other answer.
                             Answer(req, res, knobs,
                                    json{{"status", 1},
                                         {"errorMessage", "actualId and suggestedId required"}}
                                        .dump());
                             return;
                         }
                         Answer(req, res, knobs, Envelope(knobs, nullptr).dump());
                     }));
        server_.Post("/api/threat/event-fs", Wrap([this](const auto& req, auto& res) {
                         const Knobs knobs = KnobsFor(req);
                         if (AnsweredByStatus(req, res, knobs)) return;
                         Answer(req, res, knobs, Envelope(knobs, nullptr).dump());
                     }));
        server_.Post("/event", Wrap([this](const auto& req, auto& res) {
                         const Knobs knobs = KnobsFor(req);
                         // Returning here comes before the event is stored, so an event refused by
                         // a status knob is missing from the event list, though its request has
                         // been recorded.
                         if (AnsweredByStatus(req, res, knobs)) return;
                         json event;
                         try {
                             event = json::parse(req.body);
                         } catch (const json::exception&) {
                             Reply(req, res, knobs, 400, Body::Text(ErrorPage(400)), "text/html");
                             return;
                         }
                         Append(events_, event, options_.eventsLog);
                         Reply(req, res, knobs, 200, Body::Text(""), "application/json");
                     }));
        server_.Get(
            "/r/install", Wrap([this](const auto& req, auto& res) {
                const Knobs knobs = KnobsFor(req);
                if (AnsweredByStatus(req, res, knobs)) return;
                Reply(req, res, knobs, 200,
                      Body::Text("<!DOCTYPE html>\n<html><head><title>Tovi</title></head><body>"
                                 "<h1>Tovi is installed</h1></body></html>\n"),
                      "text/html");
            }));

        // One handler serves GET and POST, so both show the client what arrived in the same form.
        const Handler echo = Wrap([this](const auto& req, auto& res) {
            const Knobs knobs = KnobsFor(req);
            if (AnsweredByStatus(req, res, knobs)) return;
            json headers = json::object();
            for (const auto& [name, value] : req.headers) headers[name] = value;
            Answer(
                req, res, knobs,
                Envelope(knobs, {{"method", req.method}, {"headers", headers}, {"body", req.body}})
                    .dump());
        });
        server_.Get("/api/echo", echo);
        server_.Post("/api/echo", echo);
        server_.Get(
            "/api/test/sized", Wrap([this](const auto& req, auto& res) {
                Knobs knobs = KnobsFor(req);
                if (AnsweredByStatus(req, res, knobs)) return;
                // An envelope whose text is exactly `size` bytes.
                const std::string frame = R"({"status":0,"data":""})";
                // The frame is 22 characters long, so size 100 adds 78 times 'x'. Anything smaller
                // than the frame, a missing size included, throws and becomes a 400. Masking makes
                // the sent text longer than `size`.
                const size_t size = static_cast<size_t>(std::max<int64_t>(knobs.size, 0));
                if (size < frame.size())
                    throw std::invalid_argument("size below " + std::to_string(frame.size()));
                Answer(req, res, knobs,
                       R"({"status":0,"data":")" + std::string(size - frame.size(), 'x') + R"("})");
            }));
        server_.Get("/api/test/empty", Wrap([this](const auto& req, auto& res) {
                        const Knobs knobs = KnobsFor(req);
                        if (AnsweredByStatus(req, res, knobs)) return;
                        Reply(req, res, knobs, 200, Body::Text(""), "application/json");
                    }));
        server_.Get("/test/blob", Wrap([this](const auto& req, auto& res) {
                        const Knobs knobs = KnobsFor(req);
                        // With a size given, a status knob does not bring up the error page: the
                        // blob itself is sent with that status. Without a size the page is sent as
                        // elsewhere.
                        if (knobs.size < 0 && AnsweredByStatus(req, res, knobs)) return;
                        const int status = knobs.status != 0 ? knobs.status : 200;
                        // The size defaults to 1024, and the revision shifts the alphabet:
                        // revision 1 starts with 'b', and revision 26 equals revision 0.
                        const Body blob =
                            Body::Pattern(static_cast<size_t>(knobs.size < 0 ? 1024 : knobs.size),
                                          static_cast<size_t>(knobs.revision));
                        // Only a 200 takes part in ranges and ETags; other statuses send the plain
                        // blob.
                        if (status == 200) {
                            SendRanged(req, res, knobs, blob, "application/octet-stream");
                        } else {
                            Reply(req, res, knobs, status, blob, "application/octet-stream");
                        }
                    }));
        server_.Get("/test/redirect", Wrap([](const auto& req, auto& res) {
                        // Knobs are not read on this route. A code that is not a number throws and
                        // gives a 400.
                        const int code =
                            req.has_param("code") ? std::stoi(req.get_param_value("code")) : 302;
                        res.status = code;
                        res.set_header("Location", req.get_param_value("to"));
                    }));

        server_.Post("/_control/rules", Wrap([this](const auto& req, auto& res) {
                         const json body = json::parse(req.body);
                         if (body.is_array()) {
                             // Rules are added one by one, so those in front of a refused one stay
                             // in force although the call answers 400.
                             for (const json& rule : body) rules_.Add(rule);
                         } else {
                             rules_.Add(body);
                         }
                         res.set_content("{}", "application/json");
                     }));
        server_.Delete("/_control/rules", Wrap([this](const auto&, auto& res) {
                           rules_.Clear();
                           res.set_content("{}", "application/json");
                       }));
        server_.Get("/_control/requests", Wrap([this](const auto&, auto& res) {
                        res.set_content(Recorded(requests_).dump(), "application/json");
                    }));
        server_.Get("/_control/events", Wrap([this](const auto&, auto& res) {
                        res.set_content(Recorded(events_).dump(), "application/json");
                    }));
    }

    Options options_;
    Signer production_;
    Signer staging_;
    httplib::SSLServer server_;
    // Set in the constructor and only read afterwards, so concurrent answers can stream it without
    // a lock or a copy.
    std::shared_ptr<const std::string> package_;
    std::string package_digest_;
    RuleSet rules_;
    // Initialised from options_, which must therefore stay declared above it, as members are built
    // in the order of declaration.
    SentLog sent_{options_.sentLog};
    // Guards both lists below and the two log files that Append writes.
    std::mutex record_mutex_;
    std::vector<json> requests_;
    std::vector<json> events_;
};

}  // namespace

int Run(const Options& options) {
    // Termination signals are taken by one thread, which stops the server.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Must come before any thread starts, because new threads inherit the mask; a thread that left
    // SIGTERM open would let it end the process. A signal that arrives while the server is being
    // built stays pending until sigwait takes it.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Clients may hang up in the middle of an answer; the write then fails with an error instead
    // of a signal that ends the process.
    signal(SIGPIPE, SIG_IGN);

    Server server(options);
    std::atomic<bool> served{false};
    std::thread stopper([&server, &served, stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        // A stop that lands between binding and the accept loop's start is a no-op for the
        // server, so it is repeated until serving has really ended.
        while (!served) {
            server.Stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    const int code = server.Serve();
    // Set before the wake-up, so a stopper woken by it finds its loop condition already false and
    // leaves without calling Stop.
    served = true;
    // Wake the stopper if the server ended on its own.
    pthread_kill(stopper.native_handle(), SIGTERM);
    // The thread refers to `server` and `served`, so it has to end before they go out of scope.
    stopper.join();
    return code;
}

int WritePackage(const std::string& productFolder, const std::string& path, bool withVkdb) {
    // The archive is complete in memory before `path` is truncated, so a build that throws leaves
    // an earlier file there as it was.
    const std::string bytes = BuildPackage(productFolder, path + ".part", withVkdb);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return file.good() ? 0 : 1;
}

}  // namespace Kestrin::VendorSim
