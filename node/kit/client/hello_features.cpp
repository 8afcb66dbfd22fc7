#include "node/kit/client/hello_features.h"

#include <algorithm>
#include <iterator>

namespace varnel::kit {

namespace {

// The names whose subsystems the node serves.
constexpr std::string_view kServedFeatures[] = {
    wire::WireFeature::appToken, wire::WireFeature::presence, wire::WireFeature::chatMemos,
    wire::WireFeature::historySearch, wire::WireFeature::promptPolish, wire::WireFeature::attachments,
    wire::WireFeature::attachFolders};

}  // namespace

std::set<std::string, std::less<>> featuresNotServed() {
  const wire::WireFeature::Conditions every{.screenServable = true, .inputSourceHelper = true};
  std::set<std::string, std::less<>> hidden;
  for (std::string& name : wire::WireFeature::helloOrder(every))
    if (std::find(std::begin(kServedFeatures), std::end(kServedFeatures), name) ==
        std::end(kServedFeatures))
      hidden.insert(std::move(name));
  return hidden;
}

std::vector<std::string> helloFeatureList(const wire::WireFeature::Conditions& conditions,
                                          const std::set<std::string, std::less<>>& hidden) {
  std::vector<std::string> names;
  for (std::string& name : wire::WireFeature::helloOrder(conditions))
    if (!hidden.contains(name)) names.push_back(std::move(name));
  return names;
}

}  // namespace varnel::kit
