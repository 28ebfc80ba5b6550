// Where the client keeps its files, and how it reads and writes them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shared/result.hpp"

namespace quarn::cli {

// <user configuration directory>/quarn: $XDG_CONFIG_HOME when it is an
// absolute path, else <home>/.config with home from $HOME (set and not
// empty) or the password database; ".config/quarn" when no home is found.
std::filesystem::path quarn_config_dir();

// A path as text, bytes that are not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// A path for a message on the terminal: path_text with every control
// character and bidirectional override escaped (quarn::printable), so that a
// file name someone else chose cannot carry an escape sequence to it.
std::string shown_path(const std::filesystem::path& path);

// Characters (code points) in UTF-8 text; for column padding.
size_t char_count(std::string_view text);

// Replaces `path` by writing a temporary file beside it and renaming it over
// the old one, so a reader never sees half a file and a link at `path` is
// replaced, not followed. `mode` is set on the file before the rename; without
// it the file gets 0666 less the umask. The error is the system's.
Status replace_file(const std::filesystem::path& path, std::string_view text, std::optional<mode_t> mode);

// Reads a regular file of at most `limit` bytes. A FIFO, socket or device is
// refused without being read. The error is the system's, or says what is
// wrong with the file.
Result<std::string> read_regular_file(const std::filesystem::path& path, size_t limit);

// True when `inner` is `outer` or lies below it (both canonical).
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace quarn::cli
