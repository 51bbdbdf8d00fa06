#include "foundation/logging.h"

#include <atomic>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/counter.hpp>
#include <boost/log/attributes/current_process_id.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>
#include <boost/make_shared.hpp>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "foundation/filesystem.h"
#include "logging_backend.h"

namespace Kestrin::Logging {

namespace {

namespace logging = boost::log;
namespace sinks = boost::log::sinks;
namespace keywords = boost::log::keywords;

constexpr const char* kCollectionDirectory = "tovi_logs";
constexpr std::uintmax_t kRotationSize = 10 * 1024 * 1024;
constexpr std::uintmax_t kCollectionMaxSize = 15 * 1024 * 1024;
constexpr std::uintmax_t kCollectionMinFreeSpace = 30 * 1024 * 1024;
constexpr std::uintmax_t kCollectionMaxFiles = 5;
constexpr const char* kLineFormat = "[%TimeStamp%]: %Message%";

// Where this process's lines go: the shared log unless the process chose root's own.
struct Destination {
    std::string file = kLogFile;
    std::string collection_directory = kCollectionDirectory;
    bool root_only = false;
};

std::atomic<bool> boost_initialized{false};
std::mutex boost_init_mutex;
// Changed under boost_init_mutex before the set-up only.
Destination destination;
thread_local logging::sources::severity_logger<logging::trivial::severity_level> lg;

void SetUp() {
    bool sink_added = false;
    try {
        if (destination.root_only) {
            // Made here, so that the collector never creates a folder through a link.
            Utilities::Directory::OpenRootFolder(destination.collection_directory);
        }
        auto collector = sinks::file::make_collector(
            keywords::target = destination.collection_directory,
            keywords::max_size = kCollectionMaxSize,
            keywords::min_free_space = kCollectionMinFreeSpace,
            keywords::max_files = kCollectionMaxFiles);

        LogFileSettings settings;
        settings.file = destination.file;
        settings.root_only = destination.root_only;
        // The shared log may hold what only its user should read; root's own is public.
        settings.mode = destination.root_only ? 0644 : 0600;
        settings.rotation_size = kRotationSize;
        settings.rotation_time_of_day = boost::posix_time::hours(12);
        settings.final_rotation = true;
        settings.collector = collector;
        auto backend = boost::make_shared<LogFileBackend>(std::move(settings));
        try {
            backend->Open();
        } catch (const std::system_error&) {
            // A file that cannot be opened yet is retried, and reported, line
            // by line. A file that must not be written fails the set-up.
        }
        collector->scan_for_files(sinks::file::scan_matching, destination.file);

        auto sink = boost::make_shared<sinks::synchronous_sink<LogFileBackend>>(backend);
        sink->set_formatter(logging::parse_formatter(kLineFormat));
        auto core = logging::core::get();
        core->add_sink(sink);
        sink_added = true;
        core->set_filter(logging::trivial::severity >= logging::trivial::info);
        core->add_global_attribute("LineID", logging::attributes::counter<unsigned int>(1));
        core->add_global_attribute("TimeStamp", logging::attributes::local_clock());
        core->add_global_attribute("ProcessID", logging::attributes::current_process_id());
        core->add_global_attribute("ThreadID", logging::attributes::current_thread_id());
    } catch (...) {
        std::cerr << "error setting up logging" << std::endl;
        if (!sink_added) {
            // Without a sink the library would print lines on the console.
            logging::core::get()->set_logging_enabled(false);
        }
    }
}

}  // namespace

namespace detail {

void ReportLoggingError() noexcept {
    try {
        std::cerr << "error logging" << std::endl;
    } catch (...) {
    }
}

}  // namespace detail

bool UseRootLog(const std::string& file, const std::string& collection_directory) noexcept {
    try {
        std::lock_guard<std::mutex> lock(boost_init_mutex);
        if (boost_initialized) {
            return false;
        }
        destination = {file, collection_directory, true};
        return true;
    } catch (...) {
        return false;
    }
}

std::string LogCollectionFolder() {
    std::lock_guard<std::mutex> lock(boost_init_mutex);
    std::error_code error;
    const auto folder = std::filesystem::absolute(destination.collection_directory, error);
    return error ? destination.collection_directory : folder.lexically_normal().string();
}

void EndLog() noexcept {
    try {
        std::lock_guard<std::mutex> lock(boost_init_mutex);
        // Set up or not, no line after this one sets the log up again.
        boost_initialized = true;
        auto core = logging::core::get();
        core->set_logging_enabled(false);
        // The last reference to the sink goes with it: its back end rotates the file.
        core->remove_all_sinks();
    } catch (...) {
        detail::ReportLoggingError();
    }
}

void boost_log(const std::string& message) noexcept {
    try {
        if (!boost_initialized) {
            // Checked again under the lock: a thread that lost the race must
            // not set up a second sink once the winner is done.
            std::lock_guard<std::mutex> lock(boost_init_mutex);
            if (!boost_initialized) {
                SetUp();
                boost_initialized.exchange(true);
            }
        }
        auto core = logging::core::get();
        if (!core->get_logging_enabled()) {
            return;
        }
        logging::record record = lg.open_record(keywords::severity = logging::trivial::info);
        if (!record) {
            return;
        }
        logging::record_ostream stream(record);
        stream << message;
        stream.flush();
        lg.push_record(std::move(record));
    } catch (...) {
        detail::ReportLoggingError();
    }
}

}  // namespace Kestrin::Logging
