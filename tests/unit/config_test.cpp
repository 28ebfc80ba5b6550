/*
 * Checks the daemon's configuration code from text to file. parse_config turns TOML text into a
 * Config, where every key left out keeps its default. It reports the first bad value as one
 * five-line message: position, gutter, source line, carets, reason. load_config finds quarnd.toml
 * from XDG_CONFIG_HOME or HOME. expand_config_path and resolve_socket_path turn configured paths
 * into real ones. EnvGuard sets or unsets variables for one scope, and TempDir gives each test a
 * scratch directory that is removed when the test ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "daemon/config.hpp"
#include "env_guard.hpp"

using namespace quarnd;
namespace fs = std::filesystem;

namespace {

using quarn_test::EnvGuard;

// Scratch directory made by mkdtemp with a unique suffix; tests build files under it by relative
// path, and the destructor deletes it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qcfg.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // Gives the top directory its owner permissions back before removal; the error_code overloads
    // keep the destructor from throwing if either step fails.
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // Creates any missing parent directories first; binary mode writes the bytes exactly, so content
  // like "\xff" reaches the file unchanged.
  void write(const std::string& rel, const std::string& content) const {
    fs::path p = fs::path(path_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

 private:
  std::string path_;
};

// On a parse failure it records the text and the reason, then still returns a default Config so
// the caller's checks run on.
Config parse_ok(const std::string& text) {
  auto r = parse_config(text);
  EXPECT_TRUE(r.ok()) << text << "\n" << (r.ok() ? "" : r.error().message);
  return r.ok() ? r.value() : Config{};
}

// The complete set of defaults, shared by the empty-document and missing-file cases so both
// compare against the same values.
void expect_defaults(const Config& c) {
  EXPECT_EQ(c.daemon.log_level, "info");
  EXPECT_EQ(c.daemon.socket_path, "");
  EXPECT_EQ(c.lua.entry_point, "~/.config/quarn/init.lua");
  EXPECT_EQ(c.lua.module_path, "~/.config/quarn/modules");
  EXPECT_TRUE(c.modules.builtin);
  EXPECT_TRUE(c.modules.disable.empty());
  // All nine adapters start enabled.
  for (bool on : {c.adapters.hyprland.enabled, c.adapters.udev.enabled, c.adapters.power.enabled,
                  c.adapters.network.enabled, c.adapters.bluetooth.enabled, c.adapters.filesystem.enabled,
                  c.adapters.systemd.enabled, c.adapters.podman.enabled, c.adapters.git.enabled})
    EXPECT_TRUE(on);
  // Four udev subsystems in this order; the udev case below relies on this count of 4 staying
  // after only enabled is set.
  EXPECT_EQ(c.adapters.udev.subsystems, (std::vector<std::string>{"usb", "input", "drm", "power_supply"}));
  EXPECT_EQ(c.adapters.power.poll_interval_secs, 30u);
  EXPECT_TRUE(c.adapters.filesystem.roots.empty());
  EXPECT_TRUE(c.adapters.git.roots.empty());
  EXPECT_TRUE(c.adapters.systemd.units.empty());
  EXPECT_EQ(c.notifications.default_timeout_ms, 3000);
  EXPECT_EQ(c.notifications.default_urgency, "normal");
  EXPECT_EQ(c.notifications.notify_send_path, "notify-send");
  EXPECT_EQ(c.events.dedup_window_ms, 100u);
}

}  // namespace

// None of these texts sets a known key. Empty tables, unknown keys and a mixed-type array are
// skipped, and a key is matched case-sensitively, so Log_Level is ignored. An empty array fills no
// position. A date or time in place of a section table is read as a map with no known keys, so it
// leaves defaults; the log_level case further down shows a date reported as a map.
TEST(Config, DocumentsThatSayNothingGiveEveryDefault) {
  for (const char* text : {"", "# only a comment\n\n# another\n", "[daemon]\n[lua]\n[adapters]\n[events]\n",
                           "events = 1979-05-27T07:32:00Z\n", "events = 1979-05-27\n", "events = 07:32:00\n",
                           "events = 1979-05-27T07:32:00\n", "lua = []\n", "unknown = 5\n[other]\nx = [1, \"a\"]\n",
                           "[daemon]\nLog_Level = \"trace\"\nextra = { a = 1 }\n"}) {
    SCOPED_TRACE(text);
    expect_defaults(parse_ok(text));
  }
}

// Values are stored verbatim with no trimming, deduplication, sorting or range check: surrounding
// spaces in log_level stay, repeated names in disable stay, a negative timeout and zero intervals
// are kept, and the largest i64 fits the u64 window.
TEST(Config, ValuesAreTakenAsWrittenAndMissingKeysKeepTheirDefaults) {
  struct Case {
    const char* text;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"[daemon]\nsocket_path = \"/x/s.sock\"\n",
       [](const Config& c) {
         EXPECT_EQ(c.daemon.socket_path, "/x/s.sock");
         EXPECT_EQ(c.daemon.log_level, "info");
       }},
      {"[adapters.udev]\nenabled = false\n",
       [](const Config& c) {
         EXPECT_FALSE(c.adapters.udev.enabled);
         EXPECT_EQ(c.adapters.udev.subsystems.size(), 4u);
         EXPECT_TRUE(c.adapters.hyprland.enabled);
       }},
      {"[adapters.udev]\nsubsystems = []\n", [](const Config& c) { EXPECT_TRUE(c.adapters.udev.subsystems.empty()); }},
      {"[modules]\ndisable = [\"b\", \"a\", \"b\"]\n",
       [](const Config& c) { EXPECT_EQ(c.modules.disable, (std::vector<std::string>{"b", "a", "b"})); }},
      // Arrays fill a record by position; missing positions keep defaults, extra ones are ignored.
      {"lua = [\"/init.lua\"]\n",
       [](const Config& c) {
         EXPECT_EQ(c.lua.entry_point, "/init.lua");
         EXPECT_EQ(c.lua.module_path, "~/.config/quarn/modules");
       }},
      {"modules = [false, [\"m\"], \"ignored\", 7]\n",
       [](const Config& c) {
         // Position 0 is builtin and position 1 is disable; "ignored" and 7 lie past the last
         // field and are dropped without a type check.
         EXPECT_FALSE(c.modules.builtin);
         EXPECT_EQ(c.modules.disable, std::vector<std::string>{"m"});
       }},
      {"adapters = [[false], {enabled = false, subsystems = [\"usb\"]}]\n",
       [](const Config& c) {
         // Position 0 is hyprland, given as an array that fills its enabled field; position 1 is
         // udev, given as an inline table; power, at position 2, is never reached.
         EXPECT_FALSE(c.adapters.hyprland.enabled);
         EXPECT_FALSE(c.adapters.udev.enabled);
         EXPECT_EQ(c.adapters.udev.subsystems, std::vector<std::string>{"usb"});
         EXPECT_TRUE(c.adapters.power.enabled);
       }},
      {"[[adapters]]\nenabled = false\n[[adapters]]\nenabled = false\n",
       [](const Config& c) {
         // Each [[adapters]] table is one position, so the first two adapters are filled in order.
         EXPECT_FALSE(c.adapters.hyprland.enabled);
         EXPECT_FALSE(c.adapters.udev.enabled);
       }},
      {"adapters.power = 2024-01-01\n", [](const Config& c) { EXPECT_EQ(c.adapters.power.poll_interval_secs, 30u); }},
      {"[notifications]\ndefault_timeout_ms = -1\n",
       [](const Config& c) { EXPECT_EQ(c.notifications.default_timeout_ms, -1); }},
      {"[events]\ndedup_window_ms = 0\n[adapters.power]\npoll_interval_secs = 0\n",
       [](const Config& c) {
         // Zero is accepted for both intervals; nothing enforces a minimum.
         EXPECT_EQ(c.events.dedup_window_ms, 0u);
         EXPECT_EQ(c.adapters.power.poll_interval_secs, 0u);
       }},
      {"[events]\ndedup_window_ms = 9223372036854775807\n",
       [](const Config& c) { EXPECT_EQ(c.events.dedup_window_ms, 9223372036854775807u); }},
      {"daemon = { log_level = \"  quarnd=debug \" }\n",
       [](const Config& c) { EXPECT_EQ(c.daemon.log_level, "  quarnd=debug "); }},
      {"[adapters.filesystem]\nroots = [\"~/src\"]\n[adapters.git]\nroots = [\"/r\"]\n[adapters.systemd]\nunits = "
       "[\"a.service\"]\n",
       [](const Config& c) {
         EXPECT_EQ(c.adapters.filesystem.roots, std::vector<std::string>{"~/src"});
         EXPECT_EQ(c.adapters.git.roots, std::vector<std::string>{"/r"});
         EXPECT_EQ(c.adapters.systemd.units, std::vector<std::string>{"a.service"});
       }},
      {"[notifications]\ndefault_urgency = \"critical\"\nnotify_send_path = \"/bin/n\"\n",
       [](const Config& c) {
         EXPECT_EQ(c.notifications.default_urgency, "critical");
         EXPECT_EQ(c.notifications.notify_send_path, "/bin/n");
         EXPECT_EQ(c.notifications.default_timeout_ms, 3000);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    c.check(parse_ok(c.text));
  }
}

// Each message has five lines. Line and column are 1-based and point at the start of the bad
// value. For "adapters = 5", the name is 8 characters and " = " adds 3, so the 5 sits at column
// 12. Carets cover the value, so false gets five. Cases with a null message check only the layout.
TEST(Config, WrongTypesGiveTheFiveLineErrorWithLineAndColumn) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"adapters = 5\n",
       "TOML parse error at line 1, column 12\n"
       "  |\n"
       "1 | adapters = 5\n"
       "  |            ^\n"
       "invalid type: integer `5`, expected struct AdaptersConfig"},
      {"[adapters]\nhyprland = false\n",
       "TOML parse error at line 2, column 12\n"
       "  |\n"
       "2 | hyprland = false\n"
       "  |            ^^^^^\n"
       "invalid type: boolean `false`, expected struct AdapterToggle"},
      {"[adapters.power]\npoll_interval_secs = -1\n",
       "TOML parse error at line 2, column 22\n"
       "  |\n"
       "2 | poll_interval_secs = -1\n"
       "  |                      ^^\n"
       "invalid value: integer `-1`, expected u64"},
      {"[adapters.power]\npoll_interval_secs = 30.0\n",
       "TOML parse error at line 2, column 22\n"
       "  |\n"
       "2 | poll_interval_secs = 30.0\n"
       "  |                      ^^^^\n"
       "invalid type: floating point `30.0`, expected u64"},
      {"[notifications]\ndefault_timeout_ms = \"3s\"\n",
       "TOML parse error at line 2, column 22\n"
       "  |\n"
       "2 | default_timeout_ms = \"3s\"\n"
       "  |                      ^^^^\n"
       "invalid type: string \"3s\", expected i64"},
      {"[modules]\ndisable = \"x\"\n",
       "TOML parse error at line 2, column 11\n"
       "  |\n"
       "2 | disable = \"x\"\n"
       "  |           ^^^\n"
       "invalid type: string \"x\", expected a sequence"},
      // A list element of the wrong type points at the element; a value that
      // runs past its line gets carets to the end of that line.
      {"[adapters.udev]\nsubsystems = [\"usb\",\n  1.5]\n",
       "TOML parse error at line 3, column 3\n"
       "  |\n"
       "3 |   1.5]\n"
       "  |   ^^^\n"
       "invalid type: floating point `1.5`, expected a string"},
      {"[modules]\nbuiltin = [true,\n false]\n",
       "TOML parse error at line 2, column 11\n"
       "  |\n"
       "2 | builtin = [true,\n"
       "  |           ^^^^^^\n"
       "invalid type: sequence, expected a boolean"},
      {"daemon = 1\n", nullptr},
      // Columns count characters; carets count bytes of the value.
      {"[daemon]\nsocket_path = \"é\"\nlog_level = 1\n\n\n\n\n\n\n\nlua = 1\n", nullptr},
      {"[adapters.git]\nroots = [{ a = 1 }]\n",
       "TOML parse error at line 2, column 10\n"
       "  |\n"
       "2 | roots = [{ a = 1 }]\n"
       "  |          ^^^^^^^^^\n"
       "invalid type: map, expected a string"},
      {"[daemon]\nlog_level = 1979-05-27\n",
       "TOML parse error at line 2, column 13\n"
       "  |\n"
       "2 | log_level = 1979-05-27\n"
       "  |             ^^^^^^^^^^\n"
       "invalid type: map, expected a string"},
      {"lua = [\"é\", 7]\n",
       "TOML parse error at line 1, column 13\n"
       "  |\n"
       "1 | lua = [\"é\", 7]\n"
       "  |             ^\n"
       "invalid type: integer `7`, expected a string"},
      {"x = 1\nx = 2\n", nullptr},
      {"events = \"a\\n\\\"b\\\"\"\n", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_config(c.text);
    ASSERT_FALSE(r.ok());
    // Everything goes into the message; causes stays empty, unlike the file errors, which carry
    // their own text.
    EXPECT_TRUE(r.error().causes.empty());
    const std::string& msg = r.error().message;
    // Example of counting by characters: in lua = ["é", 7] the 7 is the 13th character but the
    // 14th byte, since é takes two bytes, and column 13 is expected.
    if (c.message) {
      EXPECT_EQ(msg, c.message);
      continue;
    }
    // Layout only: five lines, the position line first.
    EXPECT_EQ(msg.rfind("TOML parse error at line ", 0), 0u) << msg;
    // Four line breaks mean exactly five lines.
    EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 4) << msg;
  }
}

// Only the reason line is compared. Each section names its own struct, filesystem and git share
// RootsConfig, and podman is a bare AdapterToggle. Floats are printed in a normalized form, so 1e3
// shows as 1000.0. Strings are quoted with their escapes kept.
TEST(Config, FoundValuesAreNamedByType) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"daemon = 1\n", "invalid type: integer `1`, expected struct DaemonConfig"},
      {"lua = true\n", "invalid type: boolean `true`, expected struct LuaConfig"},
      {"modules = \"m\"\n", "invalid type: string \"m\", expected struct ModulesConfig"},
      {"notifications = 1.0\n", "invalid type: floating point `1.0`, expected struct NotificationsConfig"},
      {"events = -3\n", "invalid type: integer `-3`, expected struct EventsConfig"},
      {"events = \"a\\n\\\"b\\\"\"\n", "invalid type: string \"a\\n\\\"b\\\"\", expected struct EventsConfig"},
      {"adapters.udev = 1\n", "invalid type: integer `1`, expected struct UdevConfig"},
      {"adapters.power = 1\n", "invalid type: integer `1`, expected struct PowerConfig"},
      {"adapters.filesystem = 1\n", "invalid type: integer `1`, expected struct RootsConfig"},
      {"adapters.git = 1\n", "invalid type: integer `1`, expected struct RootsConfig"},
      {"adapters.systemd = 1\n", "invalid type: integer `1`, expected struct SystemdConfig"},
      {"adapters.podman = 1\n", "invalid type: integer `1`, expected struct AdapterToggle"},
      {"adapters = [1]\n", "invalid type: integer `1`, expected struct AdapterToggle"},
      {"[modules]\nbuiltin = 1\n", "invalid type: integer `1`, expected a boolean"},
      {"[modules]\nbuiltin = \"true\"\n", "invalid type: string \"true\", expected a boolean"},
      {"[modules.builtin]\n", "invalid type: map, expected a boolean"},
      // An array of tables fills by position too: its first table stands for entry_point.
      {"[[lua]]\nentry_point = \"a\"\n", "invalid type: map, expected a string"},
      {"[[adapters.git]]\nroots = []\n", "invalid type: map, expected a boolean"},
      {"[daemon]\nlog_level = [\"info\"]\n", "invalid type: sequence, expected a string"},
      {"[adapters.systemd]\nunits = { a = 1 }\n", "invalid type: map, expected a sequence"},
      {"[adapters.systemd]\nunits = [\"a\", false]\n", "invalid type: boolean `false`, expected a string"},
      {"[events]\ndedup_window_ms = 1e3\n", "invalid type: floating point `1000.0`, expected u64"},
      {"[events]\ndedup_window_ms = inf\n", "invalid type: floating point `inf`, expected u64"},
      {"[events]\ndedup_window_ms = true\n", "invalid type: boolean `true`, expected u64"},
      {"[notifications]\ndefault_timeout_ms = 0.5\n", "invalid type: floating point `0.5`, expected i64"},
      // The first bad value in document order is the one reported.
      {"[events]\ndedup_window_ms = -5\n[daemon]\nlog_level = 3\n", "invalid value: integer `-5`, expected u64"},
      {"[daemon]\nsocket_path = 1\nlog_level = 2\n", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_config(c.text);
    ASSERT_FALSE(r.ok());
    const std::string& msg = r.error().message;
    // rfind gives the last line break and +1 starts the reason; with no break, npos + 1 wraps to 0
    // and the whole message is compared.
    EXPECT_EQ(msg.substr(msg.rfind('\n') + 1), c.reason) << msg;
  }
}

TEST(Config, SyntaxErrorsPointAtWhereReadingFailed) {
  // The value is missing: "log_level = " is 12 characters, so reading fails at column 13, just
  // past it, and the caret points at the line end.
  auto r = parse_config("[daemon]\nlog_level = \n");
  ASSERT_FALSE(r.ok());
  const std::string& msg = r.error().message;
  EXPECT_EQ(msg.rfind("TOML parse error at line 2, column 13\n  |\n2 | log_level = \n  |             ^\n", 0), 0u)
      << msg;
  EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 4) << msg;

  // Ten lines and more widen the gutter.
  std::string text(9, '\n');
  text += "a = = 1\n";
  auto r2 = parse_config(text);
  ASSERT_FALSE(r2.ok());
  EXPECT_NE(r2.error().message.find("\n   |\n10 | a = = 1\n   |"), std::string::npos) << r2.error().message;

  // The reader's reason quotes what it saw, a line end too: escaped, the
  // message keeps its five lines and the reason its place on the last.
  auto r3 = parse_config("[adapters]\nenabled = fa\nlse\n");
  ASSERT_FALSE(r3.ok());
  const std::string& m3 = r3.error().message;
  EXPECT_EQ(std::count(m3.begin(), m3.end(), '\n'), 4) << m3;
  EXPECT_EQ(m3.substr(m3.rfind('\n') + 1), "Error while parsing boolean: expected 'false', saw 'fa\\n'") << m3;
}

// Shows the lookup order: a missing file gives defaults and no error, XDG_CONFIG_HOME/quarn is
// searched when set, and otherwise $HOME/.config/quarn.
TEST(Config, LoadFindsTheFileUnderTheConfigHome) {
  TempDir dir;
  EnvGuard env;
  env.set("XDG_CONFIG_HOME", dir.path() + "/cfg");
  env.set("HOME", dir.path() + "/home");

  {  // No file: defaults.
    auto r = load_config();
    ASSERT_TRUE(r.ok());
    expect_defaults(r.value());
  }
  dir.write("cfg/quarn/quarnd.toml", "[daemon]\nlog_level = \"debug\"\n");
  {
    auto r = load_config();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->daemon.log_level, "debug");
  }
  // Without XDG_CONFIG_HOME the file is under $HOME/.config.
  env.set("XDG_CONFIG_HOME", std::nullopt);
  dir.write("home/.config/quarn/quarnd.toml", "[daemon]\nlog_level = \"warn\"\n");
  {
    auto r = load_config();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->daemon.log_level, "warn");
  }
}

// With an empty XDG_CONFIG_HOME the path is "quarn/quarnd.toml", relative to the working
// directory, and HOME is not used, so pointing it at a nonexistent place proves this. With both
// unset the path is the literal "~/.config/quarn/quarnd.toml", so a directory actually named "~"
// is made under the scratch directory.
TEST(Config, RelativeLocationsWhenTheVariablesAreEmptyOrUnset) {
  TempDir dir;
  EnvGuard env;
  auto old_cwd = fs::current_path();
  fs::current_path(dir.path());
  // Declared after the change of directory so its destructor puts the old working directory back
  // on every exit, including an ASSERT return.
  struct Restore {
    fs::path p;
    ~Restore() { fs::current_path(p); }
  } restore{old_cwd};

  dir.write("quarn/quarnd.toml", "[daemon]\nlog_level = \"empty-xdg\"\n");
  dir.write("~/.config/quarn/quarnd.toml", "[daemon]\nlog_level = \"no-home\"\n");
  env.set("XDG_CONFIG_HOME", "");
  env.set("HOME", "/nonexistent-home");
  auto a = load_config();
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->daemon.log_level, "empty-xdg");

  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  auto b = load_config();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->daemon.log_level, "no-home");
}

TEST(Config, UnreadableFilesAreErrorsButUnreachableOnesAreDefaults) {
  TempDir dir;
  EnvGuard env;
  env.set("XDG_CONFIG_HOME", dir.path());

  // A directory at the file's path.
  fs::create_directories(dir.path() + "/quarn/quarnd.toml");
  auto r = load_config();
  ASSERT_FALSE(r.ok());
  // Read failures come back as the system's text with its errno number and no path.
  EXPECT_EQ(r.error().message, "Is a directory (os error 21)");
  fs::remove(dir.path() + "/quarn/quarnd.toml");

  // Bytes that are not UTF-8.
  dir.write("quarn/quarnd.toml", "[daemon]\nlog_level = \"\xff\"\n");
  r = load_config();
  ASSERT_FALSE(r.ok());
  // The bytes are checked as UTF-8 before parsing, so the \xff never reaches the TOML reader.
  EXPECT_EQ(r.error().message, "stream did not contain valid UTF-8");

  // A dangling link: as if there were no file.
  fs::remove(dir.path() + "/quarn/quarnd.toml");
  // A link whose target is missing counts as no file, giving defaults rather than an error.
  fs::create_symlink(dir.path() + "/missing", dir.path() + "/quarn/quarnd.toml");
  r = load_config();
  ASSERT_TRUE(r.ok());
  expect_defaults(r.value());
  fs::remove(dir.path() + "/quarn/quarnd.toml");

  // A parse error is returned as it is, with no path or context.
  dir.write("quarn/quarnd.toml", "events = 1\n");
  r = load_config();
  ASSERT_FALSE(r.ok());
  // Column 10 is where the 1 starts; the parse message is passed on as is, with no file name
  // added.
  EXPECT_EQ(r.error().message.rfind("TOML parse error at line 1, column 10\n", 0), 0u);
  EXPECT_TRUE(r.error().causes.empty());

  // Permission checks do not apply to root: these need an unprivileged user.
  if (::geteuid() != 0) {
    ::chmod((dir.path() + "/quarn/quarnd.toml").c_str(), 0);
    // A file that exists but cannot be opened is an error.
    r = load_config();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "Permission denied (os error 13)");
    ::chmod((dir.path() + "/quarn").c_str(), 0);
    r = load_config();
    // When the directory itself cannot be searched, the file counts as absent and defaults are
    // returned.
    EXPECT_TRUE(r.ok());
    ::chmod((dir.path() + "/quarn").c_str(), 0700);
  }
}

// Only a leading "~/" is expanded. "~/.config/" goes to XDG_CONFIG_HOME when that is set, while
// "~/.config" without the slash goes to HOME. A rest that is already absolute, as in "~//etc",
// replaces the home part. A lone "~", "~user" and a "~" inside the path stay as they are.
TEST(Config, ExpandConfigPath) {
  EnvGuard env;
  env.set("HOME", "/h");
  env.set("XDG_CONFIG_HOME", "/x");
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& c : std::initializer_list<Case>{{"~/.config/quarn/init.lua", "/x/quarn/init.lua"},
                                                   {"~/.config/", "/x/"},
                                                   {"~/.config", "/h/.config"},
                                                   {"~/a/b", "/h/a/b"},
                                                   {"~//etc", "/etc"},
                                                   {"~", "~"},
                                                   {"~user/x", "~user/x"},
                                                   {"", ""},
                                                   {"rel/~/x", "rel/~/x"}}) {
    EXPECT_EQ(expand_config_path(c.in), c.out) << c.in;
  }
  env.set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(expand_config_path("~/.config/quarn/init.lua"), "/h/.config/quarn/init.lua");
  env.set("HOME", std::nullopt);
  // With HOME unset nothing is expanded, even the XDG form, since XDG_CONFIG_HOME was just unset
  // too.
  EXPECT_EQ(expand_config_path("~/.config/quarn/init.lua"), "~/.config/quarn/init.lua");
  EXPECT_EQ(expand_config_path("~/x"), "~/x");
  env.set("HOME", "");
  // An empty HOME is still used, leaving a relative path.
  EXPECT_EQ(expand_config_path("~/x"), "x");
  env.set("HOME", "/h/");
  // A slash at the end of HOME gives no doubled separator.
  EXPECT_EQ(expand_config_path("~/x"), "/h/x");
  env.set("HOME", "/h\xff");  // not UTF-8: counts as unset
  EXPECT_EQ(expand_config_path("~/x"), "~/x");
}

// An empty socket_path becomes XDG_RUNTIME_DIR/quarn/quarnd.sock, or /tmp when that variable is
// unset. An empty value gives a relative path, and an ending slash is absorbed. A set path follows
// the expand_config_path rules, so a relative one is returned untouched.
TEST(Config, ResolveSocketPath) {
  EnvGuard env;
  env.set("HOME", "/h");
  env.set("XDG_CONFIG_HOME", "/x");
  env.set("XDG_RUNTIME_DIR", "/run/user/7");
  Config c;
  EXPECT_EQ(resolve_socket_path(c), "/run/user/7/quarn/quarnd.sock");
  c.daemon.socket_path = "~/s.sock";
  EXPECT_EQ(resolve_socket_path(c), "/h/s.sock");
  c.daemon.socket_path = "~/.config/s.sock";
  EXPECT_EQ(resolve_socket_path(c), "/x/s.sock");
  c.daemon.socket_path = "rel/s.sock";
  EXPECT_EQ(resolve_socket_path(c), "rel/s.sock");
  c.daemon.socket_path = "";
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(resolve_socket_path(c), "/tmp/quarn/quarnd.sock");
  env.set("XDG_RUNTIME_DIR", "");
  EXPECT_EQ(resolve_socket_path(c), "quarn/quarnd.sock");
  env.set("XDG_RUNTIME_DIR", "/r/");
  EXPECT_EQ(resolve_socket_path(c), "/r/quarn/quarnd.sock");
}
