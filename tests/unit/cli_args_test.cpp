/*
 * Tests parse_args, which turns the words after the program name into either a Cli holding one
 * command record or a ParseExit carrying an exit status and the text for standard output and
 * standard error. Two helpers split these outcomes: parsed expects a command and exited expects an
 * exit. When the other arm comes back, each records a test failure and returns a placeholder, so a
 * wrong outcome fails the test without stopping the rest. The cases cover filled records, option
 * spellings, usage errors and their report layout, help and version output, and the program name
 * shown in usage lines.
 */
#include <gtest/gtest.h>

#include "cli/args.hpp"

namespace quarn::cli {
namespace {

using Args = std::vector<std::string>;

// Returns the Cli arm. On an exit it adds a failure naming the status and error text, then returns
// a Ping command so the caller still gets a value; a following std::get for another command type
// then throws, and gtest reports that too.
Cli parsed(const Args& args) {
  auto outcome = parse_args("quarn", args);
  if (auto* exit = std::get_if<ParseExit>(&outcome)) {
    ADD_FAILURE() << "unexpected exit " << exit->status << ": " << exit->err;
    return Cli{Ping{}};
  }
  return std::get<Cli>(outcome);
}

// Mirror of parsed: returns the exit, or a value-initialised ParseExit after recording a failure
// when parsing succeeded instead.
ParseExit exited(const Args& args) {
  auto outcome = parse_args("quarn", args);
  if (auto* exit = std::get_if<ParseExit>(&outcome)) return *exit;
  ADD_FAILURE() << "parsed where an exit was expected";
  return {};
}

// Everything before the first newline; with no newline find returns npos and substr keeps the
// whole string.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// Each command word maps to its own record type in command; flags left out stay false and optional
// values stay unset.
TEST(CliArgs, CommandsFillTheirRecords) {
  EXPECT_FALSE(std::get<Reload>(parsed({"reload"}).command).watch);
  EXPECT_TRUE(std::get<Reload>(parsed({"reload", "--watch"}).command).watch);

  // The positional path and --json are accepted in either order and fill the same fields.
  for (const Args& a : {Args{"state", "a.b", "--json"}, Args{"state", "--json", "a.b"}}) {
    auto s = std::get<State>(parsed(a).command);
    EXPECT_EQ(s.path, "a.b");
    EXPECT_TRUE(s.json);
  }
  auto bare_state = std::get<State>(parsed({"state"}).command);
  // path is optional, so EXPECT_FALSE checks that no path was given at all, not that an empty one
  // was.
  EXPECT_FALSE(bare_state.path);
  EXPECT_FALSE(bare_state.json);

  // A leading plus sign is accepted, so +30 parses as 30; the pattern positional and the
  // --fields=value form fill their fields independently of --since.
  auto ev = std::get<Events>(parsed({"events", "quarn.**", "--fields=event,data", "--since", "+30"}).command);
  EXPECT_EQ(ev.pattern, "quarn.**");
  EXPECT_EQ(ev.fields, "event,data");
  EXPECT_EQ(ev.since, 30u);
  EXPECT_FALSE(ev.json);
  EXPECT_EQ(std::get<Events>(parsed({"events", "--since", "0"}).command).since, 0u);
  // The largest unsigned 64-bit value is accepted, while one more is rejected in UsageErrors as
  // too large, so since covers the full 64-bit unsigned range.
  EXPECT_EQ(std::get<Events>(parsed({"events", "--since", "18446744073709551615"}).command).since,
            18446744073709551615ull);
  auto bare_events = std::get<Events>(parsed({"events"}).command);
  // With no options, pattern, fields and since are all unset; the since of 0 above is a value that
  // was given, not an absent one.
  EXPECT_FALSE(bare_events.pattern || bare_events.fields || bare_events.since);
  // An empty value is a value.
  EXPECT_EQ(std::get<Events>(parsed({"events", "--fields="}).command).fields, "");

  EXPECT_TRUE(std::holds_alternative<ProfileList>(parsed({"profile-list"}).command));
  EXPECT_EQ(std::get<ProfileActivate>(parsed({"profile-activate", "work"}).command).name, "work");
  EXPECT_TRUE(std::holds_alternative<Ping>(parsed({"ping"}).command));
  EXPECT_TRUE(std::holds_alternative<Health>(parsed({"health"}).command));
  EXPECT_TRUE(std::get<Doctor>(parsed({"doctor", "--json"}).command).json);
  EXPECT_FALSE(std::get<Doctor>(parsed({"doctor"}).command).json);
}

// Without -d the data defaults to the text {}, while source, kind and after stay unset.
TEST(CliArgs, EmitForms) {
  auto plain = std::get<Emit>(parsed({"emit", "my.event"}).command);
  EXPECT_EQ(plain.event, "my.event");
  EXPECT_EQ(plain.data, "{}");
  EXPECT_FALSE(plain.source);
  EXPECT_FALSE(plain.kind);

  // Five spellings of the data option give the same result: separate value, attached short value,
  // long option with a space, long option with an equals sign, and the option placed before the
  // positional event.
  for (const Args& a : {Args{"emit", "e", "-d", "x"}, Args{"emit", "e", "-dx"}, Args{"emit", "e", "--data", "x"},
                        Args{"emit", "e", "--data=x"}, Args{"emit", "-d", "x", "e"}})
    EXPECT_EQ(std::get<Emit>(parsed(a).command).data, "x");
  // Values are taken as typed, "=" inside included.
  EXPECT_EQ(std::get<Emit>(parsed({"emit", "e", "--data={\"a\":\"=\"}"}).command).data, "{\"a\":\"=\"}");
  // A lone dash is taken as the value itself, not as an option and not as a stream name.
  EXPECT_EQ(std::get<Emit>(parsed({"emit", "e", "-d", "-"}).command).data, "-");
  EXPECT_EQ(std::get<Emit>(parsed({"emit", "e", "--data="}).command).data, "");
  // An empty value is a set value either way it is written: here both source and kind end up
  // present and empty.
  EXPECT_EQ(std::get<Emit>(parsed({"emit", "e", "--source", "", "--kind="}).command).kind, "");

  auto sourced = std::get<Emit>(parsed({"emit", "x", "--source", "terminal"}).command);
  EXPECT_EQ(sourced.source, "terminal");
  EXPECT_FALSE(sourced.kind);
  // After -- every word is positional, so an event name starting with a dash is accepted.
  EXPECT_EQ(std::get<Emit>(parsed({"emit", "--", "-odd.name"}).command).event, "-odd.name");
  EXPECT_FALSE(plain.after);
  // after is parsed as a number; 12x and -3 are rejected in UsageErrors with a message that names
  // a process id.
  EXPECT_EQ(std::get<Emit>(parsed({"emit", "e", "--after", "4711"}).command).after, 4711);
  EXPECT_EQ(std::get<Emit>(parsed({"emit", "e", "--after=0"}).command).after, 0);
}

// One input and the first line of the error report it must produce.
struct UsageCase {
  Args args;
  std::string message;  // first line of standard error
};

// Every usage error exits with status 2, writes nothing to standard output, and puts the one-line
// message first, then a Usage section and the --help hint. Subcommand names match exactly, case
// included, and top-level flags are not accepted after a subcommand.
TEST(CliArgs, UsageErrors) {
  // For --since, -5 as a separate word is read as an option, so the value counts as missing,
  // whereas --since=-5 hands -5 to the number parser, which rejects the sign. A single leading
  // plus is accepted, but a lone plus, hex, a decimal point, a leading space and the empty string
  // are not.
  const std::vector<UsageCase> cases = {
      {{"bogus"}, "error: unrecognized subcommand 'bogus'"},
      {{"hooks", "install"}, "error: unrecognized subcommand 'install'"},
      {{"Ping"}, "error: unrecognized subcommand 'Ping'"},
      {{"stat"}, "error: unrecognized subcommand 'stat'"},
      {{"state", "--nope"}, "error: unexpected argument '--nope' found"},
      {{"state", "-x"}, "error: unexpected argument '-x' found"},
      {{"state", "a", "b"}, "error: unexpected argument 'b' found"},
      {{"ping", "extra"}, "error: unexpected argument 'extra' found"},
      {{"--json"}, "error: unexpected argument '--json' found"},
      {{"reload", "--version"}, "error: unexpected argument '--version' found"},
      {{"reload", "-V"}, "error: unexpected argument '-V' found"},
      {{"emit"}, "error: the following required arguments were not provided:"},
      {{"profile-activate"}, "error: the following required arguments were not provided:"},
      {{"events", "--fields"}, "error: a value is required for '--fields <FIELDS>' but none was supplied"},
      {{"events", "--since"}, "error: a value is required for '--since <SINCE>' but none was supplied"},
      {{"events", "--since", "-5"}, "error: a value is required for '--since <SINCE>' but none was supplied"},
      {{"emit", "e", "-d"}, "error: a value is required for '--data <DATA>' but none was supplied"},
      {{"emit", "e", "--data"}, "error: a value is required for '--data <DATA>' but none was supplied"},
      {{"emit", "e", "--source"}, "error: a value is required for '--source <SOURCE>' but none was supplied"},
      {{"emit", "e", "--kind"}, "error: a value is required for '--kind <KIND>' but none was supplied"},
      {{"emit", "e", "--after", "12x"}, "error: invalid value '12x' for '--after <PID>': not a process id"},
      {{"emit", "e", "--after=-3"}, "error: invalid value '-3' for '--after <PID>': not a process id"},
      {{"events", "--since", "18446744073709551616"},
       "error: invalid value '18446744073709551616' for '--since <SINCE>': number too large to fit in target type"},
      {{"events", "--since", "1.5"}, "error: invalid value '1.5' for '--since <SINCE>': invalid digit found in string"},
      {{"events", "--since", "abc"}, "error: invalid value 'abc' for '--since <SINCE>': invalid digit found in string"},
      {{"events", "--since=-5"}, "error: invalid value '-5' for '--since <SINCE>': invalid digit found in string"},
      {{"events", "--since", "0x10"}, "error: invalid value '0x10' for '--since <SINCE>': invalid digit found in string"},
      {{"events", "--since", " 5"}, "error: invalid value ' 5' for '--since <SINCE>': invalid digit found in string"},
      {{"events", "--since", "+"}, "error: invalid value '+' for '--since <SINCE>': invalid digit found in string"},
      {{"events", "--since="},
       "error: invalid value '' for '--since <SINCE>': cannot parse integer from empty string"},
      {{"events", "--json", "--json"}, "error: the argument '--json' cannot be used multiple times"},
      {{"events", "--since", "1", "--since", "2"}, "error: the argument '--since <SINCE>' cannot be used multiple times"},
      {{"emit", "e", "-d", "1", "--data", "2"}, "error: the argument '--data <DATA>' cannot be used multiple times"},
      {{"state", "--json=true"}, "error: unexpected value 'true' for '--json' found; no more were expected"},
      {{"reload", "--watch=1"}, "error: unexpected value '1' for '--watch' found; no more were expected"},
      {{"state", std::string("\xff")}, "error: invalid UTF-8 was detected in one or more arguments"},
      {{"help", "nosuch"}, "error: unrecognized subcommand 'nosuch'"},
  };
  for (const auto& c : cases) {
    auto exit = exited(c.args);
    std::string joined;
    // The words are joined with spaces only to label a failing case in the test output.
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(exit.status, 2) << joined;
    EXPECT_EQ(first_line(exit.err), c.message) << joined;
    EXPECT_TRUE(exit.out.empty()) << joined;
    // Both searches run on the whole error text, so the usage and hint may follow any number of
    // detail lines.
    EXPECT_NE(exit.err.find("\nUsage: quarn"), std::string::npos) << joined;
    EXPECT_NE(exit.err.find("For more information, try '--help'.\n"), std::string::npos) << joined;
  }
}

// The full report: message, any detail lines, a blank line, the usage of the subcommand named,
// another blank line and the hint.
TEST(CliArgs, ReportLayout) {
  auto exit = exited({"emit"});
  EXPECT_EQ(exit.err,
            "error: the following required arguments were not provided:\n  <EVENT>\n\n"
            "Usage: quarn emit [OPTIONS] <EVENT>\n\nFor more information, try '--help'.\n");
  // --jsn is close enough to --json to add a tip line between the message and the usage.
  auto tip = exited({"state", "--jsn"});
  EXPECT_EQ(tip.err,
            "error: unexpected argument '--jsn' found\n\n  tip: a similar argument exists: '--json'\n\n"
            "Usage: quarn state [OPTIONS] [PATH]\n\nFor more information, try '--help'.\n");
  // A near-miss subcommand gets the same kind of tip, naming state for stat.
  EXPECT_NE(exited({"stat"}).err.find("\n  tip: a similar subcommand exists: 'state'\n"), std::string::npos);
}

TEST(CliArgs, HelpAndVersion) {
  // With no words the top-level help goes to standard error with status 2; asked for by --help, -h
  // or help it goes to standard output with status 0.
  auto none = exited({});
  EXPECT_EQ(none.status, 2);
  EXPECT_TRUE(none.out.empty());
  auto help = exited({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.err.empty());
  // The two must match byte for byte, so both paths print one and the same help text.
  EXPECT_EQ(help.out, none.err);
  EXPECT_EQ(exited({"-h"}).out, help.out);
  EXPECT_EQ(exited({"help"}).out, help.out);

  const std::string& top = help.out;
  // rfind with start position 0 can only match at the very beginning, so this checks that the text
  // opens with the title and the usage line.
  EXPECT_EQ(top.rfind("Quarn CLI - the reactive desktop automation fabric\n\nUsage: quarn <COMMAND>\n", 0), 0u);
  // Command names are padded to one column and flags to another; each row must appear verbatim
  // somewhere in the help.
  for (const char* line :
       {"  reload            Hot-reload all Lua modules\n", "  state             Dump current runtime state\n",
        "  events            Stream live normalized events\n", "  profile-list      List available profiles\n",
        "  profile-activate  Activate a profile\n", "  emit              Manually emit an event\n",
        "  ping              Health check daemon connectivity\n", "  health            Fetch daemon health details\n",
        "  doctor            Diagnose daemon and module health\n",
        "  help              Print this message or the help of the given subcommand(s)\n",
        "  -h, --help     Print help\n", "  -V, --version  Print version\n"})
    EXPECT_NE(top.find(line), std::string::npos) << line;

  auto version = exited({"--version"});
  EXPECT_EQ(version.status, 0);
  // The version goes to standard output with a trailing newline and status 0.
  EXPECT_EQ(version.out, "quarn-cli 0.7.0\n");
  EXPECT_EQ(exited({"-V"}).out, "quarn-cli 0.7.0\n");

  // Help of a command, by flag or by the help command; it wins over a missing argument.
  auto emit_help = exited({"emit", "--help"});
  EXPECT_EQ(emit_help.status, 0);
  // help emit, emit --help and emit -h must all print the same subcommand help.
  EXPECT_EQ(exited({"help", "emit"}).out, emit_help.out);
  EXPECT_EQ(exited({"emit", "-h"}).out, emit_help.out);
  // help help prints the help command's own usage, which takes any number of command words.
  auto help_help = exited({"help", "help"});
  EXPECT_EQ(help_help.status, 0);
  EXPECT_NE(help_help.out.find("Usage: quarn help [COMMAND]...\n"), std::string::npos);
  for (const char* line : {"Manually emit an event\n\nUsage: quarn emit [OPTIONS] <EVENT>\n", "  <EVENT>\n",
                           "  -d, --data <DATA>      [default: {}]\n",
                           "      --source <SOURCE>  Source to tag the event with (terminal/git/remote); routes "
                           "through the normalizer instead of being tagged System. Requires --kind\n",
                           "      --kind <KIND>      Adapter-specific raw kind (e.g. \"command.started\"); only used "
                           "with --source\n",
                           "  -h, --help             Print help\n"})
    EXPECT_NE(emit_help.out.find(line), std::string::npos) << line;
  // Subcommand help lists no --version, matching UsageErrors, where reload --version and reload -V
  // are rejected.
  EXPECT_EQ(emit_help.out.find("--version"), std::string::npos);

  // Each subcommand's help shows its positional with its description and its options padded to one
  // column.
  auto events_help = exited({"events", "--help"}).out;
  for (const char* line : {"  [PATTERN]  Optional glob pattern to filter events (e.g. quarn.device.*, quarn.**)\n",
                           "      --json             Output raw JSON\n",
                           "      --fields <FIELDS>  Comma-separated fields to display\n",
                           "      --since <SINCE>    Replay events from the last N seconds\n"})
    EXPECT_NE(events_help.find(line), std::string::npos) << line;
  EXPECT_NE(exited({"state", "--help"}).out.find("  [PATH]  Optional dotted path into RuntimeState\n"),
            std::string::npos);
  EXPECT_NE(exited({"reload", "--help"}).out.find("      --watch  Watch config directory and reload on changes\n"),
            std::string::npos);
  EXPECT_NE(exited({"profile-activate", "--help"}).out.find("Usage: quarn profile-activate <NAME>\n"),
            std::string::npos);
  EXPECT_NE(exited({"ping", "--help"}).out.find("Usage: quarn ping\n"), std::string::npos);
}

TEST(CliArgs, UsageNamesTheProgramByItsFileName) {
  // The first argument to parse_args is the name printed in usage lines; here a short name takes
  // the place of quarn.
  auto outcome = parse_args("qn", {"emit"});
  EXPECT_NE(std::get<ParseExit>(outcome).err.find("Usage: qn emit [OPTIONS] <EVENT>"), std::string::npos);
}

}  // namespace
}  // namespace quarn::cli
