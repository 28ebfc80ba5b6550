/*
 * Runs the module commands by visiting the parsed command variant with Run, which holds the daemon
 * socket, the modules directory and the input for the remove prompt. Install, remove and info work
 * on the modules directory through the store functions. Install and remove then ask the daemon to
 * reload modules. List and info ask the daemon for modules.list only to add each module's status,
 * which shows "unknown" when the daemon gives none.
 */
#include "cli/modules.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "cli/files.hpp"
#include "cli/ipc_client.hpp"
#include "cli/output.hpp"
#include "cli/store.hpp"
#include "shared/utf8.hpp"

namespace quarn::cli {

namespace fs = std::filesystem;

namespace {

// Reads one answer line (at most 4096 bytes are kept); nullopt at the end of
// input before any byte.
Result<std::optional<std::string>> read_answer(std::FILE* input) {
  std::string line;
  bool any = false;
  for (;;) {
    int c = std::fgetc(input);
    if (c == EOF) {
      // A read error is reported; an errno of 0 there becomes EIO, so the error always names a
      // cause.
      if (std::ferror(input)) return Error::os(errno == 0 ? EIO : errno);
      break;
    }
    any = true;
    if (c == '\n') break;
    // Bytes past 4096 are still read but dropped, so the rest of an overlong line never turns into
    // the next answer.
    if (line.size() < 4096) line.push_back(static_cast<char>(c));
  }
  // Only the end of input before any byte means no answer. An empty line yields an empty string.
  if (!any) return std::optional<std::string>{};
  return std::optional<std::string>{line};
}

Result<json> modules_list_result(const fs::path& socket) { return send_request(socket, "modules.list", json::object()); }

struct Run {
  const fs::path& socket;
  const fs::path& modules;
  std::FILE* input;

  Status operator()(const Modules::Install& cmd) const {
    auto manifest = install_from_source(cmd.source, modules);
    if (!manifest) return std::move(manifest).error();
    write_out("installed " + printable(manifest->name) + " v" + printable(manifest->version) + "\n");
    // notify_modules_reload never fails, so an unreachable daemon does not turn a finished install
    // into an error.
    notify_modules_reload(socket);
    return {};
  }

  Status operator()(const Modules::Remove& cmd) const {
    // Joined as text: a NAME of "/etc" must not become the path /etc.
    std::string joined = modules.native() + "/" + cmd.name;
    struct stat st {};
    // lstat, so a dangling link under that name still counts as present and goes on to be removed.
    if (::lstat(joined.c_str(), &st) != 0) {
      std::fflush(stdout);
      std::fputs(("quarn: module '" + cmd.name + "' is not installed\n").c_str(), stderr);
      std::fflush(stderr);
      // Ends here with status 1 instead of returning an Error, so only this line is printed, not
      // the error report main would write.
      std::_Exit(1);
    }
    if (!cmd.yes) {
      write_out("remove " + cmd.name + "? (y/n): ");
      if (std::fflush(stdout) != 0) return Error::os(errno);
      auto answer = read_answer(input);
      if (!answer) return std::move(answer).error();
      // End of input counts as an empty answer, so anything but a trimmed "y" or "Y", including a
      // closed stdin, aborts without removing.
      std::string text = answer->has_value() ? trim(**answer) : "";
      if (text != "y" && text != "Y") {
        write_out("aborted\n");
        return {};
      }
    }
    if (auto removed = remove_module(cmd.name, modules); !removed) return removed;
    write_out("removed " + cmd.name + "\n");
    notify_modules_reload(socket);
    return {};
  }

  Status operator()(const Modules::List&) const {
    auto installed = list_installed_modules(modules);
    if (!installed) return std::move(installed).error();
    auto result = modules_list_result(socket);
    // A failed modules.list still lists every installed module, each then shown with the status
    // "unknown".
    auto statuses = result ? module_status_map(*result) : std::map<std::string, std::string>{};
    std::string out;
    for (const auto& m : *installed) {
      auto it = statuses.find(m.name);
      out += format_module_line(m, it == statuses.end() ? "unknown" : it->second);
    }
    if (!out.empty()) write_out(out);
    return {};
  }

  Status operator()(const Modules::Info& cmd) const {
    auto manifest = module_info(cmd.name, modules);
    if (!manifest) return std::move(manifest).error();
    std::string status = "unknown";
    // A daemon that cannot be reached, or a result that is not an array, leaves "unknown". The
    // first object whose name matches the manifest's decides the status.
    if (auto result = modules_list_result(socket); result && result->is_array()) {
      for (const auto& m : *result) {
        if (!m.is_object()) continue;
        auto name = m.find("name");
        if (name == m.end() || !name->is_string() || name->get<std::string>() != manifest->name) continue;
        auto st = m.find("status");
        if (st != m.end() && st->is_string()) status = st->get<std::string>();
        break;
      }
    }
    // Every field escaped, as `modules list` shows them.
    write_out("name:         " + printable(manifest->name) + "\n" +             //
              "version:      " + printable(manifest->version) + "\n" +          //
              "description:  " + printable(manifest->description) + "\n" +      //
              "author:       " + printable(manifest->author) + "\n" +           //
              "source:       " + printable(manifest->source) + "\n" +           //
              "installed_at: " + printable(manifest->installed_at) + "\n" +     //
              "status:       " + printable(status) + "\n");
    return {};
  }
};

}  // namespace

Status run_modules_command(const fs::path& socket, const fs::path& modules, const ModulesCommand& command,
                           std::FILE* input) {
  // std::visit calls the Run overload for whichever command the variant holds.
  return std::visit(Run{socket, modules, input}, command);
}

}  // namespace quarn::cli
