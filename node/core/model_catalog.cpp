#include "node/core/model_catalog.h"

namespace varnel::core::ModelCatalog {
namespace {

bool isLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

// Every accepted character is one ASCII byte, so bytes count characters here.
bool isValidID(std::string_view value) {
  if (value.empty() || value.size() > kMaxIDLength) return false;
  if (!isLowerOrDigit(value.front())) return false;
  for (char c : value) {
    if (!isLowerOrDigit(c) && c != '-' && c != '.' && c != '[' && c != ']') return false;
  }
  return true;
}

}  // namespace varnel::core::ModelCatalog
