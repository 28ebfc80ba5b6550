// The module store on a real file system: manifests, names, install,
// remove and list, with loops and special files in the source.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "cli/files.hpp"
#include "cli/store.hpp"

namespace quarn::cli {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a missing file gives an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent directories first; the temporary stream writes the text and closes when the
// statement ends.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A manifest with all six keys, name first; extra is appended after installed_at so tests can add
// unknown keys or tables.
std::string manifest_text(const std::string& name, const std::string& extra = "") {
  return "name = \"" + name +
         "\"\nversion = \"1.0\"\ndescription = \"d\"\nauthor = \"a\"\nsource = \"s\"\ninstalled_at = \"t\"\n" + extra;
}

// A temporary directory holding a source tree and the modules directory.
class Store : public ::testing::Test {
 protected:
  // Each test gets a fresh directory under /tmp holding src, a minimal module named demo, and the
  // path cfg/modules, which is not created here, so install has to create it.
  void SetUp() override {
    char tmpl[] = "/tmp/qstore.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    modules = root / "cfg" / "modules";
    src = root / "src";
    write(src / kManifestFile, manifest_text("demo"));
    write(src / "init.lua", "return 1\n");
  }
  // Removes the whole temporary tree, the installed modules included.
  void TearDown() override { fs::remove_all(root); }

  // Every path below the modules directory's parent, for "unchanged" checks.
  std::set<std::string> snapshot() const {
    // Each entry is recorded as its path, with =contents added for a regular file, so a changed
    // file, a new entry or a removed one each change the set.
    std::set<std::string> out;
    std::error_code ec;
    // Before any install the cfg directory may not exist yet, which gives an empty snapshot.
    if (!fs::exists(modules.parent_path())) return out;
    for (auto it = fs::recursive_directory_iterator(modules.parent_path(), ec); it != fs::recursive_directory_iterator();
         it.increment(ec))
      out.insert(it->path().string() + (it->is_regular_file() ? "=" + read(it->path()) : ""));
    return out;
  }

  fs::path root, modules, src;
};

// Each value fills all six fields and must survive serialize then parse unchanged, including
// quotes, backslashes, control bytes, an embedded NUL, and text that looks like a comment or a key
// line.
TEST(Manifest, RoundTripsEveryString) {
  const std::vector<std::string> values = {
      "",       "plain",           "quote \" and backslash \\", "tab\tcr\rlf\n",     std::string("nul\0x", 5),
      "\x7f\x1b[31m", "non-ASCII é 漢字 😀", "'single' '''",        "#not a comment", "key = \"x\""};
  for (const auto& v : values) {
    // The field order is name, version, description, author, source, installed_at, the order the
    // serializer writes.
    ModuleManifest m{v, v, v, v, v, v};
    std::string text = serialize_manifest(m);
    auto back = parse_manifest(text);
    ASSERT_TRUE(back) << text << " " << back.error().message;
    EXPECT_EQ(*back, m) << text;
  }
  // The fixed order, one key per line.
  std::string text = serialize_manifest({"n", "v", "d", "a", "s", "t"});
  EXPECT_EQ(text,
            "name = \"n\"\nversion = \"v\"\ndescription = \"d\"\nauthor = \"a\"\nsource = \"s\"\ninstalled_at = "
            "\"t\"\n");
}

TEST(Manifest, RejectsMissingRepeatedAndMistypedKeys) {
  struct Case {
    std::string text, error;
  };
  const std::vector<Case> cases = {
      {"name = \"x\"\nversion = \"1\"\ndescription = \"\"\nauthor = \"\"\n", "missing key 'source'"},
      {manifest_text("x", "name = \"y\"\n"), "redefine"},
      {"name = 1\nversion = \"1\"\ndescription = \"\"\nauthor = \"\"\nsource = \"\"\ninstalled_at = \"\"\n",
       "key 'name' is not a string"},
      {"name = \"x", "line 1"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_NE(m.error().message.find(c.error), std::string::npos) << m.error().message;
  }
  // Keys and tables beyond the six are ignored, not refused.
  auto extra = parse_manifest(manifest_text("x", "homepage = \"h\"\n[deps]\na = 1\n"));
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->name, "x");
}

TEST(Manifest, InstalledAtForms) {
  struct Case {
    timespec ts;
    std::string text;
  };
  // As the cases show, fractional seconds print with 0, 3, 6 or 9 digits, the fewest that keep the
  // nanoseconds exact: 123000000 gives .123, 123456000 gives .123456, and 1 gives .000000001. A
  // year past 9999 gets a plus sign.
  const std::vector<Case> cases = {
      {{0, 0}, "1970-01-01T00:00:00+00:00"},
      {{1797272449, 123000000}, "2026-12-14T18:20:49.123+00:00"},
      {{1797272449, 123456000}, "2026-12-14T18:20:49.123456+00:00"},
      {{1797272449, 1}, "2026-12-14T18:20:49.000000001+00:00"},
      {{253402300800, 0}, "+10000-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_installed_at(c.ts), c.text);
}

TEST(ModuleNames, SingleSegmentOnly) {
  const fs::path m = "/nonexistent/modules";
  struct Case {
    std::string name;
    bool ok;
  };
  // A backslash, a space or a leading dot passes here; empty names, any slash, . and .., and an
  // embedded NUL are refused. Install refuses a leading dot separately, as tested below.
  const std::vector<Case> cases = {
      {"demo", true},      {"a\\b", true}, {"with space", true}, {".hidden", true}, {"", false},
      {"a/b", false},      {"..", false},  {".", false},         {"/abs", false},   {"x/", false},
      {std::string("foo\0x", 5), false},
  };
  for (const auto& c : cases) {
    auto d = resolve_module_dir(c.name, m);
    EXPECT_EQ(d.ok(), c.ok) << c.name;
    if (d) {
      // A valid name resolves to the modules path joined with that single segment.
      EXPECT_EQ(*d, m / c.name);
    }
  }
  EXPECT_EQ(resolve_module_dir("", m).error().message, "quarn: module name must not be empty");
  EXPECT_EQ(resolve_module_dir("../x", m).error().message,
            "quarn: invalid module name '../x' (must be a single path segment, no '/', '..', or absolute paths)");
}

TEST(ModuleSource, LocalPathsOnly) {
  ::setenv("HOME", "/home/u", 1);
  // HOME is set so ~ expands to a known directory; paths with ./ and ../ are kept as typed, not
  // made absolute.
  EXPECT_EQ(parse_module_source("~/mods/x").value(), fs::path("/home/u/mods/x"));
  EXPECT_EQ(parse_module_source("./m").value(), fs::path("./m"));
  EXPECT_EQ(parse_module_source("../m").value(), fs::path("../m"));
  EXPECT_EQ(parse_module_source("/abs").value(), fs::path("/abs"));
  // A bare name, a path without a leading ./, and a bare . or .. are all refused with the same
  // message.
  for (std::string bad : {".", "..", "", "mymod", "src/x"})
    EXPECT_EQ(parse_module_source(bad).error().message,
              "quarn: invalid module source '" + bad +
                  "'. Provide an absolute or relative path to a local module directory, beginning with /, ./, ../ "
                  "or ~");
  // The remote forms get their own message.
  for (std::string remote : {"github:a/b", "git:x"})
    EXPECT_NE(parse_module_source(remote).error().message.find("remote module installation has been removed"),
              std::string::npos);
}

TEST_F(Store, InstallCopiesTreeAndStampsManifest) {
  // A hidden file and the 0750 mode set on init.lua check that the copy takes every entry and its
  // permission bits.
  write(src / ".hidden" / "f", "h");
  write(src / "extra_key_src" / "x", "");
  write(src / kManifestFile, manifest_text("demo", "homepage = \"h\"\n"));
  ::chmod((src / "init.lua").c_str(), 0750);

  // The second argument is the source as the user typed it; the third is the modules directory,
  // created on demand.
  auto m = install_module(src, "./src", modules);
  ASSERT_TRUE(m) << m.error().report();
  fs::path d = modules / "demo";
  // The source is recorded as the absolute directory copied, not as typed.
  EXPECT_EQ(m->source, fs::canonical(src).string());
  EXPECT_EQ(read(d / ".hidden" / "f"), "h");
  // Masking with perms::all compares only the permission bits.
  EXPECT_EQ(fs::status(d / "init.lua").permissions() & fs::perms::all, fs::perms(0750));
  auto back = read_manifest(d / kManifestFile);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *m);
  // The installed manifest is written again from the parsed fields, so an unknown key like
  // homepage is dropped.
  EXPECT_EQ(read(d / kManifestFile).find("homepage"), std::string::npos);
  // Nothing left beside the modules directory.
  for (const auto& e : fs::directory_iterator(modules.parent_path()))
    EXPECT_EQ(e.path().filename().string().rfind(kStagingPrefix, 0), std::string::npos) << e.path();
}

// Files others may write to would let them change code the daemon runs as
// the user: group and other write bits are dropped, the rest kept.
TEST_F(Store, CopiesDropWriteBitsForOthers) {
  // Each pair is a source mode and the mode the copy must have: 0666 becomes 0644, 0620 becomes
  // 0600, and 04755 becomes 0755, so the setuid bit goes as well.
  const std::vector<std::pair<mode_t, mode_t>> files = {{0666, 0644}, {0777, 0755}, {0620, 0600}, {0700, 0700},
                                                        {04755, 0755}};
  for (const auto& [from, _] : files) {
    fs::path f = src / ("f" + std::to_string(from));
    write(f, "x");
    ASSERT_EQ(::chmod(f.c_str(), from), 0);
  }
  // The 0777 directory checks that directories lose those write bits too.
  write(src / "open" / "inner.lua", "x");
  ASSERT_EQ(::chmod((src / "open").c_str(), 0777), 0);
  ASSERT_TRUE(install_module(src, "./src", modules));
  for (const auto& [from, want] : files) {
    struct stat st {};
    ASSERT_EQ(::stat((modules / "demo" / ("f" + std::to_string(from))).c_str(), &st), 0);
    // st_mode & 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
    // type.
    EXPECT_EQ(st.st_mode & 07777, want) << std::oct << from;
  }
  struct stat st {};
  ASSERT_EQ(::stat((modules / "demo" / "open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 022, 0u);
  // The manifest the store writes has no group or other write bit either.
  ASSERT_EQ(::stat((modules / "demo" / kManifestFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 022, 0u);
}

// Links that stay inside the package are kept as links, written relative so
// they lead to the same file in the installed copy, wherever it came from.
TEST_F(Store, LinksInsideThePackageStayLinks) {
  write(src / "lib" / "util.lua", "util");
  // An absolute link into the package, a relative one through .., a directory link, a link to a
  // link, and one climbing out of lib to the package root.
  fs::create_symlink(src / "init.lua", src / "abs.lua");
  fs::create_symlink("lib/../lib/util.lua", src / "rel.lua");
  fs::create_directory_symlink("lib", src / "alias");
  fs::create_symlink("abs.lua", src / "chain.lua");
  fs::create_symlink("../init.lua", src / "lib" / "up.lua");
  // Links from one directory to the next that never come back.
  fs::create_directories(src / "a");
  fs::create_directories(src / "b");
  // a and b link toward each other's siblings without ever leading back, so this is not a cycle
  // and must be copied.
  fs::create_directory_symlink("../b", src / "a" / "to_b");
  fs::create_directory_symlink("../lib", src / "b" / "to_lib");
  fs::create_directory_symlink("../lib", src / "a" / "to_lib");
  ASSERT_TRUE(install_module(src, "./src", modules));
  fs::path d = modules / "demo";
  // The expected link texts: absolute and indirect targets become paths relative to the link's own
  // directory in their shortest form, and chain.lua points at the final file instead of at
  // abs.lua.
  const std::vector<std::pair<std::string, std::string>> links = {{"abs.lua", "init.lua"},
                                                                   {"rel.lua", "lib/util.lua"},
                                                                   {"alias", "lib"},
                                                                   {"chain.lua", "init.lua"},
                                                                   {"lib/up.lua", "../init.lua"},
                                                                   {"a/to_b", "../b"},
                                                                   {"b/to_lib", "../lib"}};
  for (const auto& [link, text] : links) {
    // is_symlink does not follow the link, so each entry must be a link itself, not a copied file.
    EXPECT_TRUE(fs::is_symlink(d / link)) << link;
    EXPECT_EQ(fs::read_symlink(d / link), text) << link;
  }
  // Reading through the alias shows the directory link resolves inside the copy.
  EXPECT_EQ(read(d / "alias" / "util.lua"), "util");
  // The source can go: the copy stands alone.
  fs::remove_all(src);
  // These reads pass with the source deleted only because every link target lies inside the
  // installed copy.
  EXPECT_EQ(read(d / "abs.lua"), "return 1\n");
  EXPECT_EQ(read(d / "lib" / "up.lua"), "return 1\n");
}

TEST_F(Store, ReinstallReplacesWholeModuleAndWorksFromTheInstalledCopy) {
  write(src / "old.lua", "old");
  ASSERT_TRUE(install_module(src, "./src", modules));
  fs::remove(src / "old.lua");
  ASSERT_TRUE(install_module(src, "./src", modules));
  // Reinstall replaces the whole directory, so a file removed from the source is gone from the
  // module as well.
  EXPECT_FALSE(fs::exists(modules / "demo" / "old.lua"));
  // From the installed copy itself.
  auto again = install_module(modules / "demo", "x", modules);
  // Installing from the module's own installed directory must still succeed and leave its files
  // intact; the recorded source becomes that directory's canonical path.
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_EQ(read(modules / "demo" / "init.lua"), "return 1\n");
  EXPECT_EQ(read_manifest(modules / "demo" / kManifestFile)->source, fs::canonical(modules / "demo").string());
}

// Only what the store installed is replaced. A directory, file or link of
// the user's at the module's place stays as it is, and the error names it.
TEST_F(Store, NeverReplacesWhatTheStoreDidNotInstall) {
  // Each case builds something at modules/demo that has no store-written manifest for demo.
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"hand-made", [](const fs::path& d) { write(d / "util.lua", "mine"); }},
      {"other name", [](const fs::path& d) { write(d / kManifestFile, manifest_text("other")); }},
      {"broken manifest", [](const fs::path& d) { write(d / kManifestFile, "name = \"demo\"\n"); }},
      {"manifest link",
       [this](const fs::path& d) {
         // A manifest that is a link counts as not installed, even though it leads to a valid
         // manifest for demo.
         fs::create_directories(d);
         fs::create_symlink(src / kManifestFile, d / kManifestFile);
       }},
      {"file", [](const fs::path& d) { write(d, "plain"); }},
      {"link", [this](const fs::path& d) {
         fs::create_directories(d.parent_path());
         // A link at the module's place is refused too, instead of being followed into the source.
         fs::create_directory_symlink(src, d);
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(modules);
    c.make(modules / "demo");
    // Comparing snapshots before and after shows the refused install changed nothing, staging area
    // included.
    const auto before = snapshot();
    auto r = install_module(src, "./src", modules);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, "quarn: refusing to install over " + (modules / "demo").string() +
                                     ": it was not installed by 'quarn modules install' (move it away or remove it "
                                     "first)")
        << c.what;
    EXPECT_EQ(snapshot(), before) << c.what;
  }
  // A module the store installed is upgraded.
  fs::remove_all(modules);
  // Installed by the store, the module is upgraded and the new file appears.
  ASSERT_TRUE(install_module(src, "./src", modules));
  write(src / "new.lua", "2");
  auto upgraded = install_module(src, "./src", modules);
  ASSERT_TRUE(upgraded) << upgraded.error().report();
  EXPECT_EQ(read(modules / "demo" / "new.lua"), "2");
}

TEST_F(Store, RefusesNamesBeginningWithADot) {
  // The name comes from the manifest; one that begins with a dot is refused before the modules
  // directory is even created.
  for (std::string name : {".quarn-install-x", ".hidden"}) {
    write(src / kManifestFile, manifest_text(name));
    auto r = install_module(src, "./src", modules);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, "quarn: invalid module name '" + name + "' (must not begin with '.')");
    EXPECT_FALSE(fs::exists(modules)) << name;
  }
}

TEST_F(Store, LinksOutwardLoopsAndSpecialFilesFailAndLeaveTheStoreAsItWas) {
  // A good install comes first, so every failed install below must leave that module exactly as it
  // was.
  ASSERT_TRUE(install_module(src, "./src", modules));
  const auto before = snapshot();
  // A private file outside the source, which the outward links reach for.
  fs::create_directories(root / "victim" / ".ssh");
  write(root / "victim" / ".ssh" / "id_ed25519", "PRIVATE KEY");
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> make;
    std::string cause;
  };
  // Each case is matched against the last cause in the error: a link leading outside, a link to a
  // directory holding it, or a cycle through several links.
  const std::string outside = "a symbolic link that leads outside the module";
  const std::string loop = "a symbolic link to a directory that holds it";
  const std::string cycle = "a symbolic link that leads back to a directory that holds it, through ";
  const std::vector<Case> cases = {
      {"outward", [](const fs::path& s) { fs::create_directory_symlink("../../victim/.ssh", s / "sub" / "assets"); },
       outside},
      {"outward file",
       [this](const fs::path& s) { fs::create_symlink(root / "victim" / ".ssh" / "id_ed25519", s / "key"); }, outside},
      {"endless", [](const fs::path& s) { fs::create_symlink("/proc/self/pagemap", s / "big"); }, outside},
      {"zero", [](const fs::path& s) { fs::create_symlink("/dev/zero", s / "z"); }, outside},
      {"root", [](const fs::path& s) { fs::create_directory_symlink("/", s / "r"); }, outside},
      {"modules", [this](const fs::path& s) { fs::create_directory_symlink(modules, s / "m"); }, outside},
      {"self", [](const fs::path& s) { fs::create_directory_symlink(".", s / "x"); }, loop},
      {"parent", [](const fs::path& s) { fs::create_directory_symlink("..", s / "sub" / "up"); }, loop},
      // Loops through other links: each link alone leads to a sibling.
      {"siblings",
       [](const fs::path& s) {
         // The two directories link to each other, so following the links never ends.
         fs::create_directories(s / "a");
         fs::create_directories(s / "b");
         fs::create_directory_symlink("../b", s / "a" / "l");
         fs::create_directory_symlink("../a", s / "b" / "l");
       },
       cycle},
      {"three, through a subdirectory",
       [](const fs::path& s) {
         // sub/to_a leads to a, a/deep/to_c to c, and c/to_sub back to sub: a cycle three links
         // long.
         fs::create_directories(s / "a" / "deep");
         fs::create_directories(s / "c");
         fs::create_directory_symlink("../a", s / "sub" / "to_a");
         fs::create_directory_symlink("../../c", s / "a" / "deep" / "to_c");
         fs::create_directory_symlink("../sub", s / "c" / "to_sub");
       },
       cycle},
      {"dangling", [](const fs::path& s) { fs::create_symlink("missing", s / "d"); }, "No such file"},
      {"fifo", [](const fs::path& s) { ASSERT_EQ(::mkfifo((s / "p").c_str(), 0600), 0); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    // Each case copies from its own source directory, with the manifest and a sub/f file every
    // case shares.
    fs::path s = root / ("case-" + c.what);
    write(s / kManifestFile, manifest_text("demo"));
    write(s / "sub" / "f", "new");
    c.make(s);
    auto r = install_module(s, "./x", modules);
    ASSERT_FALSE(r) << c.what;
    // The message starts with failed to copy, the last cause names the reason, and the store
    // snapshot must not change.
    EXPECT_EQ(r.error().message.rfind("failed to copy ", 0), 0u) << c.what << ": " << r.error().report();
    ASSERT_FALSE(r.error().causes.empty());
    EXPECT_NE(r.error().causes.back().find(c.cause), std::string::npos) << c.what << ": " << r.error().report();
    EXPECT_EQ(snapshot(), before) << c.what;
  }
}

// Sets an environment variable for one scope.
struct ScopedEnv {
  std::string name;
  // Overwrites any existing value; the destructor unsets the variable instead of restoring an
  // earlier value.
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) { ::setenv(name.c_str(), value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

TEST_F(Store, SizeIsBounded) {
  ASSERT_TRUE(install_module(src, "./src", modules));
  const auto before = snapshot();
  // With both variables set, the error names the limits of 4096 bytes and 8 files.
  const std::string message = "the module is larger than 4096 bytes or 8 files";
  ScopedEnv bytes("QUARN_TEST_MODULE_MAX_BYTES", "4096");
  ScopedEnv entries("QUARN_TEST_MODULE_MAX_ENTRIES", "8");
  // The manifest and init.lua count too.
  write(src / "big.bin", std::string(4096, 'b'));
  // 4096 bytes of big.bin plus the manifest and init.lua go past 4096 bytes.
  auto r = install_module(src, "./src", modules);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().causes.back(), message) << r.error().report();
  EXPECT_EQ(snapshot(), before);

  fs::remove(src / "big.bin");
  // Seven files, their many directory, the manifest and init.lua make 10 entries, two over the
  // limit of 8, so directories count as entries.
  for (int i = 0; i < 7; ++i) write(src / "many" / std::to_string(i), "");
  r = install_module(src, "./src", modules);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().causes.back(), message) << r.error().report();
  EXPECT_EQ(snapshot(), before);

  // Just within both limits: 8 entries, 4096 bytes.
  for (const char* f : {"4", "5", "6"}) fs::remove(src / "many" / f);
  // fits.bin fills what is left so the file contents total exactly 4096 bytes; the entries are the
  // manifest, init.lua, many with its four remaining files, and fits.bin.
  write(src / "fits.bin", std::string(4096 - read(src / kManifestFile).size() - read(src / "init.lua").size(), 'f'));
  r = install_module(src, "./src", modules);
  EXPECT_TRUE(r) << r.error().report();
}

TEST_F(Store, ManifestThatIsNotARegularFileIsNeverRead) {
  fs::path s = root / "fifo-manifest";
  fs::create_directories(s);
  // The manifest is a FIFO instead of a file; install must fail with a read error and create
  // nothing.
  ASSERT_EQ(::mkfifo((s / kManifestFile).c_str(), 0600), 0);
  auto r = install_module(s, "./x", modules);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to read " + (s / kManifestFile).string());
  EXPECT_FALSE(fs::exists(modules));
}

TEST_F(Store, RefusesASourceHoldingTheModulesDirectory) {
  write(root / kManifestFile, manifest_text("demo"));
  // The source is root itself, which holds cfg/modules, so the copy would land inside its own
  // source; install refuses before creating anything.
  auto r = install_module(root, "./r", modules);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "quarn: refusing to install from './r': it contains the modules directory '" + modules.string() + "'");
  EXPECT_FALSE(fs::exists(modules));
}

TEST_F(Store, RemoveAndList) {
  ASSERT_TRUE(install_module(src, "./src", modules));
  write(src / kManifestFile, manifest_text("alpha"));
  ASSERT_TRUE(install_module(src, "./src", modules));
  // Beside the two good modules: a broken manifest, a directory with no manifest, and a plain
  // file.
  write(modules / "broken" / kManifestFile, "name = ");
  write(modules / "no-manifest" / "x.lua", "");
  write(modules / "file.txt", "");
  // A link in the store is removed, never followed.
  fs::create_directories(root / "outside");
  write(root / "outside" / kManifestFile, manifest_text("outside"));
  // A directory link into the store whose target holds a valid manifest.
  fs::create_directory_symlink(root / "outside", modules / "outside");

  auto list = list_installed_modules(modules);
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& m : *list) names.push_back(m.name);
  // Names come sorted, the linked directory is listed through its link, and the broken,
  // manifest-less and plain-file entries are skipped.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "demo", "outside"}));

  // Removing the link deletes only the link; the manifest it led to remains.
  ASSERT_TRUE(remove_module("outside", modules));
  EXPECT_TRUE(fs::exists(root / "outside" / kManifestFile));
  ASSERT_TRUE(remove_module("demo", modules));
  EXPECT_FALSE(fs::exists(modules / "demo"));
  // A second remove of the same module fails with a message naming it.
  EXPECT_EQ(remove_module("demo", modules).error().message, "quarn: module 'demo' is not installed");
  EXPECT_EQ(module_info("demo", modules).error().message, "quarn: module 'demo' is not installed");
  // A broken manifest makes module_info fail.
  EXPECT_FALSE(module_info("broken", modules));
  // A modules directory that does not exist lists as empty, not as an error.
  EXPECT_TRUE(list_installed_modules(root / "none")->empty());
}

TEST(ModuleStatus, MapAndLineLayout) {
  // Only objects with a string name and a string status count; a later entry with the same name
  // replaces the earlier one, so a ends as degraded.
  auto map = module_status_map(nlohmann::json::parse(
      R"([{"name":"a","status":"loaded"},{"name":"b"},{"name":1,"status":"x"},7,{"name":"a","status":"degraded"}])"));
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"a", "degraded"}}));
  EXPECT_TRUE(module_status_map(nlohmann::json::object()).empty());

  ModuleManifest m{"é-mod", "1.0", "", "", "./src", ""};
  // The name column is padded to 20 characters counting é as one, version and status to 10 each,
  // each followed by one space, then the source.
  EXPECT_EQ(format_module_line(m, "loaded"), "  é-mod                1.0        loaded     ./src\n");
  m.name = std::string(24, 'n');
  // A name longer than 20 characters is not cut; only the single separating space follows it.
  EXPECT_EQ(format_module_line(m, "unknown"), "  " + m.name + " 1.0        unknown    ./src\n");
}

}  // namespace
}  // namespace quarn::cli
