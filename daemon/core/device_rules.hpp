// Device rules: the first rule whose match tables all pass labels a device.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/core/state_command.hpp"

namespace quarnd {

// The label of the first matching rule, or "unknown".
std::string match_device_rules(const std::vector<DeviceRule>& rules, const nlohmann::json& data);

// Full Unicode lower-case mapping of UTF-8 text (final sigma and U+0130
// included). Bytes that are not valid UTF-8 are kept as they are.
std::string unicode_lower(std::string_view text);

}  // namespace quarnd
