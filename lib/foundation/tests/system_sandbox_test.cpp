// Runs inside the throwaway root: it rewrites /etc/machine-id.
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <filesystem>

#include "foundation/system.h"

namespace {

using Kestrin::Utilities::System::GetMachineId;

struct MachineIdCase {
    const char* content;
    const char* expected;
};

class GetMachineIdTest : public ::testing::TestWithParam<MachineIdCase> {};

// Rewrites the real file for each case, so these tests cannot share a root with anything that
// needs its machine id.
TEST_P(GetMachineIdTest, ReadsEtcMachineId) {
    {
        // The inner scope closes the stream, so the content is in the file before GetMachineId
        // reads it.
        std::ofstream out("/etc/machine-id", std::ios::trunc);
        out << GetParam().content;
    }
    EXPECT_EQ(GetMachineId(), GetParam().expected);
}

// Accepts 32 hex digits in either case, with or without a newline, and gives them in upper case,
// grouped 8-4-4-4-12. With 31 digits, or a 33rd character, the result is empty.
INSTANTIATE_TEST_SUITE_P(
    Contents, GetMachineIdTest,
    ::testing::Values(
        MachineIdCase{"3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"},
        MachineIdCase{"3D1219C7C4C5404AAA1F6D2A48ADFDA4", "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"},
        MachineIdCase{"", ""}, MachineIdCase{"uninitialized\n", ""},
        MachineIdCase{"3d1219c7c4c5404aaa1f6d2a48adfda\n", ""},
        MachineIdCase{"3d1219c7c4c5404aaa1f6d2a48adfda4x\n", ""},
        MachineIdCase{"3d1219c7-c4c5-404a-aa1f-6d2a48adfd\n", ""}));

TEST(GetMachineIdMissingTest, MissingFileGivesEmpty) {
    // Not restored afterwards. The other tests create the file anew, so the order does not matter.
    std::filesystem::remove("/etc/machine-id");
    EXPECT_EQ(GetMachineId(), "");
}

}  // namespace
