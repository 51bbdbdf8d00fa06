/*
 * Copies files between open descriptors under a shared byte budget, hashing them on a few threads.
 * Add queues a task, a worker takes it in Work and runs Copy, which calls CopyBytes and fills in
 * the task's entry; Finish waits for the last one and hands the entries out. One mutex guards the
 * queue, the busy count and the first failure, while the remaining budget is an atomic that
 * workers lower without it.
 */
#include "copy_workers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/filesystem/exception.hpp>

#include "foundation/strings.h"

namespace Kestrin::ClientInstallerHelper::StagedFiles {

namespace {

constexpr size_t kCopyChunk = 8 << 20;
// Bytes that are hashed on their way pass through a buffer that stays in the processor's cache.
constexpr size_t kHashedCopyChunk = 256 << 10;
// Open descriptors waiting for a worker; the walk waits beyond this.
constexpr size_t kMaxQueuedFiles = 64;

[[noreturn]] void Raise(const char* operation, const std::string& path, int error) {
    throw boost::filesystem::filesystem_error(
        operation, path, boost::system::error_code(error, boost::system::system_category()));
}

}  // namespace

uint64_t CopyBytes(int from, int to, const std::string& path, CopyBudget& budget,
                   Utilities::Hashing::Sha256* digest) {
    const uint64_t start = budget.bytes;
    bool in_kernel = digest == nullptr;
    // Kept for the thread's next file: a product has thousands of small files.
    thread_local std::vector<char> buffer(1 << 20);
    while (true) {
        // Asks for one byte more than the budget holds, so an overrun shows: with 10 bytes left
        // and 15 to copy, 11 are requested and the copy is refused. With a budget of 0 one byte is
        // still requested, so a file already at its end passes.
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(kCopyChunk, budget.bytes + 1));
        ssize_t count = -1;
        if (in_kernel) {
            count = ::copy_file_range(from, nullptr, to, nullptr, wanted, 0);
            if (count < 0 &&
                (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
                // Both ways of copying use the descriptors' own positions, so read and write go on
                // where the kernel copy stopped.
                in_kernel = false;
                continue;
            }
        } else {
            count = ::read(from, buffer.data(),
                           std::min<size_t>(wanted, digest ? kHashedCopyChunk : buffer.size()));
            if (count > 0 && digest != nullptr) {
                digest->Update(buffer.data(), static_cast<size_t>(count));
            }
            // A write may take fewer bytes than given; an interrupted one counts as 0 and is tried
            // again.
            for (ssize_t written = 0; count > 0 && written < count;) {
                const ssize_t step =
                    ::write(to, buffer.data() + written, static_cast<size_t>(count - written));
                if (step < 0 && errno != EINTR) {
                    Raise("write", path, errno);
                }
                written += std::max<ssize_t>(step, 0);
            }
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            Raise("copy", path, errno);
        }
        if (count == 0) {
            return start - budget.bytes;
        }
        if (static_cast<uint64_t>(count) > budget.bytes) {
            throw RequestRefused(path + ": more than the destination can take");
        }
        budget.bytes -= static_cast<uint64_t>(count);
    }
}

CopyWorkers::CopyWorkers(CopyBudget& budget) : budget_(budget), bytes_left_(budget.bytes) {
    // hardware_concurrency may return 0, which the clamp turns into 1 worker; 16 processors give
    // 4.
    const unsigned int workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    for (unsigned int i = 0; i < workers; ++i) {
        workers_.emplace_back([this] { Work(); });
    }
}

CopyWorkers::~CopyWorkers() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (auto& worker : workers_) {
        worker.join();
    }
}

void CopyWorkers::Add(std::shared_ptr<int> source, std::shared_ptr<int> copy,
                      const struct stat& status, std::string path, Utilities::Seal::Entry entry) {
    std::unique_lock lock(mutex_);
    // Also ends on a failure: workers leave after one, so a full queue might never drain.
    changed_.wait(lock, [&] { return failure_ || queue_.size() < kMaxQueuedFiles; });
    RaiseFailure();
    tasks_.push_back(
        {std::move(source), std::move(copy), status, std::move(path), std::move(entry)});
    queue_.push_back(&tasks_.back());
    changed_.notify_all();
}

std::vector<Utilities::Seal::Entry> CopyWorkers::Finish() {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough: a file that a worker has taken is off the queue while its
    // entry is still being filled in.
    changed_.wait(lock, [&] { return failure_ || (queue_.empty() && busy_ == 0); });
    RaiseFailure();
    budget_.bytes = bytes_left_;
    std::vector<Utilities::Seal::Entry> entries;
    entries.reserve(tasks_.size());
    for (auto& task : tasks_) {
        entries.push_back(std::move(task.entry));
    }
    return entries;
}

void CopyWorkers::RaiseFailure() {
    if (failure_) {
        std::rethrow_exception(failure_);
    }
}

void CopyWorkers::Work() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_ || failure_) {
            return;
        }
        Task* task = queue_.front();
        queue_.pop_front();
        ++busy_;
        lock.unlock();
        std::exception_ptr failure;
        try {
            Copy(*task);
        } catch (...) {
            // An exception leaving the thread's function would end the process, so it is kept for
            // Add or Finish to rethrow on the caller's thread.
            failure = std::current_exception();
        }
        lock.lock();
        --busy_;
        if (failure && !failure_) {
            failure_ = failure;
        }
        changed_.notify_all();
    }
}

void CopyWorkers::Copy(Task& task) {
    Utilities::Hashing::Sha256 digest;
    // Each copy starts from a snapshot of the shared budget, so two at once can both pass
    // CopyBytes; the loop below settles it. With 100 bytes left and two files of 60, the first
    // leaves 40 and the second is refused.
    CopyBudget budget{bytes_left_.load(), 0};
    const uint64_t copied = CopyBytes(*task.source, *task.copy, task.path, budget, &digest);
    for (uint64_t left = bytes_left_.load();;) {
        if (copied > left) {
            throw RequestRefused(task.path + ": more than the destination can take");
        }
        if (bytes_left_.compare_exchange_weak(left, left - copied)) {
            break;
        }
    }
    // Set after the last write, which would itself move the modification time.
    const timespec times[2] = {task.status.st_atim, task.status.st_mtim};
    ::futimens(*task.copy, times);
    ::fchmod(*task.copy, task.status.st_mode & kSafeModeMask);
    // The size is what was copied: the user may have changed the file meanwhile.
    task.entry.size = copied;
    task.entry.executable = (task.status.st_mode & 0111) != 0;
    task.entry.sha256 = Utilities::String::ToHex(digest.Final());
    // tasks_ keeps its tasks after they are done, so the descriptors are let go here rather than
    // held as long.
    task.source.reset();
    task.copy.reset();
}

}  // namespace Kestrin::ClientInstallerHelper::StagedFiles
