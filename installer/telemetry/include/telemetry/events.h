/*
 * Turns the steps of an install into messages that the server logger can post. Concrete events
 * pass the general fields, a name and a type number up to BaseEvent, which implements the logger's
 * interface; those with data of their own hold it in members and supply it through
 * GetCustomFields. SendEvent builds them as the general fields followed by its remaining
 * arguments, so constructor parameter order is a contract with the callers. An event is created on
 * the sending thread and posted from a logger worker, which is why members are owned strings
 * rather than references.
 */
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "telemetry/event_errors.h"
#include "telemetry/server_log_message.h"

namespace Kestrin::ServerLogging {

// The Installer's version as every event reports it.
inline constexpr const char* kInstallerVersion = "0.1.166";

// The eight fields every event carries. A plain JSON object with a constructor.
class InstallerGeneralEventFields : public nlohmann::json {
  public:
    // All four arguments are strings, so a swapped pair still compiles: keep to device, session,
    // client version, suggested device.
    InstallerGeneralEventFields(const std::string& device_id, const std::string& session_id,
                                const std::string& client_version,
                                const std::string& suggested_device_id);
};

class BaseEvent : public ServerLogMessageInterface {
  public:
    // The type number is separate from the name: the events defined inline below differ in name
    // and share type 0.
    BaseEvent(const InstallerGeneralEventFields& general_fields, std::string event_name,
              std::int32_t type);

    // Compact JSON, keys in byte order, "/" and UTF-8 unescaped. Throws the JSON
    // library's exception when a string is not valid UTF-8.
    std::string Serialize() const override;
    const char* GetId() const override;
    std::int32_t GetType() const override;
    virtual std::string GetEventName() const;
    // The part that varies between events. A class that adds data overrides this; the ones that
    // only name themselves inherit this version.
    virtual nlohmann::json GetCustomFields() const;

  protected:
    // Protected and non-virtual, so an event cannot be deleted through a BaseEvent pointer.
    // Ownership has to start from the concrete type, as make_shared in SendEvent does, for the
    // string members of the final class to be destroyed.
    ~BaseEvent() = default;

  private:
    // Held as the plain JSON base type: InstallerGeneralEventFields adds only a constructor, so a
    // copy into this member loses no data.
    nlohmann::json general_fields_;
    std::string event_name_;
    std::int32_t type_;
};

// Events without fields of their own.
class ReinstallEvent final : public BaseEvent {
  public:
    // The quoted text is independent of the class name, so renaming the class leaves the event
    // name as it is.
    explicit ReinstallEvent(const InstallerGeneralEventFields& general_fields)
        : BaseEvent(general_fields, "Install_Reinstall", 0) {}
};

class InstallPrecheckSuccessEvent final : public BaseEvent {
  public:
    explicit InstallPrecheckSuccessEvent(const InstallerGeneralEventFields& general_fields)
        : BaseEvent(general_fields, "Install_Precheck_Success", 0) {}
};

class AuthorizationFailureEvent final : public BaseEvent {
  public:
    explicit AuthorizationFailureEvent(const InstallerGeneralEventFields& general_fields)
        : BaseEvent(general_fields, "Install_Authorization_Failure", 0) {}
};

class CancelDownloadEvent final : public BaseEvent {
  public:
    explicit CancelDownloadEvent(const InstallerGeneralEventFields& general_fields)
        : BaseEvent(general_fields, "Install_Cancel_Download", 0) {}
};

class InternalDownloadInitEvent final : public BaseEvent {
  public:
    explicit InternalDownloadInitEvent(const InstallerGeneralEventFields& general_fields)
        : BaseEvent(general_fields, "Install_Internal_Download_Init", 0) {}
};

class InstallCompleteEvent final : public BaseEvent {
  public:
    explicit InstallCompleteEvent(const InstallerGeneralEventFields& general_fields)
        : BaseEvent(general_fields, "Install_Complete", 0) {}
};

class QuitEvent final : public BaseEvent {
  public:
    explicit QuitEvent(const InstallerGeneralEventFields& general_fields)
        : BaseEvent(general_fields, "Install_Quit", 0) {}
};

// Carries the machine facts. They are already text, so a figure that could not be read arrives as
// "0" or "" and needs no separate flag.
class InstallInitEvent final : public BaseEvent {
  public:
    // The seven strings stand in the same order as the fields of DeviceFacts, with is_admin last.
    // The compiler cannot notice two of them exchanged.
    InstallInitEvent(const InstallerGeneralEventFields& general_fields, std::string machine_id,
                     std::string os_version, std::string minor_os_version, std::string cpu_cores,
                     std::string cpu_freq, std::string memory, std::string free_memory_pct,
                     bool is_admin);
    nlohmann::json GetCustomFields() const override;

  private:
    std::string machine_id_;
    std::string os_version_;
    std::string minor_os_version_;
    std::string cpu_cores_;
    std::string cpu_freq_;
    std::string memory_;
    std::string free_memory_pct_;
    bool is_admin_;
};

// SendInventory sends one of these for each application found, passing the fields of App in their
// declared order.
class AppInstalledEvent final : public BaseEvent {
  public:
    AppInstalledEvent(const InstallerGeneralEventFields& general_fields, std::string bundle_id,
                      std::string name, std::string version, std::string team_id);
    nlohmann::json GetCustomFields() const override;

  private:
    std::string bundle_id_;
    std::string name_;
    std::string version_;
    // "" when the application's executable carries no team.
    std::string team_id_;
};

// SendInventory sends one for each module name that SelectKernelExtensions keeps.
class KextInstalledEvent final : public BaseEvent {
  public:
    KextInstalledEvent(const InstallerGeneralEventFields& general_fields, std::string kext_id);
    nlohmann::json GetCustomFields() const override;

  private:
    std::string kext_id_;
};

// Keeps the path as found; the users' names are blanked out only in the text sent.
class RunningProcessEvent final : public BaseEvent {
  public:
    RunningProcessEvent(const InstallerGeneralEventFields& general_fields, std::string process_path,
                        std::string team_id);
    nlohmann::json GetCustomFields() const override;

  private:
    std::string process_path_;
    // "" also stands for a team lookup that threw: SendInventory still reports the process then.
    std::string team_id_;
};

class InternalDownloadCompleteEvent final : public BaseEvent {
  public:
    InternalDownloadCompleteEvent(const InstallerGeneralEventFields& general_fields,
                                  std::string version);
    nlohmann::json GetCustomFields() const override;

  private:
    std::string version_;
};

// Takes InternalError, whose numbers differ from DefinitionError's: Web is 3 here but 4 for
// definitions. A reported number can only be read together with the event it came in.
class InternalDownloadFailEvent final : public BaseEvent {
  public:
    InternalDownloadFailEvent(const InstallerGeneralEventFields& general_fields,
                              ClientInstaller::InternalError fail_reason, std::string fail_details);
    nlohmann::json GetCustomFields() const override;

  private:
    // A scoped enum does not convert to a number by itself, so writing it as one takes an explicit
    // cast.
    ClientInstaller::InternalError fail_reason_;
    std::string fail_details_;
};

class DefinitionDownloadInitEvent final : public BaseEvent {
  public:
    DefinitionDownloadInitEvent(const InstallerGeneralEventFields& general_fields, std::string type,
                                std::string version);
    nlohmann::json GetCustomFields() const override;

  private:
    // Named apart from the numeric type_ in BaseEvent: this is the kind of definition, not the
    // value GetType is about.
    std::string type_name_;
    std::string version_;
};

class DefinitionDownloadCompleteEvent final : public BaseEvent {
  public:
    DefinitionDownloadCompleteEvent(const InstallerGeneralEventFields& general_fields,
                                    std::string type, std::string version);
    nlohmann::json GetCustomFields() const override;

  private:
    std::string type_name_;
    std::string version_;
};

// The distinct enum type keeps a client package code from being passed by mistake; Decrypt, for
// instance, is 7 here and 6 in InternalError.
class DefinitionDownloadFailEvent final : public BaseEvent {
  public:
    DefinitionDownloadFailEvent(const InstallerGeneralEventFields& general_fields, std::string type,
                                ClientInstaller::DefinitionError fail_reason,
                                std::string fail_details);
    nlohmann::json GetCustomFields() const override;

  private:
    std::string type_name_;
    ClientInstaller::DefinitionError fail_reason_;
    std::string fail_details_;
};

// Carries only a text reason, with no numeric code beside it as the download failures have.
class InstallFailEvent final : public BaseEvent {
  public:
    InstallFailEvent(const InstallerGeneralEventFields& general_fields, std::string reason);
    nlohmann::json GetCustomFields() const override;

  private:
    std::string reason_;
};

}  // namespace Kestrin::ServerLogging
