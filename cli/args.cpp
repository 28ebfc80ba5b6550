/*
 * Parses the program's command line into a Cli record, or into a ParseExit that carries an exit
 * status plus text for stdout and stderr. parse_cli strips the directory from argv[0] and calls
 * parse_args. parse_args builds a fresh CLI11 definition with cli_definition, then runs
 * check_args, whose ArgsWalk checks every word itself and reports problems in its own messages. On
 * success the walk returns a canonical command line, which CLI11 then parses. fill_record maps the
 * parsed subcommand names onto the Cli alternatives. HelpFormatter lays out every help text, and
 * usage_error builds every usage message.
 */
#include "cli/args.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "shared/glob.hpp"

namespace quarn::cli {

namespace {

// Shared by the three "help" subcommands defined in cli_definition: the root's, the one under
// modules and the one under hooks.
const char* const kHelpAbout = "Print this message or the help of the given subcommand(s)";

// ---------------------------------------------------------------------------
// Definition helpers

CLI::Option* add_flag(CLI::App* app, const std::string& name, const std::string& help) {
  auto* opt = app->add_flag(name);
  opt->description(help);
  return opt;
}

CLI::Option* add_value(CLI::App* app, const std::string& name, const std::string& value_name,
                       const std::string& help) {
  // No variable is bound: values are read back later through results() in Filler. The false leaves
  // the option without a captured default.
  auto* opt = app->add_option(name, CLI::callback_t{}, help, false);
  opt->type_name(value_name);
  return opt;
}

CLI::Option* add_positional(CLI::App* app, const std::string& name, const std::string& help, bool required) {
  auto* opt = app->add_option(name, CLI::callback_t{}, help, false);
  // Positionals carry no type text; they are shown only by name, in angle or square brackets.
  opt->type_name("");
  if (required) opt->required();
  return opt;
}

// A flag is an option that accepts zero values; every other named option takes exactly one value
// in this walk.
bool is_flag(const CLI::Option* opt) { return opt->get_items_expected_max() == 0; }

bool is_help_flag(const CLI::Option* opt) { return opt->check_lname("help"); }
bool is_version_flag(const CLI::Option* opt) { return opt->check_lname("version"); }

std::vector<const CLI::Option*> positionals(const CLI::App* app) {
  // Keeps only options with no short or long name, in definition order; pos_index_ counts through
  // this same order.
  return app->get_options([](const CLI::Option* o) { return o->get_positional() && !o->nonpositional(); });
}

std::vector<const CLI::Option*> named_options(const CLI::App* app) {
  auto all = app->get_options([](const CLI::Option* o) { return o->nonpositional(); });
  // Our own options first, then -h/--help, then -V/--version.
  std::stable_partition(all.begin(), all.end(),
                        [](const CLI::Option* o) { return !is_help_flag(o) && !is_version_flag(o); });
  // Both partitions are stable, so the defined order survives. For example, [--version, --help,
  // --json] becomes [--json, --version, --help] after the first partition and [--json, --help,
  // --version] after the second.
  std::stable_partition(all.begin(), all.end(), [](const CLI::Option* o) { return !is_version_flag(o); });
  return all;
}

std::vector<const CLI::App*> commands(const CLI::App* app) {
  // Every subcommand counts, including a level's "help" entry, so any level that defines commands
  // yields a non-empty list.
  return app->get_subcommands([](const CLI::App*) { return true; });
}

const CLI::App* find_command(const CLI::App* app, const std::string& word) {
  for (const auto* sub : commands(app))
    if (sub->get_name() == word) return sub;
  return nullptr;
}

// Climbs the parent chain collecting names from leaf to root, then joins them in reverse. For
// example, install under modules under a root named quarn gives "quarn modules install".
std::string command_path(const CLI::App* app) {
  std::vector<std::string> words;
  for (const CLI::App* a = app; a != nullptr; a = a->get_parent()) words.push_back(a->get_name());
  std::string out;
  for (auto it = words.rbegin(); it != words.rend(); ++it) {
    if (!out.empty()) out += ' ';
    out += *it;
  }
  return out;
}

std::string long_name(const CLI::Option* opt) {
  const auto& l = opt->get_lnames();
  // Prefers the first long name and falls back to the first short name; it is only called for
  // named options, which have at least one of the two.
  if (!l.empty()) return "--" + l.front();
  return "-" + opt->get_snames().front();
}

// "--since <SINCE>", "--json", "<EVENT>".
std::string option_display(const CLI::Option* opt) {
  if (!opt->nonpositional()) return "<" + opt->get_name(true) + ">";
  std::string s = long_name(opt);
  if (!is_flag(opt)) s += " <" + opt->get_type_name() + ">";
  return s;
}

std::string positional_display(const CLI::Option* opt) {
  std::string n = opt->get_name(true);
  // A required positional is shown as <NAME>; an optional one as [NAME].
  return opt->get_required() ? "<" + n + ">" : "[" + n + "]";
}

size_t char_count(const std::string& s) {
  size_t n = 0;
  // Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so "é", which is two
  // bytes, counts as one. This keeps the help columns aligned for non-ASCII text.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string usage_line(const CLI::App* app) {
  std::string u = command_path(app);
  // A level with commands shows only <COMMAND>. A help subcommand shows [COMMAND].... Any other
  // level gets [OPTIONS] only if it has an option besides help and version, followed by its
  // positionals, as in "quarn emit [OPTIONS] <EVENT>".
  if (!commands(app).empty()) return u + " <COMMAND>";
  if (app->get_name() == "help" && app->get_parent() != nullptr) return u + " [COMMAND]...";
  bool has_options = false;
  for (const auto* o : named_options(app))
    if (!is_help_flag(o) && !is_version_flag(o)) has_options = true;
  if (has_options) u += " [OPTIONS]";
  for (const auto* p : positionals(app)) u += " " + positional_display(p);
  return u;
}

// Two aligned columns with two blanks of indentation.
void write_rows(std::string& out, const std::string& heading,
                const std::vector<std::pair<std::string, std::string>>& rows) {
  // An empty section prints nothing, not even its heading.
  if (rows.empty()) return;
  size_t width = 0;
  for (const auto& r : rows) width = std::max(width, char_count(r.first));
  out += "\n" + heading + ":\n";
  for (const auto& [left, right] : rows) {
    std::string line = "  " + left;
    if (!right.empty()) {
      // Pads every left cell to the widest one plus two blanks. With a widest cell of 10
      // characters, a 6-character cell gets 6 blanks. A row with no right text gets no trailing
      // blanks.
      line += std::string(width - char_count(left) + 2, ' ');
      line += right;
    }
    out += line + "\n";
  }
}

// Help in the layout of the usual Rust-style parsers: about, usage,
// commands, arguments, options.
class HelpFormatter : public CLI::FormatterBase {
 public:
  // Ignores the name and mode arguments; the sections always come in the order description, usage,
  // commands, arguments, options.
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    std::string out;
    if (!app->get_description().empty()) out += app->get_description() + "\n\n";
    out += "Usage: " + usage_line(app) + "\n";

    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto* sub : commands(app)) rows.emplace_back(sub->get_name(), sub->get_description());
    write_rows(out, "Commands", rows);

    rows.clear();
    // Every help subcommand has a parent, so this row appears in each help subcommand's own help,
    // standing in for the words that take_command reads after "help".
    if (app->get_name() == "help" && app->get_parent() != nullptr)
      rows.emplace_back("[COMMAND]...", "Print help for the subcommand(s)");
    for (const auto* p : positionals(app)) rows.emplace_back(positional_display(p), p->get_description());
    write_rows(out, "Arguments", rows);

    rows.clear();
    for (const auto* o : named_options(app)) {
      // Four blanks stand in for "-x, " so long names line up. Each named option defined in
      // cli_definition has a long name, which front() relies on.
      std::string left = o->get_snames().empty() ? "    " : "-" + o->get_snames().front() + ", ";
      left += "--" + o->get_lnames().front();
      if (!is_flag(o)) left += " <" + o->get_type_name() + ">";
      std::string help = o->get_description();
      // A default appears after the description, as in "[default: {}]" for emit's --data.
      if (!o->get_default_str().empty()) {
        if (!help.empty()) help += ' ';
        help += "[default: " + o->get_default_str() + "]";
      }
      rows.emplace_back(left, help);
    }
    write_rows(out, "Options", rows);
    return out;
  }
};

// ---------------------------------------------------------------------------
// Usage errors

// Jaro similarity, used to suggest a known name for a mistyped one.
double jaro(const std::string& a, const std::string& b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // The match window is floor(max length / 2) − 1, clamped at zero. For "json" against "jsno" it
  // is 1.
  size_t range = std::max(a.size(), b.size()) / 2;
  range = range > 0 ? range - 1 : 0;
  std::vector<bool> am(a.size()), bm(b.size());
  size_t matches = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    size_t lo = i > range ? i - range : 0, hi = std::min(b.size(), i + range + 1);
    for (size_t j = lo; j < hi; ++j) {
      // Each character of b is matched at most once; the first free equal character inside the
      // window wins.
      if (bm[j] || a[i] != b[j]) continue;
      am[i] = bm[j] = true;
      ++matches;
      break;
    }
  }
  if (matches == 0) return 0.0;
  size_t k = 0, transpositions = 0;
  // Walks the matched characters of both strings in order; each position where they differ is half
  // a transposition in the formula below.
  for (size_t i = 0; i < a.size(); ++i) {
    if (!am[i]) continue;
    while (!bm[k]) ++k;
    if (a[i] != b[k]) ++transpositions;
    ++k;
  }
  double m = static_cast<double>(matches);
  // For "json" against "jsno": all 4 characters match and 2 positions differ, giving 1
  // transposition. The result is (4/4 + 4/4 + 3/4) / 3 ≈ 0.917.
  return (m / a.size() + m / b.size() + (m - transpositions / 2.0) / m) / 3.0;
}

std::optional<std::string> similar(const std::string& word, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  // A candidate must score strictly above 0.7. On a tie the earlier candidate stays, and with no
  // candidate above the threshold no suggestion is made.
  double best_score = 0.7;
  for (const auto& c : candidates) {
    double s = jaro(word, c);
    if (s > best_score) {
      best_score = s;
      best = c;
    }
  }
  return best;
}

// Usage errors always exit with status 2 and write only to stderr. The usage line is that of the
// level where the error was found.
ParseExit usage_error(const CLI::App* app, const std::string& message, const std::string& tip = {}) {
  std::string err = "error: " + message + "\n";
  if (!tip.empty()) err += "\n  tip: " + tip + "\n";
  err += "\nUsage: " + usage_line(app) + "\n\nFor more information, try '--help'.\n";
  return ParseExit{2, "", err};
}

ParseExit help_exit(const CLI::App* app, bool as_error) {
  std::string text = app->help();
  // Help shown as an error goes to stderr with status 2; requested help goes to stdout with status
  // 0.
  if (as_error) return ParseExit{2, "", text};
  return ParseExit{0, text, ""};
}

// Unsigned 64-bit decimal with an optional leading "+", checked the way a
// strict integer parser reports it.
std::optional<std::string> check_u64(const std::string& text, uint64_t& out) {
  // Returns the reason for failure, or nullopt on success; out is written only on success. A
  // leading "-" falls through to the invalid-digit case.
  std::string_view digits = text;
  if (digits.empty()) return "cannot parse integer from empty string";
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return "invalid digit found in string";
  }
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    uint64_t d = static_cast<uint64_t>(c - '0');
    // value * 10 + d fits exactly when value ≤ (UINT64_MAX − d) / 10. So 18446744073709551615 is
    // accepted, while 18446744073709551616 fails at its last digit.
    if (value > (UINT64_MAX - d) / 10) return "number too large to fit in target type";
    value = value * 10 + d;
  }
  out = value;
  return std::nullopt;
}

// A lone "-" counts as a value, not an option; a negative number such as "-5" looks like an
// option.
bool looks_like_option(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

// The walk of check_args over the arguments: where in the command tree it
// stands and what it has taken so far.
class ArgsWalk {
 public:
  // The walk starts at the root; take_command moves cur_ down one level per command word.
  explicit ArgsWalk(const CLI::App* root) : cur_(root) {}

  // Takes args[i] (and the value after it that an option takes, moving i on
  // to it); a ParseExit ends the walk.
  std::optional<ParseExit> step(const std::vector<std::string>& args, size_t& i) {
    const std::string& tok = args[i];
    // Only the first "--" is consumed; after it no word is read as an option, and a later "--" is
    // an ordinary word.
    if (!escaped_ && tok == "--") {
      escaped_ = true;
      return std::nullopt;
    }
    std::optional<std::string> attached;
    auto opt = option_of(tok, attached);
    if (auto* exit = std::get_if<ParseExit>(&opt)) return std::move(*exit);
    // The variant holds nullptr when the word names no option, which falls through to the
    // positional handling below.
    if (const CLI::Option* o = std::get<const CLI::Option*>(opt)) return take_option(o, std::move(attached), args, i);
    // A positional word: a command word where commands are expected.
    if (!commands(cur_).empty()) return take_command(args, i);
    // A word beyond the number of positionals this level defines is rejected.
    if (pos_index_ >= positionals(cur_).size()) return usage_error(cur_, "unexpected argument '" + tok + "' found");
    positional_values_.push_back(tok);
    ++pos_index_;
    return std::nullopt;
  }

  // The end of the arguments: the canonical command line, or what is missing.
  std::variant<std::vector<std::string>, ParseExit> finish() const {
    // A level that holds commands but got none shows its help as an error.
    if (!commands(cur_).empty()) return help_exit(cur_, true);

    // Lists each required positional not yet given, from pos_index_ on, one per indented line.
    auto pos = positionals(cur_);
    std::string missing;
    for (size_t k = pos_index_; k < pos.size(); ++k)
      if (pos[k]->get_required()) missing += "\n  " + positional_display(pos[k]);
    if (!missing.empty()) return usage_error(cur_, "the following required arguments were not provided:" + missing);

    // For example, "emit --kind x ev --source=y" becomes emit, --kind=x, --source=y, --, ev. The
    // root's own name is never in words_.
    std::vector<std::string> canonical = words_;
    canonical.insert(canonical.end(), option_tokens_.begin(), option_tokens_.end());
    if (!positional_values_.empty()) {
      // The "--" keeps CLI11 from reading an escaped value such as "-x" as an option.
      canonical.push_back("--");
      canonical.insert(canonical.end(), positional_values_.begin(), positional_values_.end());
    }
    return canonical;
  }

 private:
  // Only the current level's options are searched; after a command word, options of the levels
  // above it are no longer recognised.
  const CLI::Option* find_long(const std::string& name) const {
    for (const auto* o : named_options(cur_))
      if (o->check_lname(name)) return o;
    return nullptr;
  }
  const CLI::Option* find_short(const std::string& name) const {
    for (const auto* o : named_options(cur_))
      if (o->check_sname(name)) return o;
    return nullptr;
  }

  // The option a word names ("--name", "--name=value", "-x", "-xvalue",
  // "-x=value"), with the value attached to it; nullptr for a word that is
  // no option, an error for an option this level does not know.
  std::variant<const CLI::Option*, ParseExit> option_of(const std::string& tok,
                                                       std::optional<std::string>& attached) const {
    if (escaped_) return nullptr;
    // Needs more than two characters, so a bare "--" never gets here. The name is split at its
    // first "="; "--data=" gives an empty attached value.
    if (tok.size() > 2 && tok.compare(0, 2, "--") == 0) {
      std::string name = tok.substr(2);
      if (auto eq = name.find('='); eq != std::string::npos) {
        attached = name.substr(eq + 1);
        name.resize(eq);
      }
      if (const CLI::Option* opt = find_long(name)) return opt;
      std::vector<std::string> longs;
      // Suggestions come from the first long name of each option at this level.
      for (const auto* o : named_options(cur_)) longs.push_back(o->get_lnames().front());
      auto near = similar(name, longs);
      return usage_error(cur_, "unexpected argument '--" + name + "' found",
                         near ? "a similar argument exists: '--" + *near + "'" : "");
    }
    if (!looks_like_option(tok)) return nullptr;
    // Only the character after "-" names the option; the rest is its attached value, with one
    // leading "=" dropped. So "-dfoo" and "-d=foo" both give -d the value foo, and "-xy" gives -x
    // the value y.
    std::string name(1, tok[1]);
    const CLI::Option* opt = find_short(name);
    if (opt == nullptr) return usage_error(cur_, "unexpected argument '-" + name + "' found");
    if (tok.size() > 2) attached = tok.substr(tok[2] == '=' ? 3 : 2);
    return opt;
  }

  // An option: help and version end the walk; a flag is taken alone, any
  // other option with its value, attached or the next argument.
  std::optional<ParseExit> take_option(const CLI::Option* opt, std::optional<std::string> attached,
                                       const std::vector<std::string>& args, size_t& i) {
    // Help shows the help of the level the walk has reached. Version prints the program name and
    // version on stdout.
    if (is_help_flag(opt)) return help_exit(cur_, false);
    if (is_version_flag(opt)) return ParseExit{0, std::string(kProgramName) + " " + kVersion + "\n", ""};
    std::string display = option_display(opt);
    // Each option may appear once per level; seen_ is cleared when the walk enters a command.
    if (seen_.count(opt)) return usage_error(cur_, "the argument '" + display + "' cannot be used multiple times");
    seen_.insert(opt);
    if (is_flag(opt)) {
      if (attached)
        return usage_error(cur_, "unexpected value '" + *attached + "' for '" + display +
                                     "' found; no more were expected");
      option_tokens_.push_back(long_name(opt));
      return std::nullopt;
    }
    if (!attached) {
      // The next word is taken as the value only if it does not look like an option, so a value
      // starting with "-" must be attached, as in "--data=-x".
      if (i + 1 < args.size() && !looks_like_option(args[i + 1]))
        attached = args[++i];
      else
        return usage_error(cur_, "a value is required for '" + display + "' but none was supplied");
    }
    // --since is checked here so a bad number gets a precise message; the conversion in
    // fill_record then only sees values that passed this check.
    if (opt->check_lname("since")) {
      uint64_t ignored = 0;
      if (auto why = check_u64(*attached, ignored))
        return usage_error(cur_, "invalid value '" + *attached + "' for '" + display + "': " + *why);
    }
    // "--name=" would lose an empty value in CLI11; give it as its own word.
    if (attached->empty()) {
      option_tokens_.push_back(long_name(opt));
      option_tokens_.push_back("");
    } else {
      // Joining with "=" keeps CLI11 from reading a value that starts with "-" as an option.
      option_tokens_.push_back(long_name(opt) + "=" + *attached);
    }
    return std::nullopt;
  }

  // A command word: "help" shows the help of the commands that follow it;
  // any other word must name a command of this level, which the walk enters.
  std::optional<ParseExit> take_command(const std::vector<std::string>& args, size_t i) {
    const std::string& tok = args[i];
    // "help" is special only at a level that defines a help command. The words after it, up to the
    // first option-like word, are followed down as command names. So "help modules install" shows
    // install's help, and a bare "help" shows the current level's help.
    if (tok == "help" && find_command(cur_, "help") != nullptr) {
      const CLI::App* target = cur_;
      for (size_t j = i + 1; j < args.size(); ++j) {
        if (looks_like_option(args[j])) break;
        const CLI::App* next = find_command(target, args[j]);
        if (next == nullptr) return usage_error(target, "unrecognized subcommand '" + args[j] + "'");
        target = next;
      }
      return help_exit(target, false);
    }
    const CLI::App* sub = find_command(cur_, tok);
    // An unknown word gets a suggestion drawn from the command names of this level.
    if (sub == nullptr || tok == "help") {
      std::vector<std::string> names;
      for (const auto* s : commands(cur_)) names.push_back(s->get_name());
      auto near = similar(tok, names);
      return usage_error(cur_, "unrecognized subcommand '" + tok + "'",
                         near ? "a similar subcommand exists: '" + *near + "'" : "");
    }
    // Each level has its own options and positionals, so the counters restart; words_ records the
    // command path for the canonical line.
    cur_ = sub;
    words_.push_back(tok);
    seen_.clear();
    pos_index_ = 0;
    return std::nullopt;
  }

  // The level of the command tree the walk currently stands on.
  const CLI::App* cur_;
  // The command path, options rewritten as canonical words, and positional values, kept apart so
  // finish can join them in canonical order.
  std::vector<std::string> words_, option_tokens_, positional_values_;
  std::set<const CLI::Option*> seen_;
  // The number of positionals taken at the current level.
  size_t pos_index_ = 0;
  // Set by the first "--"; from then on no word is read as an option.
  bool escaped_ = false;
};

// Walks the arguments against the definition, reporting every problem in the
// client's own words. On success it returns the same command line in a
// canonical form (command words, then every option as --long=value, then
// "--" and the positional values) that CLI11 parses without ambiguity.
std::variant<std::vector<std::string>, ParseExit> check_args(CLI::App* root, const std::vector<std::string>& args) {
  // Every argument is checked for UTF-8 before the walk, and the error is reported against the
  // root.
  for (const auto& a : args)
    if (!is_valid_utf8(a)) return usage_error(root, "invalid UTF-8 was detected in one or more arguments");
  ArgsWalk walk(root);
  for (size_t i = 0; i < args.size(); ++i)
    if (auto exit = walk.step(args, i)) return std::move(*exit);
  return walk.finish();
}

// ---------------------------------------------------------------------------
// Filling the record from the parsed definition

struct Filler {
  // Reads the values of one parsed level by name. A name passed to get must be defined on app,
  // because the result is used without a null check.
  CLI::App* app;
  std::optional<ParseExit> failure;

  const CLI::Option* get(const std::string& name) const { return app->get_option(name); }
  bool flag(const std::string& name) const { return get(name)->count() > 0; }
  std::optional<std::string> optional(const std::string& name) const {
    const auto* o = get(name);
    // Uses the last result if the option was given more than once.
    if (o->count() == 0 || o->results().empty()) return std::nullopt;
    return o->results().back();
  }
  std::string required(const std::string& name, const std::string& field) {
    auto v = optional(name);
    // Only the first missing required value is recorded. Building continues with "" and the caller
    // checks failure afterwards.
    if (!v && !failure) failure = usage_error(app, "the following required argument was not provided: " + field);
    return v.value_or("");
  }
};

// The command word under "modules" or "hooks" and its arguments.
std::variant<CLI::App*, ParseExit> nested_command(CLI::App* app, const std::string& program) {
  // Called without a filter, get_subcommands returns the subcommands CLI11 actually parsed; the
  // first one is the command word.
  auto parsed = app->get_subcommands();
  if (parsed.empty()) return usage_error(app, "a subcommand is required but one was not provided");
  return parsed.front();
}

std::variant<Cli, ParseExit> fill_record(CLI::App* root, const std::string& program) {
  auto parsed = root->get_subcommands();
  if (parsed.empty()) return usage_error(root, "a subcommand is required but one was not provided");
  CLI::App* app = parsed.front();
  const std::string& word = app->get_name();
  Filler f{app, std::nullopt};
  auto unrecognized = [&](const std::string& w) {
    // Reported against a freshly built definition, so the usage line is that of the root.
    return usage_error(cli_definition(program).get(), "the subcommand '" + w + "' wasn't recognized");
  };

  // Ping is only a starting value; each branch that reaches the return below replaces it.
  Cli cli{Ping{}};
  if (word == "reload") {
    cli.command = Reload{f.flag("--watch")};
  } else if (word == "state") {
    cli.command = State{f.optional("PATH"), f.flag("--json")};
  } else if (word == "events") {
    Events e{f.optional("PATTERN"), f.flag("--json"), f.optional("--fields"), std::nullopt};
    if (auto since = f.optional("--since")) {
      uint64_t v = 0;
      // check_u64 returns nullopt on success, hence the negation.
      if (!check_u64(*since, v)) e.since = v;
    }
    cli.command = std::move(e);
  } else if (word == "modules" || word == "hooks") {
    auto nested = nested_command(app, program);
    if (auto* exit = std::get_if<ParseExit>(&nested)) return *exit;
    CLI::App* sub = std::get<CLI::App*>(nested);
    const std::string& sub_word = sub->get_name();
    Filler g{sub, std::nullopt};
    if (word == "modules") {
      if (sub_word == "install")
        cli.command = Modules{Modules::Install{g.required("SOURCE", "source")}};
      else if (sub_word == "remove")
        cli.command = Modules{Modules::Remove{g.required("NAME", "name"), g.flag("--yes")}};
      else if (sub_word == "list")
        cli.command = Modules{Modules::List{}};
      else if (sub_word == "info")
        cli.command = Modules{Modules::Info{g.required("NAME", "name")}};
      else
        return unrecognized(sub_word);
    } else {
      if (sub_word == "install-shell")
        cli.command = Hooks{Hooks::InstallShell{g.optional("SHELL")}};
      else if (sub_word == "install-git")
        cli.command = Hooks{Hooks::InstallGit{}};
      else
        return unrecognized(sub_word);
    }
    // Missing values at the nested level are recorded in g, not f, so they are checked here.
    if (g.failure) return *g.failure;
  } else if (word == "profile-list") {
    cli.command = ProfileList{};
  } else if (word == "profile-activate") {
    cli.command = ProfileActivate{f.required("NAME", "name")};
  } else if (word == "emit") {
    Emit e;
    e.event = f.required("EVENT", "event");
    // "{}" applies here; default_str on the option only shows it in the help.
    e.data = f.optional("--data").value_or("{}");
    e.source = f.optional("--source");
    e.kind = f.optional("--kind");
    if (auto after = f.optional("--after")) {
      long pid = 0;
      auto [end, ec] = std::from_chars(after->data(), after->data() + after->size(), pid);
      // The whole text must be consumed, and the number must not be negative. "12a" fails because
      // end stops at "a", "-5" fails the sign test, an overflow fails through ec, and "0" is
      // accepted.
      if (ec != std::errc() || end != after->data() + after->size() || pid < 0)
        return usage_error(app, "invalid value '" + *after + "' for '--after <PID>': not a process id");
      e.after = pid;
    }
    cli.command = std::move(e);
  } else if (word == "ping") {
    cli.command = Ping{};
  } else if (word == "health") {
    cli.command = Health{};
  } else if (word == "doctor") {
    cli.command = Doctor{f.flag("--json")};
  } else {
    return unrecognized(word);
  }
  if (f.failure) return *f.failure;
  return cli;
}

}  // namespace

std::unique_ptr<CLI::App> cli_definition(const std::string& program) {
  // The invoked program name becomes the root's name, so usage lines show it.
  auto app = std::make_unique<CLI::App>(kAbout, program);
  app->formatter(std::make_shared<HelpFormatter>());
  app->set_help_flag("-h,--help", "Print help");
  app->set_version_flag("-V,--version", std::string(kProgramName) + " " + kVersion, "Print version");
  // CLI11 reads 1 as both the minimum and maximum, so exactly one command word is required at the
  // root.
  app->require_subcommand(1);

  auto* reload = app->add_subcommand("reload", "Hot-reload all Lua modules");
  add_flag(reload, "--watch", "Watch config directory and reload on changes");

  auto* state = app->add_subcommand("state", "Dump current runtime state");
  add_positional(state, "PATH", "Optional dotted path into RuntimeState", false);
  add_flag(state, "--json", "Output raw JSON");

  auto* events = app->add_subcommand("events", "Stream live normalized events");
  add_positional(events, "PATTERN", "Optional glob pattern to filter events (e.g. quarn.device.*, quarn.**)", false);
  add_flag(events, "--json", "Output raw JSON");
  add_value(events, "--fields", "FIELDS", "Comma-separated fields to display");
  add_value(events, "--since", "SINCE", "Replay events from the last N seconds");

  auto* modules = app->add_subcommand("modules", "Manage installed Lua modules");
  auto* install = modules->add_subcommand("install", "Install a module from a local directory");
  add_positional(install, "SOURCE", "Path to a local module directory", true);
  auto* remove = modules->add_subcommand("remove", "Remove an installed module");
  add_positional(remove, "NAME", "", true);
  add_flag(remove, "--yes", "Skip confirmation prompt");
  modules->add_subcommand("list", "List all installed modules");
  auto* info = modules->add_subcommand("info", "Show full manifest details for a module");
  add_positional(info, "NAME", "", true);
  modules->add_subcommand("help", kHelpAbout);

  auto* hooks = app->add_subcommand("hooks", "Install shell/git hook integrations that feed events into quarnd");
  auto* shell = hooks->add_subcommand(
      "install-shell",
      "Install shell integration hooks (precmd/preexec/chpwd + SSH session detection) for the current or a named "
      "shell");
  add_positional(shell, "SHELL", "Force bash/zsh/fish instead of auto-detecting from $SHELL", false);
  hooks->add_subcommand("install-git",
                        "Install git hooks (post-commit, post-checkout, post-merge) into the current repository");
  hooks->add_subcommand("help", kHelpAbout);

  app->add_subcommand("profile-list", "List available profiles");

  auto* activate = app->add_subcommand("profile-activate", "Activate a profile");
  add_positional(activate, "NAME", "", true);

  auto* emit = app->add_subcommand("emit", "Manually emit an event");
  add_positional(emit, "EVENT", "", true);
  // -d is a short alias handled by find_short.
  add_value(emit, "-d,--data", "DATA", "")->default_str("{}");
  add_value(emit, "--source", "SOURCE",
            "Source to tag the event with (terminal/git/remote); routes through the normalizer instead of being "
            "tagged System. Requires --kind");
  add_value(emit, "--kind", "KIND",
            "Adapter-specific raw kind (e.g. \"command.started\"); only used with --source");
  add_value(emit, "--after", "PID",
            "Wait until process PID has ended (at most 60 s) before sending (0: no process): the shell hooks "
            "pass their previous report's emitter, so that one shell's reports arrive in order");

  app->add_subcommand("ping", "Health check daemon connectivity");
  app->add_subcommand("health", "Fetch daemon health details");

  auto* doctor = app->add_subcommand("doctor", "Diagnose daemon and module health");
  add_flag(doctor, "--json", "Output raw JSON");

  // Handled before CLI11 sees the words; present so that it shows in the help.
  app->add_subcommand("help", kHelpAbout);
  return app;
}

ParseOutcome parse_args(const std::string& program, const std::vector<std::string>& args) {
  // A fresh definition is built on every call, so no parse state carries over.
  auto root = cli_definition(program);
  auto checked = check_args(root.get(), args);
  if (auto* exit = std::get_if<ParseExit>(&checked)) return *exit;

  std::vector<std::string> reversed = std::get<std::vector<std::string>>(checked);
  // CLI11's vector form of parse expects the arguments in reverse order, last word first.
  std::reverse(reversed.begin(), reversed.end());
  try {
    root->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CLI11's help and version signals map onto the same outcomes that the walk produces.
    return help_exit(root.get(), false);
  } catch (const CLI::CallForVersion& e) {
    return ParseExit{0, std::string(e.what()) + "\n", ""};
  } catch (const CLI::ParseError& e) {
    // Anything CLI11 still objects to is a usage error like every other.
    return usage_error(root.get(), e.what());
  }
  // Only reached after both check_args and CLI11 have accepted the words.
  return fill_record(root.get(), program);
}

Cli parse_cli(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "quarn";
  // Strips the directory, so "/usr/bin/quarn" becomes "quarn". With argc of zero the name "quarn"
  // is used.
  if (auto slash = program.rfind('/'); slash != std::string::npos) program.erase(0, slash + 1);
  // Skips argv[0] when it exists.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseOutcome outcome = parse_args(program, args);
  if (auto* cli = std::get_if<Cli>(&outcome)) return std::move(*cli);
  const auto& exit = std::get<ParseExit>(outcome);
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  // std::_Exit runs no atexit handlers and does no stdio flushing, so both streams are flushed by
  // hand first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(exit.status);
}

}  // namespace quarn::cli
