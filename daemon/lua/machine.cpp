// quarn.machine: name, tags and has_tag, from the machine file "sync.toml"
// in the user's configuration directory, read afresh at every call, with the
// host name as the fallback name.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "daemon/log.hpp"
#include "daemon/lua/files.hpp"
#include "daemon/lua/runtime_internal.hpp"
#include "shared/utf8.hpp"

namespace quarnd::lua {

std::string machine_file_path() {
  return join_path(quarn::user_config_dir().value_or(".config/quarn"), "sync.toml");
}

namespace {

// A small text file read for the machine's identity; nullopt when it is
// missing, not a regular file, not text or too large (which is logged).
std::optional<std::string> read_identity_file(const std::string& path) {
  TextFileRead read = read_text_file(path);
  if (read.outcome == TextFileRead::Outcome::TooLarge)
    log::warn(kTarget, "quarn.machine: file larger than 64 MiB", {{"path", path}});
  if (read.outcome != TextFileRead::Outcome::Ok) return std::nullopt;
  return std::move(read.text);
}

// The parsed machine file; nullopt when it cannot be read or is not TOML.
std::optional<toml::table> read_machine_file() {
  auto text = read_identity_file(machine_file_path());
  if (!text) return std::nullopt;
  try {
    return toml::parse(std::string_view(*text));
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// The string elements of machine.tags, in file order.
std::vector<std::string> machine_tags() {
  std::vector<std::string> tags;
  auto doc = read_machine_file();
  if (!doc) return tags;
  const toml::array* list = (*doc)["machine"]["tags"].as_array();
  if (!list) return tags;
  for (const auto& element : *list)
    if (const auto* s = element.as_string()) tags.push_back(s->get());
  return tags;
}

std::string trim_white_space(const std::string& text) {
  size_t i = 0, begin = text.size(), end = 0;
  while (i < text.size()) {
    size_t at = i;
    char32_t cp = quarn::decode_utf8(text, i);
    if (quarn::is_white_space(cp)) continue;
    if (begin == text.size()) begin = at;
    end = i;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string();
}

std::string machine_name() {
  if (auto doc = read_machine_file())
    if (const auto* name = (*doc)["machine"]["name"].as_string()) return name->get();

  // The buffer has room for a terminator that gethostname leaves out when it truncates.
  char host[257] = {};
  if (::gethostname(host, 256) == 0) {
    std::string name(host);
    if (!name.empty() && quarn::is_valid_utf8(name)) return name;
  }

  if (auto text = read_identity_file("/etc/hostname")) {
    std::string name = trim_white_space(*text);
    if (!name.empty()) return name;
  }

  std::string value;
  if (env_var("HOSTNAME", value) || env_var("HOST", value)) return value;
  return "unknown";
}

int l_machine_name(lua_State* L) {
  std::string name = machine_name();
  lua_pushlstring(L, name.data(), name.size());
  return 1;
}

int l_machine_tags(lua_State* L) {
  std::vector<std::string> tags = machine_tags();
  lua_createtable(L, static_cast<int>(tags.size()), 0);
  for (size_t i = 0; i < tags.size(); ++i) {
    lua_pushlstring(L, tags[i].data(), tags[i].size());
    lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
  }
  return 1;
}

int l_machine_has_tag(lua_State* L) {
  std::string tag = arg_text(L, 1);
  bool found = false;
  for (const auto& t : machine_tags()) found = found || t == tag;
  lua_pushboolean(L, found);
  return 1;
}

}  // namespace

void register_machine_functions(lua_State* L, int quarn_index, LuaRuntime& rt) {
  lua_newtable(L);
  set_native(L, -1, "name", guarded<l_machine_name>, rt);
  set_native(L, -1, "tags", guarded<l_machine_tags>, rt);
  set_native(L, -1, "has_tag", guarded<l_machine_has_tag>, rt);
  lua_setfield(L, quarn_index, "machine");
}

}  // namespace quarnd::lua
