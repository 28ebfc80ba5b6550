// The command line of `quarn`: the command record, the definition handed to
// CLI11, and parsing with the client's own usage-error reports.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace CLI {
class App;
}

namespace quarn::cli {

inline constexpr const char* kProgramName = "quarn-cli";
inline constexpr const char* kVersion = "0.7.0";
inline constexpr const char* kAbout = "Quarn CLI - the reactive desktop automation fabric";

// One variant per command word, in the order of the help.
struct Reload {
  bool watch = false;
};
struct State {
  std::optional<std::string> path;
  bool json = false;
};
struct Events {
  std::optional<std::string> pattern;
  bool json = false;
  std::optional<std::string> fields;
  std::optional<uint64_t> since;  // seconds
};
// "modules" and its commands.
struct Modules {
  struct Install {
    std::string source;
  };
  struct Remove {
    std::string name;
    bool yes = false;
  };
  struct List {};
  struct Info {
    std::string name;
  };
  using Command = std::variant<Install, Remove, List, Info>;
  Command command;
};
using ModulesCommand = Modules::Command;
// "hooks" and its commands.
struct Hooks {
  struct InstallShell {
    std::optional<std::string> shell;
  };
  struct InstallGit {};
  using Command = std::variant<InstallShell, InstallGit>;
  Command command;
};
using HooksCommand = Hooks::Command;
struct ProfileList {};
struct ProfileActivate {
  std::string name;
};
struct Emit {
  std::string event;
  std::string data = "{}";
  std::optional<std::string> source;
  std::optional<std::string> kind;
  // A process to wait for before sending: the previous report of the same
  // shell, so that one shell's reports reach the daemon in their order.
  std::optional<long> after;
};
struct Ping {};
struct Health {};
struct Doctor {
  bool json = false;
};

using CliCommand = std::variant<Reload, State, Events, Modules, Hooks, ProfileList, ProfileActivate, Emit, Ping, Health, Doctor>;

struct Cli {
  CliCommand command;
};

// The end of the process decided by the parser itself: help, version or a
// usage error, with the texts for each stream.
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

using ParseOutcome = std::variant<Cli, ParseExit>;

// The full definition: top-level app, commands, their options and help texts.
// `program` names the program in usage lines.
std::unique_ptr<CLI::App> cli_definition(const std::string& program);

// Parses the arguments after the program name; never prints or exits.
ParseOutcome parse_args(const std::string& program, const std::vector<std::string>& args);

// parse_args on the process's arguments; help, version and usage errors are
// printed and end the process here.
Cli parse_cli(int argc, char** argv);

}  // namespace quarn::cli
