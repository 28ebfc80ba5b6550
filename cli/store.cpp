#include "cli/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>
#include <cstdint>
#include <unordered_map>
#include <cstdio>
#include <cstring>

// The client links the C++ runtime statically; the shared toml++ library
// would bring the shared runtime back, so the reader is compiled in here.
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include "cli/files.hpp"
#include "shared/glob.hpp"
#include "shared/paths.hpp"
#include "shared/tuning.hpp"
#include "shared/utf8.hpp"

namespace quarn::cli {

namespace fs = std::filesystem;

namespace {

constexpr size_t kManifestLimit = 1 << 20;
constexpr const char* kKeys[] = {"name", "version", "description", "author", "source", "installed_at"};

std::string* field(ModuleManifest& m, size_t i) {
  std::string* fields[] = {&m.name, &m.version, &m.description, &m.author, &m.source, &m.installed_at};
  return fields[i];
}

void append_toml_string(std::string& out, std::string_view value) {
  out += '"';
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// A temporary directory beside the modules directory (on its file system,
// outside the daemon's module scan) for install and remove to work in.
Result<fs::path> make_staging_dir(const fs::path& modules) {
  std::string tmpl = (modules / ".." / (std::string(kStagingPrefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    return Error::os(errno).context("failed to create a staging directory beside " + shown_path(modules));
  return fs::path(tmpl);
}

// Removes a staging directory when it goes out of scope. remove_all never
// follows links.
struct StagingGuard {
  fs::path dir;
  ~StagingGuard() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// What one install may copy: a module is a handful of Lua files, so a
// package far larger than that (or a file that never ends) is refused before
// it fills the disk. The test suite lowers the limits through the
// environment.
size_t module_byte_limit() { return tuned_count("QUARN_TEST_MODULE_MAX_BYTES", size_t{128} << 20); }
size_t module_entry_limit() { return tuned_count("QUARN_TEST_MODULE_MAX_ENTRIES", 50'000); }

// Set by the signals that end an install early (an interrupt, a hang-up, a
// termination); the copy stops at its next step and the staging directory is
// removed before the signal takes its course.
volatile std::sig_atomic_t g_interrupted = 0;

void note_interrupt(int sig) { g_interrupted = sig; }

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Catches the signals above for as long as it lives (without restarting
// system calls, so a blocked read returns); on destruction puts the old
// handlers back and, when one of the signals came, raises it again so that
// the process ends as it would have. Declared before the staging guard, so
// the staging directory is gone by then.
class InterruptScope {
 public:
  InterruptScope() {
    g_interrupted = 0;
    struct sigaction sa {};
    sa.sa_handler = note_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (size_t i = 0; i < std::size(kInterruptSignals); ++i) ::sigaction(kInterruptSignals[i], &sa, &old_[i]);
  }
  ~InterruptScope() {
    for (size_t i = 0; i < std::size(kInterruptSignals); ++i) ::sigaction(kInterruptSignals[i], &old_[i], nullptr);
    if (int sig = g_interrupted; sig != 0) ::raise(sig);
  }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  struct sigaction old_[std::size(kInterruptSignals)] {};
};

Error interrupted_error() { return Error("interrupted"); }

// A kept link to a directory of the package: where it is, where its copy
// is, and the directory it leads to (canonical).
struct DirectoryLink {
  fs::path from, to, target;
};

// One copy of a package into the staging directory: its canonical root, and
// what is left of the size limits; the directories copied and the links to
// directories kept, for the check for cycles once the copy is done.
struct CopyJob {
  fs::path root;
  size_t bytes_left = 0;
  size_t entries_left = 0;
  std::vector<fs::path> directories;
  std::vector<DirectoryLink> directory_links;
};

Error copy_error(const fs::path& from, const fs::path& to, Error cause) {
  return std::move(cause).context("failed to copy " + shown_path(from) + " to " + shown_path(to));
}

Error too_large() {
  return Error("the module is larger than " + std::to_string(module_byte_limit()) + " bytes or " +
               std::to_string(module_entry_limit()) + " files");
}

// Copies the bytes of a regular file (never through a link) and gives the
// copy the file's permission bits less group and other write: a module's
// files are run as the user's own code, so no one else may change them.
Status copy_regular_file(const fs::path& from, const fs::path& to, CopyJob& job) {
  auto fail = [&](int err) { return copy_error(from, to, err == EINTR ? interrupted_error() : Error::os(err)); };
  int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (in < 0) return fail(errno);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    int err = errno;
    ::close(in);
    return fail(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(in);
    return copy_error(from, to, Error("not a regular file"));
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return fail(err);
  }
  std::optional<Error> failure;
  char buf[65536];
  while (!failure) {
    if (g_interrupted != 0) {
      failure = interrupted_error();
      break;
    }
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno != EINTR) failure = Error::os(errno);
      continue;
    }
    if (n == 0) break;
    // Counted as read, not from the file's stated size, which a file that
    // never ends (a kernel file, a growing one) does not tell.
    if (static_cast<size_t>(n) > job.bytes_left) {
      failure = too_large();
      break;
    }
    job.bytes_left -= static_cast<size_t>(n);
    for (ssize_t done = 0; done < n && !failure;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno != EINTR) failure = Error::os(errno);
        if (g_interrupted != 0) failure = interrupted_error();
        continue;
      }
      done += w;
    }
  }
  if (!failure && ::fchmod(out, st.st_mode & 0755) != 0) failure = Error::os(errno);
  ::close(in);
  if (::close(out) != 0 && !failure) failure = Error::os(errno);
  if (failure) return copy_error(from, to, std::move(*failure));
  return {};
}

// A link is kept only when it leads to something inside the package; it is
// written afresh as the relative path from its directory to that place, so it
// leads to the same place in the installed copy. A link leading out of the
// package, nowhere, or back up to a directory holding it is refused (through
// other links: refuse_link_cycles, once the whole tree is known).
Status copy_link(const fs::path& from, const fs::path& to, CopyJob& job) {
  std::error_code ec;
  fs::path target = fs::canonical(from, ec);
  if (ec) return copy_error(from, to, Error::os(ec.value()));
  if (!is_within(target, job.root))
    return copy_error(from, to, Error("a symbolic link that leads outside the module (to " + shown_path(target) + ")"));
  // A link to a directory holding it would make the tree endless for
  // anything that follows links.
  if (is_within(from.parent_path(), target))
    return copy_error(from, to, Error("a symbolic link to a directory that holds it"));
  fs::path text = target.lexically_relative(from.parent_path());
  if (text.empty()) text = ".";
  if (::symlink(text.c_str(), to.c_str()) != 0) return copy_error(from, to, Error::os(errno));
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) job.directory_links.push_back({from, to, target});
  return {};
}

// Links between directories that lead round in a circle (a/l -> ../b beside
// b/l -> ../a) make the tree endless for anything that follows links, as a
// link to a directory holding it does. The directories are the nodes of a
// graph whose edges go to each subdirectory and along each link; a path
// that never ends is a cycle in it, and since subdirectories alone make
// none, every cycle passes a link. The first link on the first cycle found
// is refused.
Status refuse_link_cycles(const CopyJob& job) {
  if (job.directory_links.empty()) return {};
  std::unordered_map<std::string, size_t> index;
  for (size_t i = 0; i < job.directories.size(); ++i) index.emplace(job.directories[i].native(), i);
  // (node, the link taken to it, or none)
  constexpr size_t kNoLink = static_cast<size_t>(-1);
  std::vector<std::vector<std::pair<size_t, size_t>>> edges(job.directories.size());
  for (size_t i = 0; i < job.directories.size(); ++i) {
    auto parent = index.find(job.directories[i].parent_path().native());
    if (parent != index.end() && parent->second != i) edges[parent->second].emplace_back(i, kNoLink);
  }
  for (size_t k = 0; k < job.directory_links.size(); ++k) {
    auto from = index.find(job.directory_links[k].from.parent_path().native());
    auto to = index.find(job.directory_links[k].target.native());
    if (from != index.end() && to != index.end()) edges[from->second].emplace_back(to->second, k);
  }
  // Depth first, without recursion (a package may nest deep): on the path,
  // done, or not yet seen.
  enum class Mark : uint8_t { New, OnPath, Done };
  std::vector<Mark> mark(job.directories.size(), Mark::New);
  struct Frame {
    size_t node, next_edge, via;
  };
  std::vector<Frame> path;
  for (size_t start = 0; start < job.directories.size(); ++start) {
    if (mark[start] != Mark::New) continue;
    mark[start] = Mark::OnPath;
    path.push_back({start, 0, kNoLink});
    while (!path.empty()) {
      Frame& top = path.back();
      if (top.next_edge == edges[top.node].size()) {
        mark[top.node] = Mark::Done;
        path.pop_back();
        continue;
      }
      const auto [next, via] = edges[top.node][top.next_edge++];
      if (mark[next] == Mark::New) {
        mark[next] = Mark::OnPath;
        path.push_back({next, 0, via});
        continue;
      }
      if (mark[next] != Mark::OnPath) continue;
      // A cycle: from `next` along the path, then back by this edge.
      std::vector<size_t> links;
      size_t at = path.size();
      while (path[at - 1].node != next) --at;
      for (size_t f = at; f < path.size(); ++f)
        if (path[f].via != kNoLink) links.push_back(path[f].via);
      if (via != kNoLink) links.push_back(via);
      const DirectoryLink& first = job.directory_links[links.front()];
      std::string text = "a symbolic link that leads back to a directory that holds it";
      for (size_t j = 1; j < links.size(); ++j)
        text += (j > 1 ? ", " : ", through ") +
                shown_path(job.directory_links[links[j]].from.lexically_relative(job.root));
      return copy_error(first.from, first.to, Error(std::move(text)));
    }
  }
  return {};
}

// Copies a directory tree of the package: directories and regular files,
// and links as copy_link keeps them. `from` lies below the canonical root and
// is reached through directories only, so it is canonical itself.
Status copy_tree(const fs::path& from, const fs::path& to, CopyJob& job) {
  if (::mkdir(to.c_str(), 0755) != 0 && errno != EEXIST) return Error::os(errno);
  job.directories.push_back(from);
  DIR* dir = ::opendir(from.c_str());
  if (dir == nullptr) return Error::os(errno);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    errno = 0;
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return Error::os(err);

  for (const auto& name : names) {
    if (g_interrupted != 0) return interrupted_error();
    fs::path src = from / name, dst = to / name;
    if (job.entries_left == 0) return copy_error(src, dst, too_large());
    --job.entries_left;
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) return copy_error(src, dst, Error::os(errno));
    Status copied;
    if (S_ISDIR(st.st_mode))
      copied = copy_tree(src, dst, job);
    else if (S_ISREG(st.st_mode))
      copied = copy_regular_file(src, dst, job);
    else if (S_ISLNK(st.st_mode))
      copied = copy_link(src, dst, job);
    else
      copied = copy_error(src, dst, Error("not a regular file or directory"));
    if (!copied) return copied;
  }
  return {};
}

Status write_new_file(const fs::path& path, std::string_view text) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Error::os(errno);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Error::os(err);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Error::os(errno);
  return {};
}

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

fs::path modules_dir() { return quarn_config_dir() / "modules"; }

Result<ModuleManifest> parse_manifest(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return Error(printable(e.description()) + " at line " + std::to_string(at.line) + ", column " +
                 std::to_string(at.column));
  }
  ModuleManifest m;
  for (size_t i = 0; i < std::size(kKeys); ++i) {
    const toml::node* node = table.get(kKeys[i]);
    if (node == nullptr) return Error(std::string("missing key '") + kKeys[i] + "'");
    const auto* str = node->as_string();
    if (str == nullptr) return Error(std::string("key '") + kKeys[i] + "' is not a string");
    *field(m, i) = str->get();
  }
  return m;
}

std::string serialize_manifest(const ModuleManifest& manifest) {
  std::string out;
  ModuleManifest copy = manifest;
  for (size_t i = 0; i < std::size(kKeys); ++i) {
    out += kKeys[i];
    out += " = ";
    append_toml_string(out, *field(copy, i));
    out += '\n';
  }
  return out;
}

std::string format_installed_at(const timespec& ts) {
  tm t{};
  ::gmtime_r(&ts.tv_sec, &t);
  long long year = static_cast<long long>(t.tm_year) + 1900;
  char buf[96];
  if (year >= 0 && year <= 9999)
    std::snprintf(buf, sizeof buf, "%04lld", year);
  else
    std::snprintf(buf, sizeof buf, "%+05lld", year);
  std::string out = buf;
  std::snprintf(buf, sizeof buf, "-%02d-%02dT%02d:%02d:%02d", t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  out += buf;
  long ns = ts.tv_nsec;
  if (ns != 0) {
    if (ns % 1000000 == 0)
      std::snprintf(buf, sizeof buf, ".%03ld", ns / 1000000);
    else if (ns % 1000 == 0)
      std::snprintf(buf, sizeof buf, ".%06ld", ns / 1000);
    else
      std::snprintf(buf, sizeof buf, ".%09ld", ns);
    out += buf;
  }
  return out + "+00:00";
}

Result<fs::path> parse_module_source(const std::string& source) {
  auto starts = [&](std::string_view p) { return source.rfind(p, 0) == 0; };
  if (starts("github:") || starts("git:"))
    return Error(
        "quarn: remote module installation has been removed for security (it ran unreviewed third-party Lua with "
        "full exec privileges). Clone the repository yourself, review it, then run 'quarn modules install "
        "/path/to/checkout'");
  if (starts("/") || starts("./") || starts("../") || starts("~")) return fs::path(expand_home(source));
  // "src/x" is a relative path too: the message says which ones count.
  return Error("quarn: invalid module source '" + source +
               "'. Provide an absolute or relative path to a local module directory, beginning with /, ./, ../ "
               "or ~");
}

Result<ModuleManifest> install_from_source(const std::string& source, const fs::path& modules) {
  auto dir = parse_module_source(source);
  if (!dir) return std::move(dir).error();
  return install_module(*dir, source, modules);
}

namespace {

// Whether `dir` holds a module this store installed: a directory (not a
// link) whose manifest is a regular file that reads as a manifest of the
// same name. Anything else at a module's place is the user's own work.
bool store_installed(const fs::path& dir, const std::string& name) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  fs::path manifest = dir / kManifestFile;
  if (::lstat(manifest.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto m = read_manifest(manifest);
  return m && m->name == name;
}

}  // namespace

Result<ModuleManifest> install_module(const fs::path& source_dir, const std::string& source, const fs::path& modules) {
  fs::path manifest_path = source_dir / kManifestFile;
  struct stat st {};
  if (::stat(manifest_path.c_str(), &st) != 0)
    return Error("quarn: no quarn.module.toml found in " + shown_path(source_dir));
  auto text = read_regular_file(manifest_path, kManifestLimit);
  if (!text) return std::move(text).error().context("failed to read " + shown_path(manifest_path));
  auto parsed = parse_manifest(*text);
  if (!parsed) return std::move(parsed).error().context("failed to parse quarn.module.toml");
  ModuleManifest manifest = std::move(*parsed);
  // Names beginning with a dot are hidden in listings and reserved for the
  // store's own working directories.
  if (!manifest.name.empty() && manifest.name.front() == '.')
    return Error("quarn: invalid module name '" + printable(manifest.name) + "' (must not begin with '.')");

  // The source is recorded as the directory actually copied, so that the
  // record still names it from any working directory.
  std::error_code ec;
  fs::path real_source = fs::canonical(source_dir, ec);
  if (ec) return Error::os(ec.value()).context("failed to read " + shown_path(source_dir));
  manifest.source = path_text(real_source);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  manifest.installed_at = format_installed_at(now);

  // A source that holds the modules directory would be copied into itself.
  fs::path real_modules = fs::weakly_canonical(fs::absolute(modules, ec), ec);
  if (!ec && is_within(real_modules, real_source))
    return Error("quarn: refusing to install from '" + printable(source) + "': it contains the modules directory '" +
                 shown_path(modules) + "'");

  fs::create_directories(modules, ec);
  if (ec) return Error::os(ec.value()).context("failed to create " + shown_path(modules));
  auto dest = resolve_module_dir(manifest.name, modules);
  if (!dest) return std::move(dest).error();
  // Only a module the store put there is replaced; a directory the user
  // made by hand under that name is theirs.
  if (exists_no_follow(*dest) && !store_installed(*dest, manifest.name))
    return Error("quarn: refusing to install over " + shown_path(*dest) +
                 ": it was not installed by 'quarn modules install' (move it away or remove it first)");

  InterruptScope interrupts;
  auto staging = make_staging_dir(modules);
  if (!staging) return std::move(staging).error();
  StagingGuard cleanup{*staging};
  fs::path fresh = *staging / "module", old = *staging / "old";

  CopyJob job{real_source, module_byte_limit(), module_entry_limit()};
  if (auto copied = copy_tree(real_source, fresh, job); !copied) return std::move(copied).error();
  if (auto acyclic = refuse_link_cycles(job); !acyclic) return std::move(acyclic).error();

  fs::path written = fresh / kManifestFile;
  if (auto st_write = write_new_file(written, serialize_manifest(manifest)); !st_write)
    return std::move(st_write).error().context("failed to write manifest to " + shown_path(written));
  if (g_interrupted != 0) return interrupted_error();

  // Swap: the old copy moves aside, the new one takes its place, and the old
  // copy comes back if that fails.
  bool had_old = exists_no_follow(*dest);
  if (had_old && ::rename(dest->c_str(), old.c_str()) != 0)
    return Error::os(errno).context("failed to remove existing module at " + shown_path(*dest));
  if (::rename(fresh.c_str(), dest->c_str()) != 0) {
    int err = errno;
    if (had_old) ::rename(old.c_str(), dest->c_str());
    return Error::os(err).context("failed to install module into " + shown_path(*dest));
  }
  return manifest;
}

Result<fs::path> resolve_module_dir(const std::string& name, const fs::path& modules) {
  if (name.empty()) return Error("quarn: module name must not be empty");
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name == "." || name == "..")
    return Error("quarn: invalid module name '" + printable(name) +
                 "' (must be a single path segment, no '/', '..', or absolute paths)");
  fs::path dest = modules / name;
  std::error_code ec1, ec2;
  fs::path real_modules = fs::canonical(modules, ec1);
  fs::path real_parent = fs::canonical(dest.parent_path(), ec2);
  if (!ec1 && !ec2 && real_modules != real_parent)
    return Error("quarn: resolved module path '" + shown_path(dest) + "' escapes modules directory");
  return dest;
}

Result<ModuleManifest> read_manifest(const fs::path& path) {
  auto text = read_regular_file(path, kManifestLimit);
  if (!text) return std::move(text).error().context("failed to read " + shown_path(path));
  auto parsed = parse_manifest(*text);
  if (!parsed) return std::move(parsed).error().context("failed to parse module manifest");
  return parsed;
}

Result<ModuleManifest> module_info(const std::string& name, const fs::path& modules) {
  auto dir = resolve_module_dir(name, modules);
  if (!dir) return std::move(dir).error();
  fs::path manifest = *dir / kManifestFile;
  struct stat st {};
  if (::stat(manifest.c_str(), &st) != 0) return Error("quarn: module '" + name + "' is not installed");
  return read_manifest(manifest);
}

Status remove_module(const std::string& name, const fs::path& modules) {
  auto dir = resolve_module_dir(name, modules);
  if (!dir) return std::move(dir).error();
  if (!exists_no_follow(*dir)) return Error("quarn: module '" + name + "' is not installed");
  // Out of the modules directory first, in one step, so the daemon never
  // loads a half-deleted module; then deleted (links removed, not followed).
  auto staging = make_staging_dir(modules);
  if (!staging) return std::move(staging).error().context("failed to remove " + shown_path(*dir));
  StagingGuard cleanup{*staging};
  if (::rename(dir->c_str(), (*staging / "old").c_str()) != 0)
    return Error::os(errno).context("failed to remove " + shown_path(*dir));
  std::error_code ec;
  fs::remove_all(*staging, ec);
  if (ec) return Error::os(ec.value()).context("failed to remove " + shown_path(*dir));
  cleanup.dir.clear();
  return {};
}

Result<std::vector<ModuleManifest>> list_installed_modules(const fs::path& modules) {
  std::vector<ModuleManifest> out;
  struct stat st {};
  if (::stat(modules.c_str(), &st) != 0 && errno == ENOENT) return out;
  std::error_code ec;
  fs::directory_iterator it(modules, ec);
  if (ec) return Error::os(ec.value());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Error::os(ec.value());
    const fs::path& entry = it->path();
    if (entry.filename().string().rfind(kStagingPrefix, 0) == 0) continue;
    if (::stat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    fs::path manifest = entry / kManifestFile;
    if (::stat(manifest.c_str(), &st) != 0) continue;
    if (auto m = read_manifest(manifest)) out.push_back(std::move(*m));
  }
  if (ec) return Error::os(ec.value());
  std::stable_sort(out.begin(), out.end(),
                   [](const ModuleManifest& a, const ModuleManifest& b) { return a.name < b.name; });
  return out;
}

std::map<std::string, std::string> module_status_map(const nlohmann::json& modules_list) {
  std::map<std::string, std::string> out;
  if (!modules_list.is_array()) return out;
  for (const auto& m : modules_list) {
    if (!m.is_object()) continue;
    auto name = m.find("name");
    auto status = m.find("status");
    if (name == m.end() || status == m.end() || !name->is_string() || !status->is_string()) continue;
    out[name->get<std::string>()] = status->get<std::string>();
  }
  return out;
}

std::string format_module_line(const ModuleManifest& manifest, const std::string& status) {
  auto pad = [](const std::string& s, size_t width) {
    size_t n = char_count(s);
    return n >= width ? s : s + std::string(width - n, ' ');
  };
  // Manifests come with packages made by others: shown escaped, so that an
  // escape sequence in one cannot drive the user's terminal.
  return "  " + pad(printable(manifest.name), 20) + " " + pad(printable(manifest.version), 10) + " " +
         pad(printable(status), 10) + " " + printable(manifest.source) + "\n";
}

}  // namespace quarn::cli
