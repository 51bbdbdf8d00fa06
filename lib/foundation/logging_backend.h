#pragma once

#include <sys/types.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

// The file back end of the local log. It appends to one file by path, rotates
// it by size and at a daily time point into a file collector, and refuses to
// write through anything but a regular file with one link, owned by the
// writing user: the shared log lives in a world-writable folder,
// where anybody can put a symbolic link, a hard link to another file or a file
// of their own at its path. Root's own log lives in folders only root may
// change.
namespace Kestrin::Logging {

// The file at the log path is a symbolic link, not a regular file, has another
// name as well, or is owned by somebody else; it is left as it is.
class UnsafeLogFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct LogFileSettings {
    boost::filesystem::path file;
    std::uintmax_t rotation_size = 0;
    // Daily rotation point, local time.
    boost::posix_time::time_duration rotation_time_of_day = boost::posix_time::hours(12);
    bool final_rotation = true;
    // Root's own log: the file's folders are reached from "/" without following a link and must
    // be root's alone (made when missing), and so must the file.
    bool root_only = false;
    // The file's mode: made so, and narrowed to it when found wider.
    mode_t mode = 0600;
    boost::shared_ptr<boost::log::sinks::file::collector> collector;
    // Local time now; replaceable so that rotation can be tested.
    std::function<boost::posix_time::ptime()> clock;
};

class LogFileBackend : public boost::log::sinks::basic_formatted_sink_backend<
                           char, boost::log::sinks::synchronized_feeding> {
  public:
    explicit LogFileBackend(LogFileSettings settings);
    ~LogFileBackend();

    LogFileBackend(const LogFileBackend&) = delete;
    LogFileBackend& operator=(const LogFileBackend&) = delete;

    // Opens (creating if needed) the log file for appending unless it is open.
    // Raises UnsafeLogFileError for a file it must not write to, and
    // std::system_error when the file cannot be opened.
    void Open();

    // Appends one formatted line, rotating first when it is due.
    void consume(const boost::log::record_view& record, const string_type& line);

  private:
    void Rotate();
    void Close() noexcept;
    boost::posix_time::ptime NextRotation(const boost::posix_time::ptime& now) const;

    LogFileSettings settings_;
    int descriptor_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::uintmax_t written_ = 0;
    boost::posix_time::ptime next_rotation_;
};

}  // namespace Kestrin::Logging
