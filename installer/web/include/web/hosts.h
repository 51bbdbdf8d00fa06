#pragma once

// The vendor's service hosts, fixed at build time.
namespace Kestrin::Web::Hosts {

extern const char kApiHost[];
extern const char kStagingApiHost[];
extern const char kEventHost[];
extern const char kStagingEventHost[];
extern const char kRedirectHost[];

inline const char* ApiHost(bool staging) {
    return staging ? kStagingApiHost : kApiHost;
}
inline const char* EventHost(bool staging) {
    return staging ? kStagingEventHost : kEventHost;
}

}  // namespace Kestrin::Web::Hosts
