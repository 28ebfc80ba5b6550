// Where each program looks for the user's files, for every way
// XDG_CONFIG_HOME and HOME can be set: the daemon's configuration file and
// machine file, the client's watched directory and its modules directory.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "cli/files.hpp"
#include "cli/watch.hpp"
#include "daemon/config.hpp"
#include "daemon/lua/runtime_internal.hpp"
#include "env_guard.hpp"

namespace {

using quarn_test::EnvGuard;

std::string password_home() {
  passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

TEST(ConfigDir, EachProgramsFilesForEveryEnvironment) {
  const std::string pw_modules =
      password_home().empty() ? ".config/quarn/modules" : password_home() + "/.config/quarn/modules";
  struct Row {
    const char* what;
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string config_file;  // daemon: quarnd.toml
    std::string machine_file;  // daemon: sync.toml
    std::string watch_dir;     // client: reload --watch
    std::string modules_dir;   // client: modules install
  };
  const Row rows[] = {
      {"XDG_CONFIG_HOME set", "/x", "/h", "/x/quarn/quarnd.toml", "/x/quarn/sync.toml", "/x/quarn",
       "/x/quarn/modules"},
      {"XDG_CONFIG_HOME set with a slash at its end", "/x/", "/h", "/x/quarn/quarnd.toml", "/x/quarn/sync.toml",
       "/x/quarn", "/x/quarn/modules"},
      // The client's modules directory takes XDG_CONFIG_HOME only when it is
      // an absolute path; everything else takes any value as set.
      {"XDG_CONFIG_HOME empty", "", "/h", "quarn/quarnd.toml", "quarn/sync.toml", "quarn",
       "/h/.config/quarn/modules"},
      {"XDG_CONFIG_HOME relative", "rel", "/h", "rel/quarn/quarnd.toml", "rel/quarn/sync.toml", "rel/quarn",
       "/h/.config/quarn/modules"},
      // A value that is not UTF-8 counts as unset, except for the modules
      // directory, which takes any absolute path.
      {"XDG_CONFIG_HOME not UTF-8", "/x\xff", "/h", "/h/.config/quarn/quarnd.toml", "/h/.config/quarn/sync.toml",
       "/h/.config/quarn", "/x\xff/quarn/modules"},
      {"XDG_CONFIG_HOME unset", std::nullopt, "/h", "/h/.config/quarn/quarnd.toml", "/h/.config/quarn/sync.toml",
       "/h/.config/quarn", "/h/.config/quarn/modules"},
      // An empty HOME is set for the daemon and the watch mode; the modules
      // directory then asks the password database.
      {"HOME empty", std::nullopt, "", ".config/quarn/quarnd.toml", ".config/quarn/sync.toml", ".config/quarn",
       pw_modules},
      // Each caller's own fallback once neither variable is set.
      {"HOME unset", std::nullopt, std::nullopt, "~/.config/quarn/quarnd.toml", ".config/quarn/sync.toml",
       ".config/quarn", pw_modules},
      {"HOME unset, XDG_CONFIG_HOME set", "/x", std::nullopt, "/x/quarn/quarnd.toml", "/x/quarn/sync.toml",
       "/x/quarn", "/x/quarn/modules"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EnvGuard env;
    env.set("XDG_CONFIG_HOME", row.xdg);
    env.set("HOME", row.home);
    EXPECT_EQ(quarnd::config_file_path(), row.config_file);
    EXPECT_EQ(quarnd::lua::machine_file_path(), row.machine_file);
    EXPECT_EQ(quarn::cli::watch_config_dir().native(), row.watch_dir);
    EXPECT_EQ((quarn::cli::quarn_config_dir() / "modules").native(), row.modules_dir);
  }
}

}  // namespace
