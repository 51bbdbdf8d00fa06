#pragma once

// The file-system side of zip extraction: everything is created below one
// open destination directory, component by component, and never through a
// symbolic link. Failures are ZipException.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace Kestrin::Utilities::Zip::Output {

class OutputFile {
  public:
    virtual ~OutputFile() = default;
    virtual void Write(const char* bytes, size_t count) = 0;
    // Sets the dates and permission bits and closes the file.
    virtual void Finish(uint32_t mode, time_t modified, time_t accessed) = 0;
    // Removes the partly written file.
    virtual void Discard() = 0;
};

class DestinationTree {
  public:
    virtual ~DestinationTree() = default;
    // Creates the directories (relative components) that do not exist yet.
    virtual void MakeDirectories(const std::vector<std::string>& components) = 0;
    // Creates the file named by the last component afresh: an existing file
    // there is unlinked first, never opened.
    virtual std::unique_ptr<OutputFile> CreateFile(const std::vector<std::string>& components) = 0;
    // Bytes that unprivileged writers may still put on the destination's file system.
    virtual uint64_t AvailableBytes() = 0;
};

// Creates destination with its parents when missing and opens it.
std::unique_ptr<DestinationTree> OpenDestination(const std::string& destination);

}  // namespace Kestrin::Utilities::Zip::Output
