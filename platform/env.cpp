/*
 * Copies each value out of getenv's storage, so later changes to the environment leave it alone;
 * an empty value counts as set.
 */
#include "platform/env.h"

#include <cstdlib>

#include "platform/text.h"

namespace zorvel {

std::optional<std::string> env_bytes(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_text(const char* name) {
  auto value = env_bytes(name);
  if (value && !valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace zorvel
