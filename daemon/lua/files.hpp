// File input and output for scripts, kept apart from Lua so that it can be
// tested on its own: bounded reads of regular files, and whole-file writes
// that replace the old content only once the new content is complete.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "shared/result.hpp"

namespace quarnd::lua {

// Scripts read whole files into memory on the Lua thread: anything larger is
// refused instead of read.
inline constexpr size_t kMaxScriptFileBytes = size_t{64} << 20;

struct TextFileRead {
  enum class Outcome { Ok, Failed, TooLarge };
  Outcome outcome = Outcome::Failed;
  std::string text;  // Ok only
};

// Reads a regular file as UTF-8 text. The open never blocks (a FIFO or a
// device is refused, not waited on); anything but a regular file, an I/O
// error or text that is not valid UTF-8 is Failed; more than `limit` bytes,
// by size or by what the reads return, is TooLarge.
TextFileRead read_text_file(const std::string& path, size_t limit = kMaxScriptFileBytes);

// Writes `content` as the whole file at `path`, creating missing parent
// directories. A regular file, or a path that does not exist yet, gets a new
// file written beside it and renamed over it, so that a failed write leaves
// the old content (and no stray file); an existing file keeps its mode, a new
// one gets 0666 less the umask. A symbolic link is written through, as is
// anything else that is not a regular file. Errors carry the OS error text.
quarn::Status write_file_replacing(const std::string& path, std::string_view content);

}  // namespace quarnd::lua
