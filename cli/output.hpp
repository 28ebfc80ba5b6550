// How daemon results are shown: indented JSON, the state tree, event lines,
// the reload summary and the doctor report. The format_* functions build the
// text; the print_* functions write it to standard output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/result.hpp"

namespace quarn::cli {

using json = nlohmann::json;

// Removes Unicode white space from both ends.
std::string trim(const std::string& s);

// Compact form: no blank outside strings.
std::string compact(const json& value);

std::string format_json(const json& value);
std::string format_tree(const json& value, size_t indent);
std::string format_event(const json& event, const std::optional<std::string>& fields);
std::string format_reload_result(const json& result);
std::string format_health_report(const json& health);
// The doctor's short report when the socket file cannot be found.
std::string format_doctor_not_running(const std::string& socket);
// Text of one or more lines with the terminal controls of each line
// escaped (quarn::printable); the line breaks themselves are kept.
std::string printable_lines(std::string_view text);
// The report of a failed command ("Error: " and its causes), its texts made
// printable line by line: a daemon's error may carry a script's text.
std::string format_error_report(const quarn::Error& error);

// Writes text to standard output; write failures are not reported.
void write_out(const std::string& text);

Status print_json(const json& value);
void print_tree(const json& value, size_t indent);
void print_event(const json& event, const std::optional<std::string>& fields);
void print_reload_result(const json& result);
void print_health_report(const json& health);

}  // namespace quarn::cli
