#include "zip_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "foundation/filesystem.h"
#include "foundation/zip.h"

namespace Kestrin::Utilities::Zip::Output {

namespace {

class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { Reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    void Reset() {
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    int Release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

bool IsLink(int parent, const std::string& name) {
    struct stat status {};
    return fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(status.st_mode);
}

// A link where a directory or the file should be is refused; anything else
// in the way is a plain open failure.
[[noreturn]] void ThrowForComponent(int parent, const std::string& name) {
    const int error = errno;
    if (IsLink(parent, name)) {
        throw ZipException(kErrorUnsafeEntry, name + " is a symbolic link");
    }
    throw ZipException(kErrorOpen, name + ": " + std::strerror(error));
}

// The system's words for the last error.
std::string SystemError() {
    return std::strerror(errno);
}

// Opens (creating when missing) the directory name below parent, never following a link.
Descriptor OpenChildDirectory(int parent, const std::string& name) {
    constexpr int kOpen = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Descriptor child(openat(parent, name.c_str(), kOpen));
    if (!child.Valid() && errno == ENOENT) {
        if (mkdirat(parent, name.c_str(), kMaxExtractedMode) != 0 && errno != EEXIST) {
            throw ZipException(kErrorOpen, name + ": " + SystemError());
        }
        child = Descriptor(openat(parent, name.c_str(), kOpen));
    }
    if (!child.Valid()) {
        ThrowForComponent(parent, name);
    }
    return child;
}

class LinuxOutputFile : public OutputFile {
  public:
    LinuxOutputFile(std::shared_ptr<const Descriptor> directory, std::string name, Descriptor file)
        : directory_(std::move(directory)), name_(std::move(name)), file_(std::move(file)) {}

    void Write(const char* bytes, size_t count) override {
        while (count > 0) {
            const ssize_t written = write(file_.Get(), bytes, count);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw ZipException(kErrorWrite, SystemError());
            }
            bytes += written;
            count -= static_cast<size_t>(written);
        }
    }

    void Finish(uint32_t mode, time_t modified, time_t accessed) override {
        const struct timespec times[2] = {{accessed, 0}, {modified, 0}};
        // Dates and bits are restored as far as the file system allows.
        futimens(file_.Get(), times);
        fchmod(file_.Get(), static_cast<mode_t>(mode & kMaxExtractedMode));
        if (close(file_.Release()) != 0) {
            throw ZipException(kErrorWrite, SystemError());
        }
    }

    void Discard() override {
        file_.Reset();
        unlinkat(directory_->Get(), name_.c_str(), 0);
    }

  private:
    std::shared_ptr<const Descriptor> directory_;
    std::string name_;
    Descriptor file_;
};

class LinuxDestinationTree : public DestinationTree {
  public:
    explicit LinuxDestinationTree(Descriptor root)
        : root_(std::make_shared<const Descriptor>(std::move(root))) {}

    void MakeDirectories(const std::vector<std::string>& components) override {
        Walk(components, components.size());
    }

    std::unique_ptr<OutputFile> CreateFile(const std::vector<std::string>& components) override {
        if (components.empty()) {
            throw ZipException(kErrorParameter);
        }
        std::shared_ptr<const Descriptor> parent = Walk(components, components.size() - 1);
        const std::string& name = components.back();
        // Never through an existing inode: a hard link planted there would carry our bytes
        // and modes to its other names.
        constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        Descriptor file(openat(parent->Get(), name.c_str(), kCreate, 0600));
        if (!file.Valid() && errno == EEXIST && !IsLink(parent->Get(), name) &&
            unlinkat(parent->Get(), name.c_str(), 0) == 0) {
            file = Descriptor(openat(parent->Get(), name.c_str(), kCreate, 0600));
        }
        if (!file.Valid()) {
            ThrowForComponent(parent->Get(), name);
        }
        return std::make_unique<LinuxOutputFile>(std::move(parent), name, std::move(file));
    }

    uint64_t AvailableBytes() override {
        struct statvfs status {};
        if (fstatvfs(root_->Get(), &status) != 0) {
            throw ZipException(kErrorOpen, SystemError());
        }
        return static_cast<uint64_t>(status.f_bavail) * status.f_frsize;
    }

  private:
    // The directory named by the first count components, created as needed.
    // Entries come folder by folder, so the folders of the last walk stay
    // open and only what differs is opened: each folder is opened (and
    // created) once, not once per entry below it.
    std::shared_ptr<const Descriptor> Walk(const std::vector<std::string>& components,
                                           size_t count) {
        size_t kept = 0;
        while (kept < count && kept < open_.size() && open_[kept].first == components[kept]) {
            ++kept;
        }
        open_.resize(kept);
        for (size_t i = kept; i < count; ++i) {
            const int parent = i == 0 ? root_->Get() : open_[i - 1].second->Get();
            open_.emplace_back(components[i], std::make_shared<const Descriptor>(
                                                  OpenChildDirectory(parent, components[i])));
        }
        return count == 0 ? root_ : open_[count - 1].second;
    }

    std::shared_ptr<const Descriptor> root_;
    // open_[i]: the folder named by the first i + 1 components of the last walk.
    std::vector<std::pair<std::string, std::shared_ptr<const Descriptor>>> open_;
};

}  // namespace

std::unique_ptr<DestinationTree> OpenDestination(const std::string& destination) {
    try {
        Directory::RecursiveCreateDirectory(destination);
    } catch (const std::exception&) {
        // Reported below when the directory cannot be opened.
    }
    Descriptor root(open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.Valid()) {
        throw ZipException(kErrorOpen, destination + ": " + SystemError());
    }
    return std::make_unique<LinuxDestinationTree>(std::move(root));
}

}  // namespace Kestrin::Utilities::Zip::Output
