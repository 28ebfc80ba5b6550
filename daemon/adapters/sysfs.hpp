// Small, bounded readers for sysfs and procfs files, below a root prefix so
// that tests can point them at a fixture tree.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarnd::sysfs {

// No attribute we read is anywhere near this; anything longer is cut here.
inline constexpr size_t kMaxAttributeBytes = 4096;

// `path` (absolute) placed under `root` ("/" for the live system).
std::string under_root(std::string_view root, std::string_view path);

// Entry names of a directory in the order the listing yields them, without
// "." and ".."; empty when it cannot be listed.
std::vector<std::string> list_dir(const std::string& path);

// The first kMaxAttributeBytes bytes of a regular file, opened without
// blocking (a FIFO or device planted in the tree is refused, never waited on);
// nullopt when it cannot be opened, is not a regular file or a read fails.
std::optional<std::string> read_attribute(const std::string& path);

// read_attribute, trimmed of white space at both ends; empty text when the
// file cannot be read or is not valid UTF-8.
std::string read_text_attribute(const std::string& path);

// Text taken from the system as UTF-8: each malformed byte becomes U+FFFD.
std::string lossy_text(std::string_view s);

// White space (Unicode White_Space) removed from both ends of valid UTF-8.
std::string_view trim(std::string_view s);

// Reads a regular file in chunks and hands each complete line (without "\n"
// and a trailing "\r") to `line`, which returns false to stop early. Lines
// longer than kMaxAttributeBytes are cut there. False when the file cannot
// be opened or read.
bool scan_lines(const std::string& path, const std::function<bool(std::string_view)>& line);

}  // namespace quarnd::sysfs
