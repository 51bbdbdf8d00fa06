/*
 * Pins down the exact list that BuildPersonalIdentifiers makes from local users, order and
 * duplicates included, and which accounts ReadLocalIdentities takes from a passwd file and a
 * shells file. The list tests compare vectors element by element, so a reordered or merged entry
 * fails them. The file tests write their own input into a temporary folder and pass the paths in,
 * so the accounts of the machine play no part.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "telemetry/pii.h"
#include "test_support/files.h"

namespace Kestrin::Utilities::PII {
namespace {

using Strings = std::vector<std::string>;

TEST(PiiTest, OneUserInTheFixedOrder) {
    // Six plain entries come first, then the lower and upper form of each, 18 in all. The empty
    // email becomes NAEMAIL, the three-letter account name "abc" is left out, and of the two name
    // pieces only "Cdef" is long enough.
    const Strings expected = {"NAEMAIL",   "Ab Cdef",   "AbCdef",  "Ab\\ Cdef", "Ab.Cdef", "Cdef",
                              "naemail",   "NAEMAIL",   "ab cdef", "AB CDEF",   "abcdef",  "ABCDEF",
                              "ab\\ cdef", "AB\\ CDEF", "ab.cdef", "AB.CDEF",   "cdef",    "CDEF"};
    EXPECT_EQ(BuildPersonalIdentifiers({{"Ab Cdef", "", "abc"}}), expected);
}

TEST(PiiTest, ShortOrGenericFullNamesGiveNoVariants) {
    // A name that gives no variants also ends that user's turn before the case forms, so "naemail"
    // and "BOBBY" are absent here.
    EXPECT_EQ(BuildPersonalIdentifiers({{"Bob", "", "bobby"}}), Strings({"NAEMAIL", "bobby"}));
    EXPECT_EQ(BuildPersonalIdentifiers({{"user", "", "abc"}}), Strings({"NAEMAIL"}));
    // Empty fields are not skipped but replaced by placeholders. The name placeholder goes through
    // all five name forms, which gives 7 entries and 14 case forms.
    EXPECT_EQ(BuildPersonalIdentifiers({{"", "", ""}}),
              Strings({"NAEMAIL",     "NAPOSIXNAME", "NAFULLNAME", "NAFULLNAME", "NAFULLNAME",
                       "NAFULLNAME",  "NAFULLNAME",  "naemail",    "NAEMAIL",    "naposixname",
                       "NAPOSIXNAME", "nafullname",  "NAFULLNAME", "nafullname", "NAFULLNAME",
                       "nafullname",  "NAFULLNAME",  "nafullname", "NAFULLNAME", "nafullname",
                       "NAFULLNAME"}));
}

TEST(PiiTest, PiecesOfTheFullNameAreListedWhenLongEnough) {
    const Strings identifiers = BuildPersonalIdentifiers({{"Jo Anne user Smithers", "", "jo"}});
    // The first seven entries are the plain ones. "Jo" is missing for its length, while "user" is
    // as long as "Anne" and is missing because it is generic.
    EXPECT_EQ(
        Strings(identifiers.begin(), identifiers.begin() + 7),
        Strings({"NAEMAIL", "Jo Anne user Smithers", "JoAnneuserSmithers",
                 "Jo\\ Anne\\ user\\ Smithers", "Jo.Anne.user.Smithers", "Anne", "Smithers"}));
}

TEST(PiiTest, LaterUsersAddCaseFormsOnlyOfTheirOwnEntries) {
    // Bob adds two entries without case forms. Ann Lee's turn then makes the case forms of all
    // seven entries gathered by that point, Bob's included.
    const Strings identifiers =
        BuildPersonalIdentifiers({{"Bob", "", "bobby"}, {"Ann Lee", "", "ann"}, {"Dora", "", ""}});
    const Strings expected = {
        "NAEMAIL", "bobby", "NAEMAIL", "Ann Lee", "AnnLee", "Ann\\ Lee", "Ann.Lee",
        // case forms of everything so far
        "naemail", "NAEMAIL", "bobby", "BOBBY", "naemail", "NAEMAIL", "ann lee", "ANN LEE",
        "annlee", "ANNLEE", "ann\\ lee", "ANN\\ LEE", "ann.lee", "ANN.LEE",
        // the third user: its own entries and their case forms
        "NAEMAIL", "NAPOSIXNAME", "Dora", "Dora", "Dora", "Dora", "Dora", "naemail", "NAEMAIL",
        "naposixname", "NAPOSIXNAME", "dora", "DORA", "dora", "DORA", "dora", "DORA", "dora",
        "DORA", "dora", "DORA"};
    EXPECT_EQ(identifiers, expected);
    // Many users stay linear instead of tripling the list per user.
    std::vector<LocalIdentity> many(40, LocalIdentity{"Firstname Lastname", "", "account"});
    // Each user gives 8 plain entries: the email placeholder, the account, four forms of the whole
    // name and two pieces. With two case forms each that makes 24.
    EXPECT_EQ(BuildPersonalIdentifiers(many).size(), 40u * 24u);
}

class LocalIdentitiesTest : public ::testing::Test {
  protected:
    std::string Write(const std::string& name, const std::string& text) {
        const auto path = (folder_ / name).string();
        // The stream is a temporary, so the text is flushed and the file closed before the path is
        // returned to a reader.
        std::ofstream(path) << text;
        return path;
    }
    Kestrin::Testing::TempDir temp_{"tovi-users"};
    // Must stay below temp_, because members are initialized in the order they are declared and
    // this one reads temp_.
    boost::filesystem::path folder_{temp_.Path()};
};

TEST_F(LocalIdentitiesTest, UsersWithALoginShellAndTheirGecosName) {
    const auto passwd = Write("passwd",
                              "root:x:0:0:root:/root:/bin/bash\n"
                              "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
                              "sync:x:4:65534:sync:/bin:/bin/sync\n"
                              "abc:x:1000:1000:Ab Cdef,,,:/home/abc:/bin/bash\n"
                              "svc:x:998:998::/var/svc:/bin/false\n"
                              "plain:x:1001:1001::/home/plain:/usr/bin/zsh\n");
    // The list leaves out /bin/sync, so the sync account drops out here. It is the fourth user in
    // the later call that has no list.
    const auto shells = Write("shells", "# login shells\n/bin/bash\n/usr/bin/zsh\n");
    const auto identities = ReadLocalIdentities(passwd, shells);
    ASSERT_EQ(identities.size(), 3u);
    EXPECT_EQ(identities[0].posix_name, "root");
    EXPECT_EQ(identities[0].full_name, "root");
    EXPECT_EQ(identities[1].posix_name, "abc");
    // The GECOS field is cut at its first comma: "Ab Cdef,,," gives "Ab Cdef".
    EXPECT_EQ(identities[1].full_name, "Ab Cdef");
    EXPECT_EQ(identities[1].email, "");
    EXPECT_EQ(identities[2].posix_name, "plain");
    EXPECT_EQ(identities[2].full_name, "");
    // Without a shells list every shell but nologin and false counts.
    EXPECT_EQ(ReadLocalIdentities(passwd, (folder_ / "missing").string()).size(), 4u);
    // A missing shells file is tolerated, but without the passwd file there is nothing to read, so
    // that failure reaches the caller.
    EXPECT_THROW(ReadLocalIdentities((folder_ / "missing").string(), shells), std::system_error);
}

TEST_F(LocalIdentitiesTest, AVeryLongEntryLosesNoUser) {
    // The second entry shows that reading goes on at the right place after a line of more than
    // 20000 characters.
    const auto passwd =
        Write("passwd", "long:x:1000:1000:" + std::string(20000, 'A') +
                            ":/home/long:/bin/bash\n"
                            "after:x:1001:1001:After Person:/home/after:/bin/bash\n");
    const auto identities = ReadLocalIdentities(passwd, (folder_ / "missing").string());
    ASSERT_EQ(identities.size(), 2u);
    EXPECT_EQ(identities[0].full_name, std::string(20000, 'A'));
    EXPECT_EQ(identities[1].posix_name, "after");
}

}  // namespace
}  // namespace Kestrin::Utilities::PII
