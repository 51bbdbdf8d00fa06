/*
 * Pins down the JSON that each installer event sends: its name, its general and custom fields, and
 * how values are written and escaped. The tests build events from the shared kFields, serialize
 * them and compare either the exact text or the parsed fields. Utilities::PII::pii is global state
 * that serialization reads, so tests that depend on process paths set it first.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "telemetry/events.h"
#include "telemetry/pii.h"

namespace Kestrin::ServerLogging {
namespace {

using ClientInstaller::DefinitionError;
using ClientInstaller::InternalError;

// The session value is also expected back as install_id, so these three texts and the version fill
// five of the general fields and the other three stay empty.
const InstallerGeneralEventFields kFields("DEVICE", "SESSION", kInstallerVersion, "SUGGESTED");

// Compares the whole text, so key order and the absence of spaces count too. The version is
// spelled out, so a change of kInstallerVersion means changing the expected text here and in the
// next test.
TEST(EventsTest, QuitEventIsTheEventNameAndTheEightGeneralFields) {
    EXPECT_EQ(QuitEvent(kFields).Serialize(),
              R"({"event":"Install_Quit","fields":{"client_version":"0.1.166",)"
              R"("device_id":"DEVICE","in_trial":"","install_id":"SESSION",)"
              R"("session_id":"SESSION","sub_end_date":"","subscribed":"",)"
              R"("suggested_device_id":"SUGGESTED"}})");
}

// kext_id has to land between install_id and session_id: custom fields are sorted in among the
// general ones, not appended after them.
TEST(EventsTest, CustomFieldsAreMergedInByteOrder) {
    EXPECT_EQ(KextInstalledEvent(kFields, "org.vendor.driver").Serialize(),
              R"({"event":"Install_Kext_Installed","fields":{"client_version":"0.1.166",)"
              R"("device_id":"DEVICE","in_trial":"","install_id":"SESSION",)"
              R"("kext_id":"org.vendor.driver","session_id":"SESSION","sub_end_date":"",)"
              R"("subscribed":"","suggested_device_id":"SUGGESTED"}})");
}

// A missing "fields" object throws here and fails the calling test, rather than yielding an empty
// value.
nlohmann::json FieldsOf(const BaseEvent& event) {
    return nlohmann::json::parse(event.Serialize()).at("fields");
}

TEST(EventsTest, EveryEventHasItsNameTypeZeroAndItsCustomFields) {
    struct Case {
        std::shared_ptr<BaseEvent> event;
        std::string name;
        std::vector<std::string> custom_keys;
    };
    const std::vector<Case> cases = {
        {std::make_shared<InstallInitEvent>(kFields, "M", "6.1.0", "1", "4", "2600000000", "8",
                                            "42", true),
         "Install_Init",
         {"machine_id", "os_version", "minor_os_version", "cpu_cores", "cpu_freq", "memory",
          "free_memory_pct", "is_admin"}},
        {std::make_shared<ReinstallEvent>(kFields), "Install_Reinstall", {}},
        {std::make_shared<InstallPrecheckSuccessEvent>(kFields), "Install_Precheck_Success", {}},
        {std::make_shared<AppInstalledEvent>(kFields, "b", "n", "v", "t"),
         "Install_App_Installed",
         {"bundle_id", "name", "version", "team_id"}},
        {std::make_shared<KextInstalledEvent>(kFields, "k"), "Install_Kext_Installed", {"kext_id"}},
        {std::make_shared<RunningProcessEvent>(kFields, "/opt/p", "t"),
         "Install_Process_Running",
         {"process_path", "team_id"}},
        {std::make_shared<AuthorizationFailureEvent>(kFields), "Install_Authorization_Failure", {}},
        {std::make_shared<CancelDownloadEvent>(kFields), "Install_Cancel_Download", {}},
        {std::make_shared<InternalDownloadInitEvent>(kFields),
         "Install_Internal_Download_Init",
         {}},
        {std::make_shared<InternalDownloadCompleteEvent>(kFields, "1.2.3"),
         "Install_Internal_Download_Complete",
         {"version"}},
        {std::make_shared<InternalDownloadFailEvent>(kFields, InternalError::Web, "404"),
         "Install_Internal_Download_Fail",
         {"fail_reason", "fail_details"}},
        {std::make_shared<DefinitionDownloadInitEvent>(kFields, "cdd", "7"),
         "Install_Definition_Download_Init",
         {"type", "version"}},
        {std::make_shared<DefinitionDownloadCompleteEvent>(kFields, "cdd", "8"),
         "Install_Definition_Download_Complete",
         {"type", "version"}},
        {std::make_shared<DefinitionDownloadFailEvent>(kFields, "cdd", DefinitionError::Api, "d"),
         "Install_Definition_Download_Fail",
         {"type", "fail_reason", "fail_details"}},
        {std::make_shared<InstallCompleteEvent>(kFields), "Install_Complete", {}},
        {std::make_shared<InstallFailEvent>(kFields, "Missing kext"), "Install_Fail", {"reason"}},
        {std::make_shared<QuitEvent>(kFields), "Install_Quit", {}},
    };
    // A name that occurs in none of the values below, so that what an earlier test left in the
    // list cannot alter the process path.
    Utilities::PII::pii.assign({"nobody-here"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.event->GetEventName(), c.name);
        // ServerLogger routes by this number: 0 sends an event to event_url, while 1 would send it
        // to the threat address.
        EXPECT_EQ(c.event->GetType(), 0);
        const auto json = nlohmann::json::parse(c.event->Serialize());
        EXPECT_EQ(json.size(), 2u);
        EXPECT_EQ(json.at("event"), c.name);
        const auto& fields = json.at("fields");
        // The exact count catches both an extra field and a custom key that replaces a general
        // one. Install_Init must have 8 + 8 = 16, Install_Quit just 8.
        EXPECT_EQ(fields.size(), 8 + c.custom_keys.size());
        // Numbers, flags and error codes must arrive as JSON strings too.
        for (const auto& [key, value] : fields.items()) {
            EXPECT_TRUE(value.is_string()) << key;
        }
        for (const auto& key : c.custom_keys) {
            EXPECT_TRUE(fields.contains(key)) << key;
        }
        EXPECT_EQ(fields.at("install_id"), fields.at("session_id"));
    }
}

TEST(EventsTest, ValuesAreWrittenAsText) {
    const auto init = FieldsOf(
        InstallInitEvent(kFields, "M", "6.1.0", "1", "4", "2600000000", "8589934592", "42", true));
    EXPECT_EQ(init.at("is_admin"), "true");
    EXPECT_EQ(init.at("free_memory_pct"), "42");
    EXPECT_EQ(FieldsOf(InstallInitEvent(kFields, "", "", "", "", "", "", "", false)).at("is_admin"),
              "false");
    // Error codes are sent as the enumerator's number in text form, here "9" and below "10".
    // Inserting or reordering enumerators would change what the server receives.
    EXPECT_EQ(FieldsOf(DefinitionDownloadFailEvent(kFields, "ydd", DefinitionError::YaraCompile,
                                                   "error compiling: x"))
                  .at("fail_reason"),
              "9");
    EXPECT_EQ(FieldsOf(InternalDownloadFailEvent(kFields, InternalError::StagingDirectory, ""))
                  .at("fail_reason"),
              "10");
}

TEST(EventsTest, StringsAreEscapedAsStandardJson) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"line\nfeed", R"("line\nfeed")"},
        {"tab\tcr\rbs\bff\f", R"("tab\tcr\rbs\bff\f")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {"quote\" backslash\\", R"("quote\" backslash\\")"},
        {"/usr/local/bin", R"("/usr/local/bin")"},
        {"Zürich \xe2\x82\xac", "\"Zürich \xe2\x82\xac\""},
    };
    for (const auto& [details, expected] : cases) {
        const std::string text = InstallFailEvent(kFields, details).Serialize();
        // The expected text carries its own quotes, so the match covers the complete value and not
        // just its beginning.
        EXPECT_NE(text.find("\"reason\":" + expected), std::string::npos) << text;
        EXPECT_NE(text.back(), '\n');
    }
}

TEST(EventsTest, InvalidUtf8IsRefused) {
    // A byte that UTF-8 never uses, a two-byte sequence cut short, and an encoded surrogate. When
    // Serialize throws like this inside ServerLogger, the worker drops that message and goes on
    // with the next.
    for (const std::string bad : {"\xff", "ab\xc3", "\xed\xa0\x80"}) {
        EXPECT_THROW(InstallFailEvent(kFields, bad).Serialize(), nlohmann::json::type_error);
    }
}

TEST(EventsTest, RunningProcessPathHasTheUsersNamesBlankedOut) {
    // "abcd" is replaced wherever it occurs, also as part of a longer folder name, so "abcd-tools"
    // becomes "<user>-tools".
    Utilities::PII::pii.assign({"NAEMAIL", "abcd", "Ab Cdef"});
    const RunningProcessEvent event(kFields, "/home/abcd/abcd-tools/run", "TEAM123456");
    EXPECT_EQ(FieldsOf(event).at("process_path"), "/home/<user>/<user>-tools/run");
    EXPECT_EQ(FieldsOf(event).at("team_id"), "TEAM123456");
    // The event keeps the path it was given.
    Utilities::PII::pii.assign({"zzzz"});
    // With a list that no longer matches, the same event shows the full path again. Blanking
    // therefore happens on each Serialize with the list of that moment, not once in the
    // constructor.
    EXPECT_EQ(FieldsOf(event).at("process_path"), "/home/abcd/abcd-tools/run");
}

}  // namespace
}  // namespace Kestrin::ServerLogging
