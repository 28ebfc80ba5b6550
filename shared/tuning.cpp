/*
 * Reads millisecond limits from the environment, falling back when unset or unusable, and formats
 * a limit for messages.
 */
#include "shared/tuning.hpp"

#include <cstdlib>
#include <string>

namespace quarn {

std::chrono::milliseconds tuned_limit(const char* name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  unsigned long long ms = std::strtoull(v, &end, 10);
  // Trailing text such as "250ms" leaves end on a non-digit, so the fallback is returned.
  if (*end != '\0' || ms == 0) return fallback;
  return std::chrono::milliseconds(ms);
}

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace quarn
