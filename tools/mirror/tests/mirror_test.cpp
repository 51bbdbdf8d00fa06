#include <gtest/gtest.h>

#include "mirror.h"

namespace Kestrin::Mirror {
namespace {

// Where a vendor URL lands in the folder: a static server must find it by the path alone, and no
// URL may write outside the folder.
TEST(FolderPath, KeepsThePathAndRefusesWhatLeavesTheFolder) {
    const struct {
        const char* url;
        const char* path;  // nullptr: refused
    } cases[] = {
        {"https://api.tovi.example/downloads/tovi-1.2.3.zip", "downloads/tovi-1.2.3.zip"},
        {"https://api.tovi.example/downloads/tovi.zip?package=x&t=1#top", "downloads/tovi.zip"},
        {"https://cdn.example:8443/a/b/c.zip", "a/b/c.zip"},
        {"https://api.tovi.example", nullptr},
        {"https://api.tovi.example/", nullptr},
        {"https://api.tovi.example/downloads/", nullptr},
        {"https://api.tovi.example/../etc/passwd", nullptr},
        {"https://api.tovi.example/a/./b.zip", nullptr},
        {"https://api.tovi.example/a//b.zip", nullptr},
        {"downloads/tovi.zip", nullptr},
    };
    for (const auto& c : cases) {
        if (c.path) {
            EXPECT_EQ(FolderPath(c.url), c.path) << c.url;
        } else {
            EXPECT_THROW(FolderPath(c.url), MirrorError) << c.url;
        }
    }
}

}  // namespace
}  // namespace Kestrin::Mirror
