// What one line of `podman events --format json` means: a pure mapping from
// the line's text to at most one raw event, apart from the process that
// produced it.
//
// podman writes flat records: "Type", "Status" (the action: create, start,
// died, health_status, exec_died, ...), "ID", "Name", "Image", a top-level
// "health_status" on health records, "ContainerExitCode" on died records and
// "Attributes" holding the container's labels (or {} or null). Records that
// carry "Action" instead are read in the Action/Actor shape: "Actor"."ID" and
// "Actor"."Attributes"."name" / "image" / "health_status".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "daemon/core/event.hpp"

namespace quarnd {

// The raw event for one parsed record, or nothing for records that are not a
// container's start, death or health check.
std::optional<Event> podman_record_event(const json& record);

// The raw event for one line of output. A blank line gives nothing; a line
// that is not one JSON value (invalid UTF-8 included) gives nothing and, when
// `parse_error` is given, the parser's text there (it is left untouched
// otherwise). No input makes it throw; only running out of memory can.
std::optional<Event> podman_line_event(std::string_view line, std::string* parse_error);

}  // namespace quarnd
