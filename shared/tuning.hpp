// Time limits that guard the daemon and the client against stuck peers and
// scripts. Each has a fixed default; the test suite lowers them through the
// environment so that exercising a limit stays quick.
#pragma once

#include <chrono>
#include <string>

namespace quarn {

// The value of environment variable `name` read as whole milliseconds, or
// `fallback` when it is unset, empty, not a number or zero.
std::chrono::milliseconds tuned_limit(const char* name, std::chrono::milliseconds fallback);

// "10 s" for whole seconds, "250 ms" otherwise: how the limits read in messages.
std::string limit_text(std::chrono::milliseconds limit);

}  // namespace quarn
