#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/hashing.h"
#include "foundation/seal.h"
#include "staged_files.h"

// Root's copies of staged files: the bytes, within the request's budget.
namespace Kestrin::ClientInstallerHelper::StagedFiles {

// Copies the rest of `from` to `to` and takes the bytes from the budget; raises RequestRefused
// when they exceed it and filesystem_error when a read or write fails. With `digest`, every byte
// passes through this process and is hashed on its way; otherwise the kernel copies where it can.
uint64_t CopyBytes(int from, int to, const std::string& path, CopyBudget& budget,
                   Utilities::Hashing::Sha256* digest);

// The files of a sealed item are hashed as they pass through this process, which costs about as
// much as copying them; a few threads copy and hash files side by side while the walk opens the
// next ones. Each copy gets the staged file's times and its mode without group or other write and
// set-id bits. The first failure stops the rest and is raised by Add or Finish.
class CopyWorkers {
  public:
    explicit CopyWorkers(CopyBudget& budget);
    ~CopyWorkers();
    CopyWorkers(const CopyWorkers&) = delete;
    CopyWorkers& operator=(const CopyWorkers&) = delete;

    // Queues the copy of `source` into `copy`, recorded as `entry` (its path set); waits while
    // many files are open already.
    void Add(std::shared_ptr<int> source, std::shared_ptr<int> copy, const struct stat& status,
             std::string path, Utilities::Seal::Entry entry);

    // Waits for every queued file, gives the budget what is left, and returns the entries: each
    // with the size copied, its execute bit and the digest of the bytes copied.
    std::vector<Utilities::Seal::Entry> Finish();

  private:
    struct Task {
        std::shared_ptr<int> source;
        std::shared_ptr<int> copy;
        struct stat status;
        std::string path;
        Utilities::Seal::Entry entry;
    };

    void RaiseFailure();
    void Work();
    void Copy(Task& task);

    CopyBudget& budget_;
    std::atomic<uint64_t> bytes_left_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Task> tasks_;  // stable: the queue points into it
    std::deque<Task*> queue_;
    size_t busy_ = 0;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::vector<std::thread> workers_;
};

// The most a copy's mode keeps: no write for group or others, no set-id or sticky bits.
inline constexpr mode_t kSafeModeMask = 0755;

}  // namespace Kestrin::ClientInstallerHelper::StagedFiles
