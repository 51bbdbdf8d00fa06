#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "mirror.h"
#include "web/api_web_client.h"
#include "web/hosts.h"

namespace {

const char kUsage[] =
    "Usage: tovi-mirror [--api URL] [--staging] FOLDER\n"
    "\n"
    "Copies the vendor's current release (update manifest, package, the five definition feeds)\n"
    "into FOLDER, exactly as the vendor signed it, for any static web server to serve as the\n"
    "Installer's mirror (--mirror URL, or mirror=URL in /etc/tovi/installer.conf).\n"
    "\n"
    "  --api URL   the vendor's API service (default https://%s)\n"
    "  --staging   verify with the staging key\n"
    "\n"
    "Requests go through https_proxy as usual. Exit status 0 when the folder holds the release,\n"
    "1 when an answer did not verify or could not be fetched (nothing half-written is left).\n";

}  // namespace

int main(int argc, char** argv) {
    Kestrin::Mirror::MirrorOptions options;
    options.api_base = std::string("https://") + Kestrin::Web::Hosts::kApiHost;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument == "--api" && index + 1 < argc) {
            options.api_base = argv[++index];
        } else if (argument == "--staging") {
            options.staging = true;
        } else if (argument == "--help" || argument.rfind("--", 0) == 0 ||
                   !options.folder.empty()) {
            std::fprintf(argument == "--help" ? stdout : stderr, kUsage,
                         Kestrin::Web::Hosts::kApiHost);
            return argument == "--help" ? 0 : 2;
        } else {
            options.folder = argument;
        }
    }
    if (options.folder.empty()) {
        std::fprintf(stderr, kUsage, Kestrin::Web::Hosts::kApiHost);
        return 2;
    }
    try {
        const auto release = Kestrin::Mirror::MirrorRelease(options);
        std::printf("Release %s mirrored into %s: %zu files, package %s\n", release.version.c_str(),
                    options.folder.c_str(), release.files.size(), release.package.c_str());
        return 0;
    } catch (const Kestrin::Mirror::MirrorError& error) {
        std::fprintf(stderr, "tovi-mirror: %s\n", error.what());
    } catch (const Kestrin::Web::CFWebClientException& error) {
        std::fprintf(stderr, "tovi-mirror: the request failed: %s\n", error.detail.c_str());
    } catch (const Kestrin::Web::KestrinAPIException& error) {
        std::fprintf(stderr, "tovi-mirror: the vendor answered status %d: %s\n", error.status,
                     error.errorMessage.c_str());
    } catch (const Kestrin::Web::KestrinAPIDecryptException& error) {
        std::fprintf(stderr, "tovi-mirror: an answer's signature is unusable (%d)\n", error.code);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tovi-mirror: %s\n", error.what());
    }
    return 1;
}
