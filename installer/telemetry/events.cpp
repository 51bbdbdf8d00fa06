/*
 * Builds the JSON text of the installer's telemetry events. Each event class stores its own values
 * at construction and returns them from GetCustomFields; BaseEvent::Serialize calls that method
 * and merges the result with the general fields shared by the events. Only the event name and the
 * merged fields go into the text, while the id and the type are available through their own
 * getters. Serializing a running-process event also reads, and may fill, the shared list of
 * personal identifiers.
 */
#include "telemetry/events.h"

#include <utility>

#include "foundation/strings.h"
#include "telemetry/pii.h"

namespace Kestrin::ServerLogging {

namespace {
constexpr const char* kEventId = "kestrin.installer.event";
constexpr const char* kUserPlaceholder = "<user>";
}  // namespace

// Fills the json object it derives from. The session id is stored twice, as install_id and as
// session_id, and the trial and subscription keys are present with empty text.
InstallerGeneralEventFields::InstallerGeneralEventFields(const std::string& device_id,
                                                         const std::string& session_id,
                                                         const std::string& client_version,
                                                         const std::string& suggested_device_id)
    : nlohmann::json(nlohmann::json::object()) {
    auto& self = static_cast<nlohmann::json&>(*this);
    self["client_version"] = client_version;
    self["device_id"] = device_id;
    self["in_trial"] = "";
    self["install_id"] = session_id;
    self["session_id"] = session_id;
    self["sub_end_date"] = "";
    self["subscribed"] = "";
    self["suggested_device_id"] = suggested_device_id;
}

BaseEvent::BaseEvent(const InstallerGeneralEventFields& general_fields, std::string event_name,
                     std::int32_t type)
    : general_fields_(static_cast<const nlohmann::json&>(general_fields)),
      event_name_(std::move(event_name)),
      type_(type) {}

std::string BaseEvent::Serialize() const {
    nlohmann::json fields = nlohmann::json::object();
    // Virtual values are fetched here, not at construction, so work done in GetCustomFields
    // happens on each call to Serialize.
    const nlohmann::json custom_fields = GetCustomFields();
    if (custom_fields.is_object()) {
        for (const auto& [key, value] : custom_fields.items()) {
            fields[key] = value;
        }
    }
    // Written after the custom fields, so on an equal key the general value wins; an event cannot
    // replace device_id or session_id with a field of its own.
    for (const auto& [key, value] : general_fields_.items()) {
        fields[key] = value;
    }
    nlohmann::json event = nlohmann::json::object();
    event["event"] = event_name_;
    event["fields"] = std::move(fields);
    // std::map orders keys by bytes; the strict handler throws on invalid UTF-8.
    return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

const char* BaseEvent::GetId() const {
    return kEventId;
}

std::int32_t BaseEvent::GetType() const {
    return type_;
}

std::string BaseEvent::GetEventName() const {
    return event_name_;
}

// Null is not an object, so Serialize skips it: an event that does not override this method
// carries the general fields alone.
nlohmann::json BaseEvent::GetCustomFields() const {
    return nullptr;
}

InstallInitEvent::InstallInitEvent(const InstallerGeneralEventFields& general_fields,
                                   std::string machine_id, std::string os_version,
                                   std::string minor_os_version, std::string cpu_cores,
                                   std::string cpu_freq, std::string memory,
                                   std::string free_memory_pct, bool is_admin)
    : BaseEvent(general_fields, "Install_Init", 0),
      machine_id_(std::move(machine_id)),
      os_version_(std::move(os_version)),
      minor_os_version_(std::move(minor_os_version)),
      cpu_cores_(std::move(cpu_cores)),
      cpu_freq_(std::move(cpu_freq)),
      memory_(std::move(memory)),
      free_memory_pct_(std::move(free_memory_pct)),
      is_admin_(is_admin) {}

// Every value is text, including the administrator flag, which becomes "true" or "false". The free
// memory percentage may be empty when it is not known.
nlohmann::json InstallInitEvent::GetCustomFields() const {
    return {{"machine_id", machine_id_},
            {"os_version", os_version_},
            {"minor_os_version", minor_os_version_},
            {"cpu_cores", cpu_cores_},
            {"cpu_freq", cpu_freq_},
            {"memory", memory_},
            {"free_memory_pct", free_memory_pct_},
            {"is_admin", is_admin_ ? "true" : "false"}};
}

AppInstalledEvent::AppInstalledEvent(const InstallerGeneralEventFields& general_fields,
                                     std::string bundle_id, std::string name, std::string version,
                                     std::string team_id)
    : BaseEvent(general_fields, "Install_App_Installed", 0),
      bundle_id_(std::move(bundle_id)),
      name_(std::move(name)),
      version_(std::move(version)),
      team_id_(std::move(team_id)) {}

nlohmann::json AppInstalledEvent::GetCustomFields() const {
    return {
        {"bundle_id", bundle_id_}, {"name", name_}, {"version", version_}, {"team_id", team_id_}};
}

KextInstalledEvent::KextInstalledEvent(const InstallerGeneralEventFields& general_fields,
                                       std::string kext_id)
    : BaseEvent(general_fields, "Install_Kext_Installed", 0), kext_id_(std::move(kext_id)) {}

// The double braces matter with a single field: the outer list holds one pair whose first item is
// a string, which nlohmann::json reads as an object. With single braces the result would be an
// array of two strings, and Serialize would leave it out because it is not an object.
nlohmann::json KextInstalledEvent::GetCustomFields() const {
    return {{"kext_id", kext_id_}};
}

RunningProcessEvent::RunningProcessEvent(const InstallerGeneralEventFields& general_fields,
                                         std::string process_path, std::string team_id)
    : BaseEvent(general_fields, "Install_Process_Running", 0),
      process_path_(std::move(process_path)),
      team_id_(std::move(team_id)) {}

// Replaces personal identifiers in the path when the event is serialized; process_path_ itself
// keeps the original text. With an identifier "alice", the path "/home/alice/bin/tool" is sent
// with the user placeholder in place of the name.
nlohmann::json RunningProcessEvent::GetCustomFields() const {
    // The list is shared by the whole process and filled on first use. If it is still empty after
    // being gathered, the next call gathers it again.
    if (Utilities::PII::pii.empty()) {
        Utilities::PII::GetPersonalIdentifyableInformation();
    }
    std::string path = process_path_;
    for (const auto& identifier : Utilities::PII::pii) {
        // Each pass works on the result of the one before, so a path holding several identifiers
        // has them replaced in turn.
        path = Utilities::String::FindAndReplace(path, identifier, kUserPlaceholder);
    }
    return {{"process_path", path}, {"team_id", team_id_}};
}

InternalDownloadCompleteEvent::InternalDownloadCompleteEvent(
    const InstallerGeneralEventFields& general_fields, std::string version)
    : BaseEvent(general_fields, "Install_Internal_Download_Complete", 0),
      version_(std::move(version)) {}

nlohmann::json InternalDownloadCompleteEvent::GetCustomFields() const {
    return {{"version", version_}};
}

InternalDownloadFailEvent::InternalDownloadFailEvent(
    const InstallerGeneralEventFields& general_fields, ClientInstaller::InternalError fail_reason,
    std::string fail_details)
    : BaseEvent(general_fields, "Install_Internal_Download_Fail", 0),
      fail_reason_(fail_reason),
      fail_details_(std::move(fail_details)) {}

// The reason is sent as the enum's number in text form, so renumbering InternalError would change
// the meaning of the events sent.
nlohmann::json InternalDownloadFailEvent::GetCustomFields() const {
    return {{"fail_reason", std::to_string(static_cast<std::int32_t>(fail_reason_))},
            {"fail_details", fail_details_}};
}

DefinitionDownloadInitEvent::DefinitionDownloadInitEvent(
    const InstallerGeneralEventFields& general_fields, std::string type, std::string version)
    : BaseEvent(general_fields, "Install_Definition_Download_Init", 0),
      type_name_(std::move(type)),
      version_(std::move(version)) {}

nlohmann::json DefinitionDownloadInitEvent::GetCustomFields() const {
    return {{"type", type_name_}, {"version", version_}};
}

DefinitionDownloadCompleteEvent::DefinitionDownloadCompleteEvent(
    const InstallerGeneralEventFields& general_fields, std::string type, std::string version)
    : BaseEvent(general_fields, "Install_Definition_Download_Complete", 0),
      type_name_(std::move(type)),
      version_(std::move(version)) {}

nlohmann::json DefinitionDownloadCompleteEvent::GetCustomFields() const {
    return {{"type", type_name_}, {"version", version_}};
}

DefinitionDownloadFailEvent::DefinitionDownloadFailEvent(
    const InstallerGeneralEventFields& general_fields, std::string type,
    ClientInstaller::DefinitionError fail_reason, std::string fail_details)
    : BaseEvent(general_fields, "Install_Definition_Download_Fail", 0),
      type_name_(std::move(type)),
      fail_reason_(fail_reason),
      fail_details_(std::move(fail_details)) {}

// Carries the same "type" key as the init and complete events, so a failure can be matched to its
// feed. It has no version field; the numeric reason and the free-text details take its place.
nlohmann::json DefinitionDownloadFailEvent::GetCustomFields() const {
    return {{"type", type_name_},
            {"fail_reason", std::to_string(static_cast<std::int32_t>(fail_reason_))},
            {"fail_details", fail_details_}};
}

InstallFailEvent::InstallFailEvent(const InstallerGeneralEventFields& general_fields,
                                   std::string reason)
    : BaseEvent(general_fields, "Install_Fail", 0), reason_(std::move(reason)) {}

// The reason is passed on as free text with no numeric code, unlike the download failures.
nlohmann::json InstallFailEvent::GetCustomFields() const {
    return {{"reason", reason_}};
}

}  // namespace Kestrin::ServerLogging
