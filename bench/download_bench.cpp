// Downloads the same body with CFWebClient::DownloadToFile and with the curl
// command, over TLS from vendor-sim, over plain HTTP from a small server of
// this benchmark's own, and over HTTPS from Debian's nginx (sendfile, so that the
// server is never the bottleneck), in interleaved rounds. Each download is a whole child
// process, so both sides' time, CPU and peak resident memory are measured the
// same way.
//
//   download_bench [MiB] [rounds]      (default 1024 MiB, 5 rounds; run in scripts/sandbox)
//   download_bench --fetch URL PATH    one DownloadToFile, with a progress callback
//   download_bench --serve-plain FILE  plain HTTP blob server; writes its port to FILE

#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "bench_support.h"
#include "vendor_sim_testing/vendor_sim_fixture.h"
#include "web/web_client.h"

namespace {

namespace fs = std::filesystem;
using Kestrin::Bench::ProcessOptions;
using Kestrin::Bench::RunProcess;
using Kestrin::Bench::RunResult;

// Size in bytes of the repeating letter blocks: the most that one call of the plain server's
// content provider writes, and the piece in which NginxServer writes its file. It is not a
// multiple of 26 (65536 % 26 is 16), so code that cuts the alphabet into such blocks has to work
// out where each block starts.
constexpr size_t kServeChunk = 64 * 1024;

// Our side's child process. The exit code is its only report to the parent: RunProcess throws on
// anything but 0, so a failed download ends the benchmark instead of counting as a fast round.
int Fetch(const std::string& url, const std::string& path) {
    Kestrin::Web::CFWebClient client;
    // As the package download does: a whole-percent progress report.
    uint64_t percent = 0;
    client.progressCallback = [&percent](uint64_t total, uint64_t received) {
        // A total of 0 would divide by zero, so the percentage then keeps its last value.
        // Multiplying first keeps the whole-number division exact enough: 300 of 400 bytes gives
        // 30000 / 400 = 75, where 300 / 400 would give 0.
        if (total != 0) percent = received * 100 / total;
    };
    try {
        client.DownloadToFile(url, path);
    } catch (...) {
        std::cerr << "DownloadToFile failed\n";
        return 1;
    }
    return percent <= 100 ? 0 : 1;
}

// The blob that vendor-sim serves ('a' to 'z' over and over), without TLS.
int ServePlain(const std::string& port_file) {
    httplib::Server server;
    // The 26 spare bytes let a full chunk start at any letter: the highest start is 25, and 25 +
    // 65536 still lies inside the 65562 bytes. Both lambdas hold the shared pointer by value,
    // because the content provider runs after the request handler has returned.
    const auto pattern = std::make_shared<std::string>(kServeChunk + 26, '\0');
    for (size_t i = 0; i < pattern->size(); ++i) (*pattern)[i] = static_cast<char>('a' + i % 26);
    server.Get(
        "/test/blob", [pattern](const httplib::Request& request, httplib::Response& response) {
            const size_t size = std::stoull(request.get_param_value("size"));
            response.set_content_provider(
                size, "application/octet-stream",
                [pattern](size_t offset, size_t length, httplib::DataSink& sink) {
                    // One call may write less than the length asked for; the library then calls
                    // again with the advanced offset. Offset 65536 starts at index 16, the letter
                    // 'q', which follows the 'p' that ended the chunk before.
                    return sink.write(pattern->data() + offset % 26, std::min(length, kServeChunk));
                });
        });
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port < 0) return 1;
    // The port is bound before it is announced. The temporary stream closes at the end of this
    // statement, and the rename within one folder is atomic, so a process polling for the file
    // finds the whole number and never a half-written one.
    std::ofstream(port_file + ".tmp") << port << "\n";
    fs::rename(port_file + ".tmp", port_file);
    return server.listen_after_bind() ? 0 : 1;
}

// Starts this program as the plain server and stops it again.
class PlainServer {
  public:
    explicit PlainServer(const fs::path& dir) : port_file_(dir / "plain.port") {
        std::string self = Kestrin::Bench::SelfPath();
        std::string flag = "--serve-plain";
        std::string file = port_file_.string();
        // The arguments need writable, zero-terminated strings, hence the named locals that live
        // until the spawn returns. RunProcess would not do here, since it waits for the program to
        // end.
        char* argv[] = {self.data(), flag.data(), file.data(), nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) {
            throw std::runtime_error("cannot start the plain server");
        }
        // Polls for at most about 5 seconds (500 times 10 ms). If the file never appears, the read
        // below fails and leaves the port at 0, which the next check turns into an exception.
        for (int i = 0; i < 500 && !fs::exists(port_file_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ifstream(port_file_) >> port_;
        if (port_ == 0) throw std::runtime_error("the plain server did not start");
    }
    ~PlainServer() {
        kill(pid_, SIGTERM);
        // Reaps the child, so that the server has really ended before the caller removes its
        // folder.
        waitpid(pid_, nullptr, 0);
    }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    fs::path port_file_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// nginx serving one file over HTTPS with the vendor's development certificate, on the sandbox's
// own loopback.
class NginxServer {
  public:
    NginxServer(const fs::path& dir, uint64_t size) : dir_(dir / "nginx") {
        fs::create_directories(dir_ / "root");
        {
            std::ofstream blob(dir_ / "root" / "blob.bin", std::ios::binary);
            std::string chunk(kServeChunk, '\0');
            for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>('a' + i % 26);
            for (uint64_t written = 0; written < size; written += chunk.size()) {
                // The last piece is cut to what remains: a size of 100000 is written as 65536 and
                // then 34464 bytes. Each piece begins again at 'a', so this body differs from the
                // plain server's after the first chunk; Compare looks only at the size.
                blob.write(chunk.data(), static_cast<std::streamsize>(
                                             std::min<uint64_t>(chunk.size(), size - written)));
            }
        }
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        const std::string keys = TOVI_BENCH_KEYS_DIR;
        // With the daemon mode off, nginx stays the very process that was spawned, so the stored
        // pid is the one the destructor must signal. The stream closes with this statement, before
        // nginx reads the configuration.
        std::ofstream(dir_ / "nginx.conf")
            << "daemon off;\nmaster_process on;\nworker_processes 1;\nuser root;\n"
            << "error_log " << (dir_ / "error.log").string() << ";\npid "
            << (dir_ / "nginx.pid").string() << ";\nevents { worker_connections 64; }\n"
            << "http {\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n"
            << "  client_body_temp_path " << dir_.string() << ";\n"
            << "  proxy_temp_path " << dir_.string() << ";\n"
            << "  fastcgi_temp_path " << dir_.string() << ";\n"
            << "  uwsgi_temp_path " << dir_.string() << ";\n"
            << "  scgi_temp_path " << dir_.string() << ";\n"
            << "  server {\n    listen 127.0.0.1:" << kPort << " ssl;\n"
            << "    ssl_certificate " << keys << "/server.pem;\n"
            << "    ssl_certificate_key " << keys << "/server.key;\n"
            << "    root " << (dir_ / "root").string() << ";\n  }\n}\n";
        std::string program = "/usr/sbin/nginx";
        std::string config_flag = "-c";
        std::string config = (dir_ / "nginx.conf").string();
        std::string prefix_flag = "-p";
        std::string prefix = dir_.string();
        char* argv[] = {program.data(),     config_flag.data(), config.data(),
                        prefix_flag.data(), prefix.data(),      nullptr};
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) {
            throw std::runtime_error("cannot start nginx");
        }
        for (int i = 0; i < 500; ++i) {
            try {
                // Readiness is tested with a real HTTPS request for the first byte. RunProcess
                // throws as long as curl exits with an error, and --fail makes an HTTP error count
                // as one too.
                RunProcess({"curl", "--silent", "--output", "/dev/null", "--fail", "--range", "0-0",
                            Url()});
                return;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        throw std::runtime_error("nginx did not start");
    }
    ~NginxServer() {
        // SIGQUIT asks nginx for a graceful shutdown, in which the master also ends its worker.
        kill(pid_, SIGQUIT);
        waitpid(pid_, nullptr, 0);
    }
    std::string Url() const {
        return "https://api.tovi.example:" + std::to_string(kPort) + "/blob.bin";
    }

  private:
    static constexpr int kPort = 8444;
    fs::path dir_;
    pid_t pid_ = -1;
};

Kestrin::Bench::Comparison Compare(const std::string& url, const fs::path& path, uint64_t size,
                                   int rounds) {
    const std::string self = Kestrin::Bench::SelfPath();
    const auto check = [&path, size](const RunResult& result) {
        // Runs after RunProcess has stopped its clock, so neither the check nor the removal is
        // timed. Removing the file makes each download create it afresh, whichever side went
        // before.
        if (fs::file_size(path) != size) throw std::runtime_error("short download");
        fs::remove(path);
        return result;
    };
    return Kestrin::Bench::Interleave(
        "DownloadToFile", "curl -o", rounds,
        [&] {
            return check(RunProcess({self, "--fetch", url, path.string()}));
        },
        [&] {
            return check(RunProcess({"curl", "--silent", "--show-error", "--fail", "--http1.1",
                                     "--output", path.string(), url}));
        });
}

}  // namespace

int main(int argc, char** argv) {
    // The child modes come first, because their arguments are not numbers and would make the
    // parsing below throw.
    if (argc == 4 && std::string(argv[1]) == "--fetch") return Fetch(argv[2], argv[3]);
    if (argc == 3 && std::string(argv[1]) == "--serve-plain") return ServePlain(argv[2]);

    const uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
    const uint64_t size = mib << 20;
    const fs::path dir = fs::temp_directory_path() / ("download_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path path = dir / "download.bin";
    const std::string query = "/test/blob?size=" + std::to_string(size);
    // The servers live inside this block, so they are stopped before either remove_all deletes the
    // folder they use, on success and on failure alike. nginx and its large file are set up only
    // after the other two comparisons are done.
    try {
        Kestrin::Testing::VendorSimProcess::Options options;
        options.port = 0;
        Kestrin::Testing::VendorSimProcess sim(options);
        PlainServer plain(dir);
        const auto tls = Compare(sim.Url(query), path, size, rounds);
        const auto http = Compare(plain.Url(query), path, size, rounds);
        NginxServer nginx(dir, size);
        const auto served = Compare(nginx.Url(), path, size, rounds);
        const std::string title = "download of " + std::to_string(mib) + " MiB";
        tls.Print((title + " over TLS from vendor-sim").c_str());
        http.Print((title + " over plain HTTP").c_str());
        served.Print((title + " over HTTPS from nginx (sendfile)").c_str());
    } catch (const std::exception& failure) {
        std::cerr << "download_bench: " << failure.what() << "\n";
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}
