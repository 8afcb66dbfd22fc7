#pragma once
// ServiceInfo: the hosted service's three endpoints as the deployment gives them: the base
// address of its app API, the base address of its sign-in service and the sign-in service's
// publishable key. Read from the environment at run time (never written anywhere); only the
// connect-code login takes them from here, the running node takes them from the remembered
// sign-in.
//
//   ServiceInfo::load({{"VARNEL_SERVICE_URL", "https://svc.example/"},
//                      {"VARNEL_SUPABASE_URL", "https://auth.example"},
//                      {"VARNEL_SUPABASE_PUBLISHABLE_KEY", "pk"}})->service   //
//                      "https://svc.example"
//
// Thread safety: plain values and pure functions; safe from any thread.

#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::kit {

struct ServiceInfo {
  static constexpr std::string_view kServiceVariable = "VARNEL_SERVICE_URL";
  static constexpr std::string_view kSupabaseVariable = "VARNEL_SUPABASE_URL";
  static constexpr std::string_view kKeyVariable = "VARNEL_SUPABASE_PUBLISHABLE_KEY";

  std::string service;   // without "/" or space at either end
  std::string supabase;  // as found
  std::string key;       // not empty (secret)

  // The three variables, when all are set and pass `check`; nothing otherwise (a program
  // on Linux has no bundle to fall back on).
  static std::optional<ServiceInfo> load(const std::map<std::string, std::string>& environment);
  // The service address without "/" and space at its ends; both addresses must be https
  // (or http to localhost or 127.0.0.1) with a host, and the key must not be empty.
  static std::optional<ServiceInfo> check(std::string_view service, std::string_view supabase,
                                          std::string_view key);

  bool operator==(const ServiceInfo&) const = default;
};

// "ServiceInfo{service: …, supabase: …, key: <redacted>}".
std::ostream& operator<<(std::ostream& out, const ServiceInfo& info);

}  // namespace varnel::kit
