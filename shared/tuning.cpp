#include "shared/tuning.hpp"

#include <cstdlib>
#include <string>

namespace quarn {

size_t tuned_count(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (*end != '\0' || n == 0) return fallback;
  return static_cast<size_t>(n);
}

std::chrono::milliseconds tuned_limit(const char* name, std::chrono::milliseconds fallback) {
  return std::chrono::milliseconds(tuned_count(name, static_cast<size_t>(fallback.count())));
}

std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

}  // namespace quarn
