#pragma once

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An RFC 3161 time-stamping authority that holds its own key: the development authority of the
// build, or one a test makes. The vendor's releases are stamped by the vendor's authority instead.
namespace Kestrin::Tsa {

// The policy the development authority stamps under.
inline constexpr std::string_view kDevelopmentPolicyOid =
    "2.25.240165744118087445086125775896726404354.2.1";

class Authority {
  public:
    // The authority's certificate (PEM, extended key usage timeStamping, critical; optionally
    // followed by its chain, which its tokens then carry) and its private key (PEM). Raises
    // std::runtime_error when they cannot be read or do not belong together.
    Authority(std::string certificate_path, std::string key_path);

    // Stamps with this time instead of the clock's: a test's way to a signature made while a
    // certificate that has since expired was valid.
    void StampAt(std::optional<time_t> time) { time_ = time; }

    // The DER TimeStampResp to a DER TimeStampReq: a granted token (SHA-256 imprints only, the
    // authority's certificate included when asked for), or a rejection that says why.
    std::vector<unsigned char> Answer(const std::vector<unsigned char>& request) const;

  private:
    struct Identity;
    std::shared_ptr<const Identity> identity_;
    std::optional<time_t> time_;
};

}  // namespace Kestrin::Tsa
