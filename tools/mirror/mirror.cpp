#include "mirror.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "foundation/guid.h"
#include "foundation/hashing.h"
#include "foundation/strings.h"
#include "messaging/shared_names.h"
#include "web/api_web_client.h"

namespace Kestrin::Mirror {

namespace fs = std::filesystem;

const std::vector<std::string> kFeeds = {"cert", "hshp", "cert-wl", "hash-wlp", "yar"};

namespace {

// The device the manifest is asked for; the Installer asks a mirror for "any".
constexpr const char* kMirrorDevice = "any";
constexpr const char* kNoVersion = "0.0.0";

class Writer {
  public:
    explicit Writer(fs::path folder) : folder_(std::move(folder)) {}

    void Write(const std::string& relative, const std::string& bytes) {
        const fs::path target = folder_ / relative;
        fs::create_directories(target.parent_path());
        const fs::path temporary =
            target.parent_path() / ("." + target.filename().string() + ".part");
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            if (!out.flush()) {
                throw MirrorError("cannot write " + temporary.string());
            }
        }
        Publish(temporary, relative);
    }

    void Publish(const fs::path& temporary, const std::string& relative) {
        fs::rename(temporary, folder_ / relative);
        written.push_back(relative);
    }

    fs::path Temporary(const std::string& relative) {
        const fs::path target = folder_ / relative;
        fs::create_directories(target.parent_path());
        return target.parent_path() / ("." + target.filename().string() + ".part");
    }

    std::vector<std::string> written;

  private:
    fs::path folder_;
};

// One signed API answer, verified, with its signature header.
struct SignedAnswer {
    std::string body;
    std::string signature;
};

SignedAnswer FetchSigned(Web::KestrinAPIWebClient& client, const std::string& url) {
    client.SetHeaders();
    const std::vector<char> body = client.GetData(url);
    if (!client.ValidateDataFromResponse(body)) {
        throw MirrorError(url + ": the answer does not match its signature");
    }
    const auto header = client.responseHeaders.find(Web::KestrinAPIWebClient::kSignatureHeader);
    return {std::string(body.begin(), body.end()),
            header == client.responseHeaders.end() ? "" : header->second};
}

void Keep(Writer& writer, const std::string& relative, const SignedAnswer& answer) {
    writer.Write(relative, answer.body);
    if (!answer.body.empty()) {
        writer.Write(relative + ".sig", answer.signature + "\n");
    }
}

std::string HashFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    Utilities::Hashing::Sha256 digest;
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        digest.Update(buffer.data(), static_cast<size_t>(in.gcount()));
    }
    return Utilities::String::ToHex(digest.Final());
}

}  // namespace

std::string FolderPath(const std::string& url) {
    const auto scheme = url.find("://");
    const auto start = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
    if (start == std::string::npos) {
        throw MirrorError("no path in " + url);
    }
    const std::string path = url.substr(start + 1, url.find_first_of("?#", start) - start - 1);
    if (path.empty() || path.back() == '/' || path.find("//") != std::string::npos) {
        throw MirrorError("not a plain path: " + url);
    }
    const auto segments = Utilities::String::Split(path, "/");
    for (const auto& segment : segments) {
        if (segment.empty() || segment == "." || segment == ".." ||
            segment.find('\0') != std::string::npos) {
            throw MirrorError("not a plain path: " + url);
        }
    }
    return path;
}

MirroredRelease MirrorRelease(const MirrorOptions& options) {
    Web::KestrinAPIWebClient client(false, options.staging);
    Writer writer(options.folder);
    std::string base = options.api_base;
    while (!base.empty() && base.back() == '/') base.pop_back();

    // Asked as a machine of its own would ask; kept where every machine asks a mirror.
    const std::string device =
        Utilities::String::FindAndReplace(Utilities::Guid::GenerateGuidString(), "-", "");
    const auto manifest = FetchSigned(client, base + "/api/updates/" + device + "/" + kNoVersion);
    nlohmann::json data =
        client.GetDataFromResponse(std::vector<char>(manifest.body.begin(), manifest.body.end()));
    if (data.is_null()) {
        throw MirrorError("the vendor offers no release");
    }
    const auto url = data.at(Shared::kClientUpdateDownloadUrl).get<std::string>();
    const auto digest = data.at(Shared::kClientUpdateDownloadHash).get<std::string>();
    MirroredRelease release;
    release.version = Web::ManifestVersion(data);
    release.package = FolderPath(url);
    release.digest = digest;

    // The package first: a manifest is published only with the file it names.
    const fs::path partial = writer.Temporary(release.package);
    client.SetHeaders();
    client.DownloadToFile(url, partial.string());
    const std::string computed = HashFile(partial);
    if (computed != digest) {
        fs::remove(partial);
        throw MirrorError(url + ": SHA-256 " + computed + " instead of the manifest's " + digest);
    }
    writer.Publish(partial, release.package);

    for (const auto& feed : kFeeds) {
        const std::string path = "api/sig/" + feed + "/0";
        Keep(writer, path, FetchSigned(client, base + "/" + path));
    }
    Keep(writer, std::string("api/updates/") + kMirrorDevice + "/" + kNoVersion, manifest);

    nlohmann::json index = {{"format", 1},
                            {"version", release.version},
                            {"package", release.package},
                            {"fileHash", digest},
                            {"files", writer.written}};
    writer.Write("tovi-mirror.json", index.dump(2) + "\n");
    release.files = writer.written;
    return release;
}

}  // namespace Kestrin::Mirror
