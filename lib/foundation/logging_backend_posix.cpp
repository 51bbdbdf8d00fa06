#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cerrno>
#include <string>
#include <system_error>

#include "foundation/filesystem.h"
#include "logging_backend.h"

namespace Kestrin::Logging {

namespace {

std::system_error SystemError(const std::string& operation) {
    return std::system_error(errno, std::generic_category(), operation);
}

}  // namespace

LogFileBackend::LogFileBackend(LogFileSettings settings) : settings_(std::move(settings)) {
    if (!settings_.clock) {
        settings_.clock = [] { return boost::posix_time::microsec_clock::local_time(); };
    }
}

LogFileBackend::~LogFileBackend() {
    try {
        if (settings_.final_rotation && descriptor_ >= 0 && written_ > 0) {
            Rotate();
        }
    } catch (...) {
        // Nobody is left to tell at process end.
    }
    Close();
}

void LogFileBackend::Open() {
    if (descriptor_ >= 0) {
        return;
    }
    const std::string path = settings_.file.string();
    std::shared_ptr<int> folder;
    if (settings_.root_only) {
        if (::geteuid() != 0) {
            throw UnsafeLogFileError("root's log written by another user: " + path);
        }
        folder = Utilities::Directory::OpenRootFolder(settings_.file.parent_path().string());
    }
    // O_NOFOLLOW: never write through a link at the path. O_NONBLOCK: a FIFO
    // put there must not hang the writer; it is refused below. A new file is made with O_EXCL,
    // so that it is surely this process's own; only an existing one is opened as found.
    const int at = folder ? *folder : AT_FDCWD;
    const char* name = folder ? settings_.file.filename().c_str() : path.c_str();
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int descriptor = ::openat(at, name, kFlags | O_CREAT | O_EXCL, settings_.mode);
    if (descriptor < 0 && errno == EEXIST) {
        descriptor = ::openat(at, name, kFlags);
    }
    if (descriptor < 0) {
        if (errno == ELOOP) {
            throw UnsafeLogFileError("log file is a symbolic link: " + path);
        }
        throw SystemError("open " + path);
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        auto error = SystemError("fstat " + path);
        ::close(descriptor);
        throw error;
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(descriptor);
        throw UnsafeLogFileError("log file is not a regular file: " + path);
    }
    // A second name would make a root writer append to whatever file a user linked there.
    if (status.st_nlink > 1) {
        ::close(descriptor);
        throw UnsafeLogFileError("log file has more than one link: " + path);
    }
    if (status.st_uid != ::geteuid()) {
        ::close(descriptor);
        throw UnsafeLogFileError("log file belongs to another user: " + path);
    }
    // A file left by an earlier, laxer writer is narrowed before anything is added to it.
    if ((status.st_mode & 07777) != settings_.mode && ::fchmod(descriptor, settings_.mode) != 0) {
        auto error = SystemError("fchmod " + path);
        ::close(descriptor);
        throw error;
    }
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        auto error = SystemError("fcntl " + path);
        ::close(descriptor);
        throw error;
    }
    descriptor_ = descriptor;
    device_ = status.st_dev;
    inode_ = status.st_ino;
    written_ = static_cast<std::uintmax_t>(status.st_size);
    next_rotation_ = NextRotation(settings_.clock());
}

void LogFileBackend::consume(const boost::log::record_view&, const string_type& line) {
    Open();
    const bool size_due = written_ + line.size() + 1 >= settings_.rotation_size;
    const bool time_due = settings_.clock() >= next_rotation_;
    if (written_ > 0 && (size_due || time_due)) {
        Rotate();
        Open();
    } else if (time_due) {
        next_rotation_ = NextRotation(settings_.clock());
    }

    // One write per line, so lines of processes appending to the same file
    // do not interleave.
    std::string text = line;
    text.push_back('\n');
    std::size_t offset = 0;
    while (offset < text.size()) {
        const ssize_t count = ::write(descriptor_, text.data() + offset, text.size() - offset);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw SystemError("write " + settings_.file.string());
        }
        offset += static_cast<std::size_t>(count);
    }
    written_ += text.size();
}

void LogFileBackend::Rotate() {
    const std::string path = settings_.file.string();
    const dev_t device = device_;
    const ino_t inode = inode_;
    Close();
    // Only the file this back end wrote goes to the collection: whatever now
    // sits at the path (another process's fresh file, a link) is not ours.
    struct stat status {};
    if (settings_.collector && ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        status.st_dev == device && status.st_ino == inode) {
        settings_.collector->store_file(settings_.file);
    }
}

void LogFileBackend::Close() noexcept {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
    descriptor_ = -1;
    written_ = 0;
}

boost::posix_time::ptime LogFileBackend::NextRotation(const boost::posix_time::ptime& now) const {
    boost::posix_time::ptime next(now.date(), settings_.rotation_time_of_day);
    if (next <= now) {
        next += boost::gregorian::days(1);
    }
    return next;
}

}  // namespace Kestrin::Logging
