// quarn.fs and quarn.machine in a running daemon, on real files in the
// temporary HOME and XDG_CONFIG_HOME.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/integration/lua_e2e_fixture.hpp"

using namespace quarn::test;
namespace fs = std::filesystem;

namespace {

// Each test's Lua handler answers an event by emitting the same name with ".result" appended, and
// ask pairs the two so a test reads results as one returned value.
class LuaFiles : public LuaE2E {
 protected:
  // Emits `name` with `data` and returns the data of the handler's answer.
  json ask(const std::string& name, const json& data = json::object()) {
    emit(name, data);
    // Events read while waiting that are not the answer are consumed here and kept only in seen,
    // so a test asks one question at a time.
    auto reply = wait_event(name + ".result");
    EXPECT_TRUE(reply) << name << "\n" << daemon.process().out();
    // On a time-out the failure is recorded and null is returned, so the caller's lookups see null
    // values instead of throwing.
    return reply ? (*reply)["data"] : json(nullptr);
  }
};

// Every call answers as {ok, value or err}, so one table of calls shows
// results and raised errors alike.
constexpr const char* kCallTable = R"(
local function try(fn, ...)
  local ok, v = pcall(fn, ...)
  if not ok then return {ok = false, err = tostring(v)} end
  if v == nil then return {ok = true, value = "<nil>"} end
  return {ok = true, value = v}
end
)";

}  // namespace

// Files are prepared before the daemon starts; one handler then makes every call in a single pass,
// and the test checks both the answers and the files left on disk.
TEST_F(LuaFiles, FsFunctionsOnRealFiles) {
  const std::string h = home.home();
  fs::create_directories(h + "/dir");
  // A FIFO is not a regular file: read_fifo is expected to come back nil, and the handler must
  // still answer.
  ASSERT_EQ(mkfifo((h + "/fifo").c_str(), 0600), 0);
  {
    std::ofstream(h + "/big").close();
    // (64 << 20) + 1 is 67108865 bytes, one byte over the 64 MiB named in the log line checked at
    // the end.
    fs::resize_file(h + "/big", (64u << 20) + 1);  // sparse: no disk used
    // A lone 0xE9 byte is not valid UTF-8, so the read of this file is expected to give nil.
    std::ofstream(h + "/latin1", std::ios::binary) << "caf\xe9";
    std::ofstream(h + "/kept") << "old";
    // Mode 0600 is checked again after write_kept has replaced the content.
    chmod((h + "/kept").c_str(), 0600);
    std::ofstream(h + "/target") << "before";
  }
  // Writing through the link must change the target's content and leave the link a link.
  fs::create_symlink(h + "/target", h + "/link");

  // kCallTable comes first so that try is defined before the handler uses it.
  init(std::string(kCallTable) + R"(
quarn.on('quarn.test.fs', function()
  local r = {}
  r.expand_home = try(quarn.fs.expand, '~')
  r.expand_file = try(quarn.fs.expand, '~/notes.txt')
  r.expand_user = try(quarn.fs.expand, '~root/x')
  r.expand_later = try(quarn.fs.expand, 'a/~/b')
  r.write_deep = try(quarn.fs.write, '~/new/deeper/file.txt', 'héllo')
  r.read_back = try(quarn.fs.read, '~/new/deeper/file.txt')
  r.write_number = try(quarn.fs.write, '~/n.txt', 42)
  r.read_number = try(quarn.fs.read, '~/n.txt')
  r.read_dir = try(quarn.fs.read, '~/dir')
  r.read_missing = try(quarn.fs.read, '~/missing')
  r.read_fifo = try(quarn.fs.read, '~/fifo')
  r.read_big = try(quarn.fs.read, '~/big')
  r.read_latin1 = try(quarn.fs.read, '~/latin1')
  r.exists_dir = try(quarn.fs.exists, '~/dir')
  r.exists_missing = try(quarn.fs.exists, '~/missing')
  r.exists_below_file = try(quarn.fs.exists, '~/kept/x')
  r.write_kept = try(quarn.fs.write, '~/kept', 'new')
  r.write_link = try(quarn.fs.write, '~/link', 'through')
  r.write_dir = try(quarn.fs.write, '~/dir', 'x')
  r.write_below_file = try(quarn.fs.write, '~/kept/x', 'x')
  r.read_nul = try(quarn.fs.read, '~/a\0b')
  r.write_nul = try(quarn.fs.write, '~/a\0b', 'x')
  r.exists_nul = try(quarn.fs.exists, '~/kept\0x')
  r.read_table = try(quarn.fs.read, {})
  r.write_no_content = try(quarn.fs.write, '~/x')
  quarn.emit('quarn.test.fs.result', r)
end)
)");
  start();
  json r = ask("quarn.test.fs");

  // try turns a nil return into "<nil>", so nil is the expected answer for each successful write
  // and each refused read.
  auto value = [](const json& v) { return json{{"ok", true}, {"value", v}}; };
  const json nil = value("<nil>");
  EXPECT_EQ(r["expand_home"], value(h));
  EXPECT_EQ(r["expand_file"], value(h + "/notes.txt"));
  EXPECT_EQ(r["expand_user"], value("~root/x"));
  EXPECT_EQ(r["expand_later"], value("a/~/b"));
  EXPECT_EQ(r["write_deep"], nil);
  EXPECT_EQ(r["read_back"], value("héllo"));
  EXPECT_EQ(r["read_number"], value("42"));
  for (const char* k : {"read_dir", "read_missing", "read_fifo", "read_big", "read_latin1"})
    EXPECT_EQ(r[k], nil) << k;
  EXPECT_EQ(r["exists_dir"], value(true));
  EXPECT_EQ(r["exists_missing"], value(false));
  EXPECT_EQ(r["exists_below_file"], value(false));
  EXPECT_EQ(r["write_kept"], nil);
  EXPECT_EQ(r["write_link"], nil);
  // Write failures raise the OS message with its errno: 21 for a directory, 20 for a path below a
  // regular file.
  EXPECT_EQ(r["write_dir"]["err"], "Is a directory (os error 21)");
  EXPECT_EQ(r["write_below_file"]["err"], "Not a directory (os error 20)");
  // Each of the three functions rejects an embedded NUL in the path as a bad first argument.
  for (const char* k : {"read_nul", "write_nul", "exists_nul"})
    EXPECT_NE(r[k]["err"].get<std::string>().find("bad argument #1"), std::string::npos) << k << r[k];
  EXPECT_NE(r["read_table"]["err"].get<std::string>().find("bad argument #1"), std::string::npos);
  EXPECT_NE(r["write_no_content"]["err"].get<std::string>().find("bad argument #2"), std::string::npos);

  // Files as they are on disk: replaced content keeps its mode, the link
  // stays a link, NUL paths created nothing, no temporary file is left.
  struct stat st {};
  ASSERT_EQ(stat((h + "/kept").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(fs::is_symlink(h + "/link"));
  std::ifstream target(h + "/target");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "through");
  // No temporary file with the ".quarn-" prefix may be left behind, and no "a" may exist, which a
  // path cut short at its NUL would have created.
  for (const auto& e : fs::directory_iterator(h)) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".quarn-"), std::string::npos) << name;
    EXPECT_NE(name, "a");
  }
  // The refused large read is logged with its path, checked on the next line.
  EXPECT_TRUE(daemon.process().wait_for_output("quarn.fs.read: file larger than 64 MiB", 2s));
  EXPECT_NE(daemon.process().out().find(h + "/big"), std::string::npos);
}

// The machine file is read again at each call, so the cases rewrite it between asks without
// restarting the daemon.
TEST_F(LuaFiles, MachineIdentityFollowsTheMachineFileAtEveryCall) {
  // gethostname is given 256 bytes of a 257-byte zeroed buffer, so the name always ends with a
  // NUL.
  char host[257] = {};
  ASSERT_EQ(gethostname(host, 256), 0);
  init(R"(
quarn.on('quarn.test.machine', function()
  quarn.emit('quarn.test.machine.result', {
    name = quarn.machine.name(),
    tags = quarn.machine.tags(),
    tags_meta = getmetatable(quarn.machine.tags()) == nil,
    work = quarn.machine.has_tag('work'),
    Work = quarn.machine.has_tag('Work'),
    three = quarn.machine.has_tag(3),
    name_with_arg = quarn.machine.name('ignored'),
  })
end)
)");
  // A machine file below HOME is not read while XDG_CONFIG_HOME is set.
  home.write_file("home/.config/quarn/sync.toml", "[machine]\nname = \"wrong\"\ntags = [\"wrong\"]\n");
  start();

  struct Case {
    const char* what;
    std::optional<std::string> file;  // nullopt: no sync.toml
    // The host name is the expected fallback whenever the file gives no string name; an empty
    // string still counts as a name.
    json name;
    json tags;
    bool work;
  } cases[] = {
      {"full", "[machine]\nname = \"laptop\"\ntags = [\"work\", 3, \"home\"]\n", "laptop", {"work", "home"}, true},
      {"empty name kept", "[machine]\nname = \"\"\ntags = [\"work\"]\n", "", {"work"}, true},
      {"name not a string", "[machine]\nname = 42\ntags = \"work\"\n", host, json::array(), false},
      {"other tables only", "[other]\nname = \"x\"\ntags = [\"work\"]\n", host, json::array(), false},
      {"not toml", "[machine\nname = \"laptop\"\n", host, json::array(), false},
      {"missing", std::nullopt, host, json::array(), false},
  };
  const std::string path = home.quarn_dir() + "/sync.toml";
  for (const auto& c : cases) {
    std::error_code ec;
    // The error_code overload keeps a missing file, as after the "missing" case, from throwing.
    fs::remove(path, ec);
    if (c.file) home.write_file("cfg/quarn/sync.toml", *c.file);
    // In "full", the tag 3 is dropped and only string tags are kept; has_tag is case-sensitive, so
    // "Work" and 3 are false in every case.
    json r = ask("quarn.test.machine");
    EXPECT_EQ(r["name"], c.name) << c.what;
    EXPECT_EQ(r["name_with_arg"], c.name) << c.what;
    // An empty Lua table comes back as an empty object.
    EXPECT_EQ(r["tags"], c.tags.empty() ? json::object() : c.tags) << c.what;
    EXPECT_EQ(r["tags_meta"], true) << c.what;
    EXPECT_EQ(r["work"], c.work) << c.what;
    EXPECT_EQ(r["Work"], false) << c.what;
    EXPECT_EQ(r["three"], false) << c.what;
  }

  // A FIFO in place of the machine file is not waited on.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  json r = ask("quarn.test.machine");
  EXPECT_EQ(r["name"], host);
  EXPECT_EQ(r["tags"], json::object());
}
