#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

// What the helper removes of itself when it leaves: the jobs and files under their fixed names,
// and its own program and launchd job file only while they are still the ones it was started
// with. A later helper, registered by a retry while this one leaves, lives under the same names;
// its files stay.
namespace Kestrin::ClientInstallerHelper::SelfRemoval {

// One file as the kernel knows it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode;
    }
};

// The helper's own files, taken when it starts: its program, and the job file beside it when
// that program is the installed helper.
struct OwnFiles {
    std::optional<FileIdentity> program;  // the file this process runs
    std::optional<FileIdentity> job;      // "/Library/LaunchDaemons/com.tovi.i.h.plist"
};

// Never raises.
OwnFiles RecordOwnFiles();

// Asks launchctl to remove the job `label`, without waiting for it. Never raises.
void RemoveJob(const std::string& label);

// Removes the helper's files: the fixed names that are plain files, and its own program and job
// file only when they are `own`. Raises std::system_error for a removal that fails.
void RemoveFiles(const OwnFiles& own);

}  // namespace Kestrin::ClientInstallerHelper::SelfRemoval
