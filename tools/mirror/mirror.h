#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// tovi-mirror: copies one release of the vendor's API service (the update manifest, the package
// it names and the five definition feeds) into a folder that any static web server can serve as
// the Installer's `mirror`. Every answer is kept byte for byte as the vendor signed it, with its
// signature header beside it in "<path>.sig"; nothing is re-signed, and what does not verify
// with the key built into the Installer is not written.
//
// The folder, for a mirror served at BASE:
//   api/updates/any/0.0.0        the manifest (BASE/api/updates/any/0.0.0), and its .sig
//   api/sig/<feed>/0             each feed's full answer (cert, hshp, cert-wl, hash-wlp, yar),
//                                and its .sig
//   <path of the package URL>    the package, e.g. downloads/tovi-1.2.3.zip (query dropped)
//   tovi-mirror.json             what the folder holds (for people; the Installer never reads it)
namespace Kestrin::Mirror {

class MirrorError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct MirrorOptions {
    // The vendor's API service, "https://api.tovi.example" by default.
    std::string api_base;
    // Verify with the staging key instead of the production one.
    bool staging = false;
    std::string folder;
};

struct MirroredRelease {
    std::string version;
    std::string package;  // its path in the folder
    std::string digest;
    std::vector<std::string> files;  // every file written, relative to the folder
};

// The five feeds the Installer asks for.
extern const std::vector<std::string> kFeeds;

// The folder's relative path for the path of a URL the vendor named: the path without its query
// or fragment and without the leading "/". Raises MirrorError for a URL without a path, a path
// with "." or ".." segments, an empty segment or a NUL.
std::string FolderPath(const std::string& url);

// Fetches, verifies and writes the release; each file is written whole (a temporary name, then
// renamed), so a folder a server already serves never shows half a file. Raises MirrorError for
// an answer that does not verify or a package whose SHA-256 is not the manifest's, and what the
// web client and the file system raise.
MirroredRelease MirrorRelease(const MirrorOptions& options);

}  // namespace Kestrin::Mirror
