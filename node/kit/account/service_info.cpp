#include "node/kit/account/service_info.h"

#include <ostream>

#include "base/text/case_mapping.h"
#include "node/kit/account/account_url.h"

namespace varnel::kit {

namespace {

bool isEndpointAddress(std::string_view address) {
  const auto url = AccountURL::parse(address);
  if (!url || !url->scheme || !url->host || url->host->empty()) return false;
  const std::string scheme = base::text::asciiLowercased(*url->scheme);
  return scheme == "https" ||
         (scheme == "http" && (*url->host == "localhost" || *url->host == "127.0.0.1"));
}

// An address in a printout, unless it carries a user name or password.
std::string shownEndpoint(std::string_view address) {
  const auto url = AccountURL::parse(address);
  return url && !url->user ? std::string(address) : "<redacted>";
}

}  // namespace

std::optional<ServiceInfo> ServiceInfo::load(
    const std::map<std::string, std::string>& environment) {
  const auto service = environment.find(std::string(kServiceVariable));
  const auto supabase = environment.find(std::string(kSupabaseVariable));
  const auto key = environment.find(std::string(kKeyVariable));
  if (service == environment.end() || supabase == environment.end() || key == environment.end()) {
    return std::nullopt;
  }
  return check(service->second, supabase->second, key->second);
}

std::optional<ServiceInfo> ServiceInfo::check(std::string_view service, std::string_view supabase,
                                              std::string_view key) {
  while (!service.empty() && (service.front() == '/' || service.front() == ' '))
    service.remove_prefix(1);
  while (!service.empty() && (service.back() == '/' || service.back() == ' '))
    service.remove_suffix(1);
  if (!isEndpointAddress(service) || !isEndpointAddress(supabase) || key.empty())
    return std::nullopt;
  return ServiceInfo{std::string(service), std::string(supabase), std::string(key)};
}

std::ostream& operator<<(std::ostream& out, const ServiceInfo& info) {
  return out << "ServiceInfo{service: " << shownEndpoint(info.service)
             << ", supabase: " << shownEndpoint(info.supabase) << ", key: <redacted>}";
}

}  // namespace varnel::kit
