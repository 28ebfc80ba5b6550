// The nested commands under "modules" and "hooks".
#include <gtest/gtest.h>

#include "cli/args.hpp"

namespace quarn::cli {
namespace {

using Args = std::vector<std::string>;

// Parses args as the program "quarn" and expects a command. On an exit it records a non-fatal
// failure and returns a placeholder Ping, so a std::get for some other command then throws
// std::bad_variant_access, which gtest reports as a failure of that test.
Cli nested_parsed(const Args& args) {
  auto outcome = parse_args("quarn", args);
  if (auto* exit = std::get_if<ParseExit>(&outcome)) {
    ADD_FAILURE() << "unexpected exit " << exit->status << ": " << exit->err;
    return Cli{Ping{}};
  }
  return std::get<Cli>(outcome);
}

// Counterpart of nested_parsed for inputs that must end in help, a version or a usage error. If a
// command is parsed instead, the test fails and a default ParseExit is returned, and its fields
// then fail the caller's checks.
ParseExit nested_exited(const Args& args) {
  auto outcome = parse_args("quarn", args);
  if (auto* exit = std::get_if<ParseExit>(&outcome)) return *exit;
  ADD_FAILURE() << "parsed where an exit was expected";
  return {};
}

// Both std::get calls act as the check that the command is Modules and that its subcommand is T; a
// mismatch throws.
template <class T>
T modules_cmd(const Args& a) {
  return std::get<T>(std::get<Modules>(nested_parsed(a).command).command);
}

TEST(CliNested, RecordsOfModulesAndHooks) {
  EXPECT_EQ(modules_cmd<Modules::Install>({"modules", "install", "./m"}).source, "./m");
  auto remove = modules_cmd<Modules::Remove>({"modules", "remove", "foo"});
  EXPECT_EQ(remove.name, "foo");
  EXPECT_FALSE(remove.yes);
  EXPECT_TRUE(modules_cmd<Modules::Remove>({"modules", "remove", "--yes", "foo"}).yes);
  // After "--" a word starting with a dash is taken as the positional name, not as an option.
  EXPECT_EQ(modules_cmd<Modules::Remove>({"modules", "remove", "--", "-odd"}).name, "-odd");
  // No field is checked: only that "list" parses to Modules::List.
  modules_cmd<Modules::List>({"modules", "list"});
  EXPECT_EQ(modules_cmd<Modules::Info>({"modules", "info", "x"}).name, "x");

  auto shell = std::get<Hooks::InstallShell>(std::get<Hooks>(nested_parsed({"hooks", "install-shell"}).command).command);
  EXPECT_FALSE(shell.shell);
  shell = std::get<Hooks::InstallShell>(
      std::get<Hooks>(nested_parsed({"hooks", "install-shell", "Bash"}).command).command);
  EXPECT_EQ(shell.shell, "Bash");
  std::get<Hooks::InstallGit>(std::get<Hooks>(nested_parsed({"hooks", "install-git"}).command).command);
}

TEST(CliNested, UsageErrorsAndHelp) {
  struct Case {
    Args args;
    int status;
    std::string first_err_line;
  };
  // Each case gives the args, the expected exit status and only the first line of err. A bare
  // group name exits with status 2, and its first line is the group's description rather than an
  // error.
  const std::vector<Case> cases = {
      {{"modules"}, 2, "Manage installed Lua modules"},
      {{"hooks"}, 2, "Install shell/git hook integrations that feed events into quarnd"},
      {{"hooks", "install"}, 2, "error: unrecognized subcommand 'install'"},
      {{"modules", "install"}, 2, "error: the following required arguments were not provided:"},
      {{"modules", "remove", "a", "b"}, 2, "error: unexpected argument 'b' found"},
      {{"modules", "list", "--yes"}, 2, "error: unexpected argument '--yes' found"},
      {{"hooks", "install-git", "x"}, 2, "error: unexpected argument 'x' found"},
  };
  for (const auto& c : cases) {
    auto e = nested_exited(c.args);
    // args.back() names the failing case, since no two cases share a last word with a different
    // meaning.
    EXPECT_EQ(e.status, c.status) << c.args.back();
    EXPECT_EQ(e.err.substr(0, e.err.find('\n')), c.first_err_line) << e.err;
  }
  // Checks the full block after the first line of the missing-argument error: the argument name,
  // then the usage line.
  EXPECT_NE(nested_exited({"modules", "install"}).err.find("\n  <SOURCE>\n\nUsage: quarn modules install <SOURCE>\n"),
            std::string::npos);

  auto help = nested_exited({"help", "modules", "remove"});
  EXPECT_EQ(help.status, 0);
  // "help modules remove" must print exactly what "--help" prints, on out, and with status 0.
  EXPECT_EQ(help.out, nested_exited({"modules", "remove", "--help"}).out);
  EXPECT_EQ(help.out,
            "Remove an installed module\n\nUsage: quarn modules remove [OPTIONS] <NAME>\n\nArguments:\n  <NAME>\n\n"
            "Options:\n      --yes   Skip confirmation prompt\n  -h, --help  Print help\n");
  auto hooks_help = nested_exited({"hooks", "help"});
  EXPECT_EQ(hooks_help.status, 0);
  for (const char* line : {"Usage: quarn hooks <COMMAND>\n",
                           "  install-shell  Install shell integration hooks (precmd/preexec/chpwd + SSH session "
                           "detection) for the current or a named shell\n",
                           "  help           Print this message or the help of the given subcommand(s)\n"})
    EXPECT_NE(hooks_help.out.find(line), std::string::npos) << hooks_help.out;
  // --version on a subcommand group is a usage error with status 2, not a version print.
  EXPECT_EQ(nested_exited({"modules", "--version"}).status, 2);
}

}  // namespace
}  // namespace quarn::cli
