// `quarn hooks install-shell`: the written scripts under each shell's
// parser, their JSON escaping, and real interactive bash, zsh and fish on a
// pseudo-terminal reporting to a real quarnd through quarn-emit.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <semaphore>
#include <thread>

#include "tests/support/cli_runner.hpp"
#include "tests/support/daemon_fixture.hpp"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;

std::string bin_dir() { return fs::path(QUARN_BINARY).parent_path().string(); }

// Runs an interactive shell on a pseudo-terminal: waits for the prompt
// marker, types each line, waits for the next prompt, then "exit", or
// Ctrl-D (end of input) when QUARN_TEST_PTY_EOF is set. Prints the whole
// terminal transcript.
const char* kPtyDriver = R"PY(
import os, pty, sys, time, select
argv = sys.argv[3:]
lines = open(sys.argv[1]).read().split("\n")[:-1]
os.chdir(sys.argv[2])
pid, fd = pty.fork()
if pid == 0:
    os.execvp(argv[0], argv)
out = b""
def read_some():
    global out
    r, _, _ = select.select([fd], [], [], 0.2)
    if not r:
        return True
    try:
        data = os.read(fd, 65536)
    except OSError:
        return False
    out += data
    return bool(data)
# A prompt after the echo of what was typed last (shells redraw the prompt
# while echoing, so counting prompts is not enough).
def wait_prompt(mark, typed):
    end = time.time() + 20
    while time.time() < end:
        seg = out[mark:]
        at = seg.rfind(typed) if typed else 0
        if at >= 0 and b"QP>" in seg[at + len(typed):]:
            return
        if not read_some():
            return
wait_prompt(0, b"")
for line in lines:
    mark = len(out)
    os.write(fd, line.encode() + b"\r")
    wait_prompt(mark, line.encode())
try:
    os.write(fd, b"\x04" if os.environ.get("QUARN_TEST_PTY_EOF") else b"exit\r")
except OSError:
    pass  # the shell has already ended
end = time.time() + 20
while time.time() < end and read_some():
    pass
if time.time() >= end:
    out += b"\n[the terminal was still held open]\n"
os.waitpid(pid, 0)
sys.stdout.write(out.decode("utf-8", "replace"))
)PY";

// Drives one interactive shell on a pseudo-terminal through a script of
// inputs (a JSON list): {"line": text} typed and entered; {"paste": [lines]}
// pasted as a terminal pastes (inside bracketed-paste marks when the shell
// asked for them) and entered; {"interrupt": text} entered, then Ctrl-C once
// the command holds the terminal; {"keys": text} sent as it is, "pause"
// seconds after the input before, with the file that "touch" names made
// just before, and no prompt awaited unless "prompt" is set. After every
// other input it waits for the next prompt, which shows a number that
// grows with every command ("QP<n>> "), so that a prompt redrawn while
// echoing is not taken for it. Ends with "exit" and prints the transcript.
const char* kScriptedPtyDriver = R"PY(
import json, os, pty, re, select, signal, sys, time
steps = json.load(open(sys.argv[1]))
os.chdir(sys.argv[2])
argv = sys.argv[3:]
pid, fd = pty.fork()
if pid == 0:
    os.execvp(argv[0], argv)
out = b""
def read_some(wait=0.2):
    global out
    r, _, _ = select.select([fd], [], [], wait)
    if not r:
        return True
    try:
        data = os.read(fd, 65536)
    except OSError:
        return False
    out += data
    return bool(data)
last = -1
def wait_prompt():
    global last
    end = time.time() + 30
    while time.time() < end:
        numbers = [int(n) for n in re.findall(rb"QP(\d+)> ", out)]
        if numbers and max(numbers) > last:
            last = max(numbers)
            return True
        if not read_some():
            break
    sys.stderr.write("no prompt after %r\n" % out[-300:])
    return False
ready = wait_prompt()
for step in steps:
    if not ready:
        break
    if "keys" in step:
        time.sleep(step.get("pause", 0))
        if "touch" in step:
            open(step["touch"], "w").close()
        os.write(fd, step["keys"].encode())
        if step.get("prompt"):
            ready = wait_prompt()
        continue
    if "line" in step:
        os.write(fd, step["line"].encode() + b"\r")
    elif "paste" in step:
        text = "\n".join(step["paste"]).encode()
        if b"\x1b[?2004h" in out:
            text = b"\x1b[200~" + text + b"\x1b[201~"
        else:
            text = text.replace(b"\n", b"\r")
        os.write(fd, text + b"\r")
    else:
        os.write(fd, step["interrupt"].encode() + b"\r")
        # Ctrl-C once the command itself holds the terminal (not a report
        # the hook starts before it).
        name = step["interrupt"].split()[0]
        end = time.time() + 20
        while time.time() < end:
            try:
                if open("/proc/%d/comm" % os.tcgetpgrp(fd)).read().strip() == name:
                    break
            except OSError:
                pass
            read_some(0.02)
        os.write(fd, b"\x03")
    ready = wait_prompt()
os.write(fd, b"exit\r")
end = time.time() + 20
while time.time() < end and read_some():
    pass
# A shell still there 20 s after its exit is hung up as a closed terminal
# would, then killed, so that one stuck shell costs the table seconds, not
# the whole test's time; the mark shows it in the output. (The terminal
# may close a moment before the shell has ended.)
while True:
    ended = os.waitpid(pid, os.WNOHANG) != (0, 0)
    if ended or time.time() >= end:
        break
    time.sleep(0.02)
if not ended:
    try:
        wchan = open("/proc/%d/wchan" % pid).read()
    except OSError:
        wchan = "?"
    out += ("\n[the shell did not end after exit: waiting in %s]\n" % wchan).encode()
    os.kill(pid, signal.SIGHUP)
    end = time.time() + 5
    while not ended and time.time() < end:
        time.sleep(0.05)
        ended = os.waitpid(pid, os.WNOHANG) != (0, 0)
    if not ended:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
sys.stdout.write(out.decode("utf-8", "replace"))
)PY";

class ShellHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    home.write_config();
    auto r = quarn({"hooks", "install-shell", "bash"});
    ASSERT_EQ(r.status, 0) << r.err;
    sh = home.quarn_dir() + "/hooks/shell-hook.sh";
    fish = home.quarn_dir() + "/hooks/shell-hook.fish";
    home.write_file("ptydrive.py", kPtyDriver);
    home.write_file("scripted.py", kScriptedPtyDriver);
  }
  ProcessResult quarn(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {}) {
    return run_quarn(home, args, env);
  }
  // The environment of a hooked shell: the build's quarn and quarn-emit
  // first on PATH, no SSH session unless asked for.
  std::vector<std::string> shell_env(std::map<std::string, std::optional<std::string>> extra = {}) {
    std::map<std::string, std::optional<std::string>> env = {
        {"PATH", bin_dir() + ":" + std::string(std::getenv("PATH"))},
        {"SSH_TTY", std::nullopt},
        {"SSH_CONNECTION", std::nullopt},
        {"SSH_CLIENT", std::nullopt},
        {"QUARN_SSH_ANNOUNCED", std::nullopt},
        {"TERM", "dumb"},
        {"HISTFILE", home.root() + "/history"}};
    for (auto& [k, v] : extra) env[k] = v;
    return home.env(env);
  }
  // Each value escaped by the shell's escaper, as a JSON string literal: one
  // shell run for all of them (an escaped value holds no line break).
  std::vector<std::string> escape_with(const std::string& shell, const std::vector<std::string>& values) {
    std::vector<std::string> argv;
    if (shell == "fish")
      argv = {"fish", "--no-config", "-c",
              "source $argv[1]; for v in $argv[2..-1]; _quarn_json_escape \"$v\"; echo; end", fish};
    else
      argv = {shell, "-c", ". \"$1\"; shift; for v in \"$@\"; do printf '\"%s\"\\n' \"$(_quarn_json_escape \"$v\")\"; done",
              shell, sh};
    argv.insert(argv.end(), values.begin(), values.end());
    auto r = run_process(argv, shell_env());
    EXPECT_EQ(r.status, 0) << shell << " " << r.err;
    EXPECT_EQ(r.err, "") << shell;
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(r.out.substr(at, nl - at));
    return lines;
  }
  // Events of the given source domain that quarnd published.
  std::vector<json> published(const std::string& prefix) {
    IpcClient c(home.socket_path());
    auto r = c.request("events.replay", {{"since_ms", 600000}});
    std::vector<json> out;
    if (!r || !r->contains("result")) return out;
    for (const auto& e : r->at("result"))
      if (e.value("event", std::string()).rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }
  std::vector<json> wait_published(const std::string& prefix, size_t count) {
    std::vector<json> got;
    for (int i = 0; i < 300; ++i) {
      got = published(prefix);
      if (got.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Anything still on its way would show up now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return published(prefix);
  }
  std::string drive(const std::vector<std::string>& argv, const std::vector<std::string>& lines,
                    const std::vector<std::string>& env, const std::string& cwd) {
    std::string script;
    for (const auto& l : lines) script += l + "\n";
    home.write_file("lines.txt", script);
    std::vector<std::string> cmd{"/usr/bin/python3", home.root() + "/ptydrive.py", home.root() + "/lines.txt", cwd};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    auto r = run_process(cmd, env, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  TempHome home;
  std::string sh, fish;
};

TEST_F(ShellHooks, ScriptsParseInEveryShell) {
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"sh", "-n", sh}, {"bash", "-n", sh}, {"zsh", "-n", sh}, {"fish", "--no-execute", fish}}) {
    auto r = run_process(argv, shell_env());
    EXPECT_EQ(r.status, 0) << argv[0] << ": " << r.err;
    EXPECT_EQ(r.err, "") << argv[0];
  }
  // Sourcing in plain sh outside an SSH session does nothing visible.
  auto r = run_process({"sh", "-c", ". \"$1\" && echo ok", "sh", sh}, shell_env());
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(ShellHooks, BothEscapersGiveTheValueBack) {
  const std::vector<std::string> values = {"plain",    "quote \" here", "back\\slash", "tab\tx", "cr\rx",
                                           "lf\nx",    "esc \x1b[31m",   "del \x7f",    "é 漢字 😀", "-h",
                                           "",         "\x01\x1f",      "a\\\"b\\n"};
  // Bytes that are not UTF-8 (stray, overlong, a surrogate) come back as
  // U+FFFD, so that the client takes the value.
  const std::vector<std::pair<std::string, std::string>> not_utf8 = {
      {"\xff\xfe raw", "\uFFFD\uFFFD raw"}, {"a\x80" "b", "a\uFFFDb"}, {"\xc0\xaf", "\uFFFD\uFFFD"},
      {"\xed\xa0\x80 \xe6\xbc\xa2", "\uFFFD\uFFFD\uFFFD \xe6\xbc\xa2"}};
  std::vector<std::string> inputs = values, wanted = values;
  for (const auto& [v, want] : not_utf8) {
    inputs.push_back(v);
    wanted.push_back(want);
  }
  for (const auto& shell : {"sh", "bash", "zsh", "fish"}) {
    const auto literals = escape_with(shell, inputs);
    ASSERT_EQ(literals.size(), inputs.size()) << shell;
    for (size_t i = 0; i < inputs.size(); ++i) {
      auto parsed = json::parse(literals[i], nullptr, false);
      ASSERT_FALSE(parsed.is_discarded()) << shell << ": " << literals[i];
      EXPECT_EQ(parsed.get<std::string>(), wanted[i]) << shell << ": " << literals[i];
    }
  }
}

TEST_F(ShellHooks, InstallOutput) {
  const std::string sh_line = "    source " + sh + "\n", fish_line = "    source " + fish + "\n";
  const std::string tail = "\nquarn never edits rc files on its own — that line above is something only you should add.\n";
  auto again = quarn({"hooks", "install-shell", "fish"}, {{"SHELL", "/bin/bash"}});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "quarn: regenerated " + sh + "\nquarn: regenerated " + fish +
                           "\n\nAdd this line to your ~/.config/fish/config.fish:\n\n" + fish_line + tail);
  auto zsh = quarn({"hooks", "install-shell"}, {{"SHELL", "/usr/bin/zsh"}});
  EXPECT_NE(zsh.out.find("\nAdd this line to your ~/.bashrc or ~/.zshrc:\n\n" + sh_line + tail), std::string::npos);
  for (std::optional<std::string> shell : {std::optional<std::string>("/bin/sh"), std::optional<std::string>()}) {
    auto unknown = quarn({"hooks", "install-shell"}, {{"SHELL", shell}});
    EXPECT_EQ(unknown.status, 0);
    EXPECT_NE(unknown.out.find("\nquarn: could not detect your shell from $SHELL; add whichever of these matches the "
                               "shell you use interactively:\n\n  bash/zsh — add to ~/.bashrc or ~/.zshrc:\n" +
                               sh_line + "\n  fish — add to ~/.config/fish/config.fish:\n" + fish_line + tail),
              std::string::npos)
        << unknown.out;
  }
  auto bad = quarn({"hooks", "install-shell", "Bash"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "Error: quarn: unrecognized shell 'Bash' (expected one of: bash, zsh, fish)\n");

  // A configuration directory with a space: the source line is quoted, the
  // first run says "wrote".
  auto spaced = quarn({"hooks", "install-shell", "zsh"}, {{"XDG_CONFIG_HOME", home.root() + "/my cfg"}});
  std::string spaced_sh = home.root() + "/my cfg/quarn/hooks/shell-hook.sh";
  EXPECT_EQ(spaced.out.rfind("quarn: wrote " + spaced_sh + "\n", 0), 0u) << spaced.out;
  EXPECT_NE(spaced.out.find("    source '" + spaced_sh + "'\n"), std::string::npos) << spaced.out;

  // Not a directory where the hooks directory would go.
  home.write_file("blocked/quarn", "");
  auto blocked = quarn({"hooks", "install-shell", "zsh"}, {{"XDG_CONFIG_HOME", home.root() + "/blocked"}});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(blocked.err.rfind("Error: failed to create " + home.root() + "/blocked/quarn/hooks: ", 0), 0u)
      << blocked.err;
}

// Sourcing twice adds nothing twice, and an EXIT trap set before keeps
// running after the session end is reported.
TEST_F(ShellHooks, SourcingTwiceAndPriorExitTraps) {
  // One write per report: the two reports run at the same time.
  home.write_file("bin/quarn-emit",
                  "#!/bin/sh\nline=$(printf '%s|' \"$@\")\nprintf '%s\\n' \"$line\" >> \"$EMIT_LOG\"\n");
  fs::permissions(home.root() + "/bin/quarn-emit", fs::perms(0755));
  std::string log = home.root() + "/emit.log";
  auto env = home.env({{"PATH", home.root() + "/bin:" + std::string(std::getenv("PATH"))},
                       {"EMIT_LOG", log},
                       {"SSH_CONNECTION", "10.9.8.7 1 2 3"},
                       {"SSH_TTY", std::nullopt},
                       {"QUARN_SSH_ANNOUNCED", std::nullopt},
                       {"PROMPT_COMMAND", std::nullopt}});
  struct Case {
    std::string shell, script, out;
  };
  const std::vector<Case> cases = {
      {"bash",
       "trap 'echo prior-trap' EXIT; PROMPT_COMMAND='history -a'; . \"$1\"; . \"$1\"; printf '%s|' "
       "\"$PROMPT_COMMAND\"; trap -p DEBUG",
       "_quarn_precmd ${_quarn_trap_live:-\"$(_quarn_r=$?; trap -p DEBUG; exit \"$_quarn_r\")\"}; history "
       "-a|prior-trap\n"},
      {"zsh", "trap 'echo prior-trap' EXIT; . \"$1\"; . \"$1\"; echo $precmd_functions $zshexit_functions",
       "_quarn_precmd _quarn_zshexit\nprior-trap\n"},
  };
  for (const auto& c : cases) {
    fs::remove(log);
    auto r = run_process({c.shell, "-c", c.script, c.shell, sh}, env);
    EXPECT_EQ(r.status, 0) << c.shell << r.err;
    EXPECT_EQ(r.out, c.out) << c.shell;
    EXPECT_EQ(r.err, "") << c.shell;
    // The start and the end are reported in the background and may land in
    // either order: wait for both, then for anything more on its way.
    std::string got;
    auto read_log = [&] {
      std::ifstream in(log);
      got.assign(std::istreambuf_iterator<char>(in), {});
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      read_log();
    } while (std::count(got.begin(), got.end(), '\n') < 2 && std::chrono::steady_clock::now() < deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    read_log();
    std::multiset<std::string> lines;
    for (size_t at = 0, nl; (nl = got.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.insert(got.substr(at, nl - at));
    EXPECT_EQ(lines, (std::multiset<std::string>{
                         "quarn.remote.session.started|--source|remote|--kind|session.started|--data|{\"host\":\"10.9.8.7\"}|"
                         "--after|0|",
                         "quarn.remote.session.ended|--source|remote|--kind|session.ended|--data|{\"host\":\"10.9.8.7\"}|"
                         "--after|0|"}))
        << c.shell << ": " << got;
  }
}

// Ending a session with Ctrl-D runs the EXIT trap (the SSH session's end, or
// one of the user's own): bash runs the DEBUG trap for the trap's commands,
// with BASH_COMMAND still naming the last command run, and none of that is a
// command of the user's.
TEST_F(ShellHooks, EndOfInputInBashReportsNoCommandOfItsOwn) {
  home.write_file("bin/quarn-emit", "#!/bin/sh\nprintf '%s\\n' \"$1 $7\" >> \"$EMIT_LOG\"\n");
  fs::permissions(home.root() + "/bin/quarn-emit", fs::perms(0755));
  const std::string log = home.root() + "/emit.log";
  const std::string at = home.root();
  const std::string started = "quarn.remote.session.started {\"host\":\"10.3.4.5\"}";
  const std::string ended = "quarn.remote.session.ended {\"host\":\"10.3.4.5\"}";
  const std::string true_started = "quarn.terminal.command.started {\"cmd\":\"true\",\"cwd\":\"" + at + "\"}";
  const std::string true_finished =
      "quarn.terminal.command.finished {\"cmd\":\"true\",\"cwd\":\"" + at + "\",\"exit_code\":0";
  struct Case {
    std::string name;
    std::string rc_trap;  // an EXIT trap of the user's, set before the hook is sourced
    std::optional<std::string> ssh;
    std::vector<std::string> typed;
    std::multiset<std::string> want;
  };
  const std::vector<Case> cases = {
      {"ssh, a command, then end of input", "", "10.3.4.5 1 2 3", {"true"},
       {started, true_started, true_finished, ended}},
      {"ssh, end of input at the first prompt", "", "10.3.4.5 1 2 3", {}, {started, ended}},
      {"the user's EXIT trap, a command, then end of input", "trap 'echo bye' EXIT\n", std::nullopt, {"true"},
       {true_started, true_finished}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    home.write_file("eofrc",
                    "PS1='QP> '\nPROMPT_COMMAND='history -a'\n" + c.rc_trap + "source '" + sh + "'\n: rc_tail\n");
    auto env = shell_env({{"PATH", home.root() + "/bin:" + std::string(std::getenv("PATH"))},
                          {"EMIT_LOG", log},
                          {"SSH_CONNECTION", c.ssh},
                          {"QUARN_TEST_PTY_EOF", "1"}});
    std::string transcript = drive({"bash", "--noprofile", "--rcfile", home.root() + "/eofrc", "-i"}, c.typed, env, at);
    std::multiset<std::string> got;
    auto read_log = [&] {
      got.clear();
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);) {
        // The finished report's duration varies: keep what comes before it.
        auto cut = line.find(",\"duration_ms\"");
        got.insert(cut == std::string::npos ? line : line.substr(0, cut));
      }
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      read_log();
    } while (got.size() < c.want.size() && std::chrono::steady_clock::now() < deadline);
    // A report still on its way would show up now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    read_log();
    EXPECT_EQ(got, c.want) << transcript;
  }
}

// A script that sources the hook (a cron job reading the start-up file)
// tells nothing of its commands or directory changes, and ends with its own
// status.
TEST_F(ShellHooks, AScriptThatSourcesTheHookTellsNothing) {
  home.write_file("bin/quarn-emit", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$EMIT_LOG\"\n");
  fs::permissions(home.root() + "/bin/quarn-emit", fs::perms(0755));
  const std::string log = home.root() + "/emit.log";
  const auto env = shell_env({{"PATH", home.root() + "/bin:" + std::string(std::getenv("PATH"))}, {"EMIT_LOG", log}});
  const std::string script = ". \"$0\"; cd /; true; cd /tmp; false; exit 3";
  for (const std::string shell : {"bash", "zsh", "sh"}) {
    SCOPED_TRACE(shell);
    fs::remove(log);
    auto r = run_process({shell, "-c", script, sh}, env);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err, "");
    // Reports go to the background: give one time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::ifstream in(log);
    std::string told((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(told, "");
  }
}

// Per shell: the commands typed and what quarnd must have published.
struct Session {
  std::string shell;
  std::vector<std::string> argv;
};

class InteractiveShells : public ShellHooks {
 protected:
  void SetUp() override {
    ShellHooks::SetUp();
    ASSERT_TRUE(daemon.start()) << daemon.process().err();
    work = home.root() + "/work dir";
    fs::create_directories(work);
    home.write_file("bashrc", "PS1='QP> '\nPROMPT_COMMAND='history -a'\nsource '" + sh + "'\n: rc_tail\n");
    home.write_file("zdot/.zshrc", "PS1='QP> '\nsource '" + sh + "'\n: rc_tail\n");
    home.write_file("cfg/fish/config.fish",
                    "function fish_prompt; printf 'QP> '; end\nfunction fish_greeting; end\nsource '" + fish + "'\n");
    // Without this directory fish's first interactive start runs a disowned
    // man-page scan that holds the terminal open for many seconds after the
    // shell has exited.
    fs::create_directories(home.home() + "/.local/share/fish/generated_completions");
  }
  Session session(const std::string& shell) {
    if (shell == "bash") return {shell, {"bash", "--noprofile", "--rcfile", home.root() + "/bashrc", "-i"}};
    if (shell == "zsh") return {shell, {"zsh", "-i"}};
    return {shell, {"fish", "-i"}};
  }
  std::vector<std::string> env(std::map<std::string, std::optional<std::string>> extra = {}) {
    extra["ZDOTDIR"] = home.root() + "/zdot";
    return shell_env(extra);
  }

  // The commands told from directory `dir` ("started TEXT", "finished TEXT
  // rc=N"), in the order quarnd published them, once `count` are in or
  // after `wait`: once all are in, one more look shows anything still on
  // its way.
  std::vector<std::string> told_in(const std::string& dir, size_t count,
                                   std::chrono::seconds wait = std::chrono::seconds(30)) {
    std::vector<std::string> told;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (bool last = false; !last;) {
      last = told.size() >= count || std::chrono::steady_clock::now() > deadline;
      std::this_thread::sleep_for(std::chrono::milliseconds(last ? 300 : 50));
      told.clear();
      for (const auto& e : published("quarn.terminal.command.")) {
        const json& d = e.at("data");
        if (d.value("cwd", "") != dir) continue;
        told.push_back((e.at("event") == "quarn.terminal.command.started" ? "started " : "finished ") +
                       d.value("cmd", "?") + (d.contains("exit_code") ? " rc=" + d.at("exit_code").dump() : ""));
      }
    }
    return told;
  }

  // Runs an interactive bash on a pseudo-terminal in directory `name` of
  // its own under the home, with the start-up file `rc` (after a prompt
  // that shows the command's number, HISTCONTROL=ignorespace and a history
  // file of its own), typing `lines`; checks that nothing of the hook shows
  // on the terminal and that what was told from there (see told_in) is
  // `want`.
  void expect_bash_tells(const std::string& name, const std::string& rc, const std::vector<std::string>& lines,
                         const std::vector<std::string>& want) {
    const std::string dir = home.root() + "/" + name;
    fs::create_directories(dir);
    home.write_file(name + "/rc", "PS1='QP\\#> '\nHISTCONTROL=ignorespace\n" + rc);
    json steps = json::array();
    for (const auto& l : lines) steps.push_back(json{{"line", l}});
    const std::string transcript = script(name, steps, dir, {"bash", "--noprofile", "--rcfile", dir + "/rc", "-i"},
                                          shell_env({{"TERM", "xterm"}, {"HISTFILE", dir + "/history"}}));
    for (const char* noise : {"_quarn", "rror"}) EXPECT_EQ(transcript.find(noise), std::string::npos) << noise << transcript;
    EXPECT_EQ(told_in(dir, want.size()), want) << transcript;
  }
  // expect_bash_tells for each named start-up file of `setups` (in
  // directories `prefix`0, 1, ...), each line told started and then
  // finished with its text and status in `told`.
  void expect_bash_tells_in_each(const std::string& prefix,
                                 const std::vector<std::pair<std::string, std::string>>& setups,
                                 const std::vector<std::string>& lines,
                                 const std::vector<std::pair<std::string, int>>& told) {
    std::vector<std::string> want;
    for (const auto& [text, rc] : told) {
      want.push_back("started " + text);
      want.push_back("finished " + text + " rc=" + std::to_string(rc));
    }
    for (size_t i = 0; i < setups.size(); ++i) {
      SCOPED_TRACE(setups[i].first);
      expect_bash_tells(prefix + std::to_string(i), setups[i].second, lines, want);
    }
  }

  // A fish whose start-up file (under root-relative `rel`) numbers its
  // prompt as the scripted driver needs ("QP<n>> ") and sources the hook
  // between `before` and `after`; sets its directories in `extra` and
  // returns its argv.
  std::vector<std::string> counting_fish(const std::string& rel, const std::string& before, const std::string& after,
                                         std::map<std::string, std::optional<std::string>>& extra) {
    const std::string dir = home.root() + "/" + rel;
    home.write_file(rel + "/fish/config.fish",
                    "set -g qp_n 0\nfunction qp_count --on-event fish_postexec; set -g qp_n (math $qp_n + 1); end\n"
                    "function fish_prompt; printf 'QP%s> ' $qp_n; end\nfunction fish_greeting; end\n" +
                        before + "source '" + fish + "'\n" + after);
    fs::create_directories(dir + "/fish-data/fish/generated_completions");
    extra["XDG_CONFIG_HOME"] = dir;
    extra["XDG_DATA_HOME"] = dir + "/fish-data";
    return {"fish", "-i"};
  }
  // Runs the scripted driver over `steps` in `cwd` (its files under
  // root-relative `rel`); returns the transcript and errors.
  std::string script(const std::string& rel, const json& steps, const std::string& cwd,
                     const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    home.write_file(rel + "/steps.json", steps.dump());
    std::vector<std::string> cmd{"/usr/bin/python3", home.root() + "/scripted.py", home.root() + "/" + rel + "/steps.json",
                                 cwd};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    auto r = run_process(cmd, env, std::chrono::seconds(120));
    return r.out + r.err;
  }

  // A line for the shell to run that waits up to 10 s for command `cmd`'s
  // end to be published and then prints "told-soon". Short, as a line
  // longer than the terminal is shown scrolled and its echo not found.
  std::string told_soon(const std::string& cmd) {
    const std::string name = "seen" + std::to_string(++seen_scripts) + ".py";
    home.write_file(name,
                    "import json, os, socket, sys, time\n"
                    "for _ in range(100):\n"
                    "    s = socket.socket(socket.AF_UNIX)\n"
                    "    s.connect(" + json(home.socket_path()).dump() + ")\n"
                    "    s.sendall(b'{\"id\":\"1\",\"method\":\"events.replay\",\"params\":{\"since_ms\":600000}}\\n')\n"
                    "    data = b''\n"
                    "    while not data.endswith(b'\\n'):\n"
                    "        more = s.recv(65536)\n"
                    "        if not more: break\n"
                    "        data += more\n"
                    "    s.close()\n"
                    "    for e in json.loads(data).get('result', []):\n"
                    "        if e.get('event') == 'quarn.terminal.command.finished' and e['data'].get('cmd') == " +
                        json(cmd).dump() + ":\n"
                    "            print('told-' + 'soon')\n"
                    "            sys.exit(0)\n"
                    "    time.sleep(0.1)\n");
    return "python3 " + home.root() + "/" + name;
  }

  Daemon daemon{home};
  int seen_scripts = 0;
  std::string work;
};

TEST_F(InteractiveShells, CommandsAndDirectoryChangesReachQuarnd) {
  const std::string start = home.root();
  for (const std::string shell : {"bash", "zsh", "fish"}) {
    SCOPED_TRACE(shell);
    auto before = published("quarn.terminal.").size();
    std::string transcript = drive(session(shell).argv,
                                   {"cd '" + work + "'", "echo \"q\\\"t\" | cat | cat", "sh -c 'exit 3'",
                                    ": " + shell + "_last_word", "echo \"got:$_\"", ""},
                                   env(), start);
    // `$_` survives the DEBUG trap (fish has no such variable); no job
    // notices or errors on the terminal.
    if (shell != "fish") {
      EXPECT_NE(transcript.find("got:" + shell + "_last_word"), std::string::npos) << transcript;
    }
    for (const char* noise : {"[1]", "Done", "has ended", "not found", "quarn-emit", "rror"})
      EXPECT_EQ(transcript.find(noise), std::string::npos) << noise << " in:\n" << transcript;

    auto events = wait_published("quarn.terminal.", before + 11);
    events.erase(events.begin(), events.begin() + static_cast<long>(before));
    std::multiset<std::string> seen;
    for (const auto& e : events) {
      const json& d = e.at("data");
      std::string kind = e.at("event").get<std::string>();
      if (kind == "quarn.terminal.cwd.changed") {
        seen.insert("cwd " + d.value("prev_cwd", "?") + " -> " + d.value("cwd", "?"));
        continue;
      }
      if (d.value("cmd", "") == "exit") continue;  // the session's end, reported or not as the shell goes
      std::string line = kind.substr(std::string("quarn.terminal.command.").size()) + " " + d.value("cmd", "?") +
                         " @" + d.value("cwd", "?");
      if (kind == "quarn.terminal.command.finished") {
        line += " rc=" + d.at("exit_code").dump();
        EXPECT_TRUE(d.at("duration_ms").is_number()) << d;
      }
      seen.insert(line);
    }
    // bash reports the first simple command of a line; zsh and fish the line.
    std::string pipe = shell == "bash" ? "echo \"q\\\"t\"" : "echo \"q\\\"t\" | cat | cat";
    std::string last = ": " + shell + "_last_word", echo = "echo \"got:$_\"";
    std::multiset<std::string> expected = {
        "started cd '" + work + "' @" + start, "finished cd '" + work + "' @" + start + " rc=0",
        "cwd " + start + " -> " + work,
        "started " + pipe + " @" + work,       "finished " + pipe + " @" + work + " rc=0",
        "started sh -c 'exit 3' @" + work,     "finished sh -c 'exit 3' @" + work + " rc=3",
        "started " + last + " @" + work,       "finished " + last + " @" + work + " rc=0",
        "started " + echo + " @" + work,       "finished " + echo + " @" + work + " rc=0",
    };
    EXPECT_EQ(seen, expected);
  }
}


// Every command line is told once, with its own text and the status it left,
// and one shell's reports are published in the order they happened (started,
// a directory change, finished), whatever else the user's start-up file sets:
// entries of PROMPT_COMMAND before or after the hook's (a scalar or an
// array), nounset, functrace, extdebug, a DEBUG trap of the user's set before
// or after the hook (which keeps running); zsh precmd and fish postexec
// functions of the user's that fail, before or after the hook's. Nothing the
// shell runs on its own is told, nor a directory change in a subshell or a
// command substitution. bash tells a command by its first simple command (a
// subshell or a function definition, which has none the shell shows, by its
// line), and each command of a pasted block on its own; zsh and fish tell
// the line, a pasted block as one line. The table is typed twice, each line
// as soon as the prompt shows; `exit` ends each shell and is told too.
TEST_F(InteractiveShells, EveryCommandLineIsToldOnceWithItsOwnTextAndStatus) {
  struct Step {
    json input;
    std::vector<std::pair<std::string, int>> told;  // text and status of each command told
    std::string moved_to = "";                      // the directory the command moves the shell to, from cwd/
  };
  const auto line = [](const std::string& text) { return json{{"line", text}}; };
  const std::vector<Step> bash_steps = {
      {line("true"), {{"true", 0}}},
      {line("false"), {{"false", 1}}},
      {line("ls /nonexistent 2>/dev/null"), {{"ls /nonexistent 2> /dev/null", 2}}},
      {line("( cd / && exit 3 )"), {{"( cd / && exit 3 )", 3}}},
      {line("if true; then (exit 4); fi"), {{"true", 4}}},
      {line("cd sub"), {{"cd sub", 0}}, "sub"},
      {line("f() { return 5; }"), {{"f() { return 5; }", 0}}},
      {line("f"), {{"f", 5}}},
      {line("cd .."), {{"cd ..", 0}}, "."},
      {json{{"paste", {"true", "(exit 6)", "g() { :; }", "false"}}},
       {{"true", 0}, {"(exit 6)", 6}, {"g() { :; }", 0}, {"false", 1}}},
      {json{{"interrupt", "sleep 30"}}, {{"sleep 30", 130}}},
      {line("source \"$QP_RC\""), {{"source \"$QP_RC\"", 0}}},
      {line("echo $'\\xff\\xfe' raw >/dev/null"), {{"echo '\xEF\xBF\xBD\xEF\xBF\xBD' raw > /dev/null", 0}}},
  };
  const std::vector<Step> zsh_steps = {
      {line("true"), {{"true", 0}}},
      {line("false"), {{"false", 1}}},
      {line("( cd / && exit 3 )"), {{"( cd / && exit 3 )", 3}}},
      {line("x=$(cd /; pwd)"), {{"x=$(cd /; pwd)", 0}}},
      {line("if true; then (exit 4); fi"), {{"if true; then (exit 4); fi", 4}}},
      {line("cd sub"), {{"cd sub", 0}}, "sub"},
      {line("f() { return 5; }"), {{"f() { return 5; }", 0}}},
      {line("f"), {{"f", 5}}},
      {line("cd .."), {{"cd ..", 0}}, "."},
      {json{{"paste", {"true", "(exit 6)"}}}, {{"true\n(exit 6)", 6}}},
      {json{{"interrupt", "sleep 30"}}, {{"sleep 30", 130}}},
  };
  const std::vector<Step> fish_steps = {
      {line("true"), {{"true", 0}}},
      {line("false"), {{"false", 1}}},
      {line("begin; true; false; end"), {{"begin; true; false; end", 1}}},
      {line("sleep 0.1 &"), {{"sleep 0.1 &", 0}}},
      // fish refuses the first `exit` while it still counts a job of the
      // user's as running, and it may not yet have seen one that ended a
      // moment before: the job is waited for well before the end.
      {line("wait"), {{"wait", 0}}},
      {line("cd sub"), {{"cd sub", 0}}, "sub"},
      {line("function f; return 5; end"), {{"function f; return 5; end", 0}}},
      {line("f"), {{"f", 5}}},
      {line("cd .."), {{"cd ..", 0}}, "."},
      {json{{"paste", {"true", "false"}}}, {{"true\nfalse", 1}}},
      {json{{"interrupt", "sleep 30"}}, {{"sleep 30", 130}}},
  };
  struct Setup {
    std::string name, shell, before, after;  // start-up lines before and after sourcing the hook
    bool user_trap = false;                  // a DEBUG trap of the user's logs each command to QP_TRAP_LOG
  };
  const std::string prepend = "PROMPT_COMMAND=\"history -a; $PROMPT_COMMAND\"\n";
  const std::string user_trap = "trap 'printf \"%s\\n\" \"$BASH_COMMAND\" >> \"$QP_TRAP_LOG\"' DEBUG\n";
  const std::vector<Setup> setups = {
      {"bash alone", "bash", "", ""},
      {"bash, PROMPT_COMMAND added before the hook's", "bash", "", prepend},
      {"bash, PROMPT_COMMAND added after the hook's", "bash", "", "PROMPT_COMMAND=\"$PROMPT_COMMAND; false\"\n"},
      {"bash, PROMPT_COMMAND set before sourcing", "bash", "PROMPT_COMMAND='false'\n", ""},
      {"bash, an array with entries before and after", "bash", "",
       "PROMPT_COMMAND=(false \"${PROMPT_COMMAND[@]}\" 'history -a')\n"},
      {"bash, set -u", "bash", "set -u\n", prepend},
      {"bash, set -T", "bash", "", "set -T\n" + prepend},
      {"bash, extdebug", "bash", "shopt -s extdebug\n", prepend},
      {"bash, a DEBUG trap of the user's set before the hook", "bash", user_trap, "", true},
      {"bash, a DEBUG trap of the user's set after the hook", "bash", "", user_trap, true},
      {"zsh alone", "zsh", "", ""},
      {"zsh, failing precmd functions before and after", "zsh",
       "set -u\nfalse_first() { false; }\nprecmd_functions=(false_first)\n",
       "false_last() { false; }\nprecmd_functions+=(false_last)\npreexec_functions=(false_first $preexec_functions)\n"},
      {"fish alone", "fish", "", ""},
      {"fish, failing postexec handlers before and after", "fish",
       "function false_first --on-event fish_postexec; false; end\n",
       "function false_last --on-event fish_postexec; false; end\n"},
  };
  const auto steps_of = [&](const std::string& shell) -> const std::vector<Step>& {
    return shell == "bash" ? bash_steps : shell == "zsh" ? zsh_steps : fish_steps;
  };

  // One shell per set-up, each in a directory of its own, which tells its
  // events apart. At most four run at once: a dozen shells reporting
  // together starve the other tests of a loaded (or instrumented) run.
  std::vector<std::string> transcripts(setups.size());
  std::vector<std::thread> shells;
  std::counting_semaphore<4> running(4);
  for (size_t i = 0; i < setups.size(); ++i) {
    const Setup& setup = setups[i];
    const std::string dir = home.root() + "/s" + std::to_string(i);
    fs::create_directories(dir + "/cwd/sub");
    const std::string source = setup.shell == "fish" ? fish : sh;
    std::vector<std::string> argv;
    std::map<std::string, std::optional<std::string>> extra = {
        {"TERM", "xterm"}, {"HISTFILE", dir + "/history"}, {"QP_TRAP_LOG", dir + "/trap.log"}};
    if (setup.shell == "bash") {
      home.write_file("s" + std::to_string(i) + "/rc",
                      "PS1='QP\\#> '\n" + setup.before + "source '" + source + "'\n" + setup.after + ": rc_tail\n");
      extra["QP_RC"] = dir + "/rc";
      argv = {"bash", "--noprofile", "--rcfile", dir + "/rc", "-i"};
    } else if (setup.shell == "zsh") {
      home.write_file("s" + std::to_string(i) + "/.zshrc",
                      "PS1='QP%!> '\n" + setup.before + "source '" + source + "'\n" + setup.after);
      extra["ZDOTDIR"] = dir;
      argv = {"zsh", "-i"};
    } else {
      argv = counting_fish("s" + std::to_string(i), setup.before, setup.after, extra);
    }
    json script = json::array();
    for (int round = 0; round < 2; ++round)
      for (const auto& step : steps_of(setup.shell)) script.push_back(step.input);
    home.write_file("s" + std::to_string(i) + "/steps.json", script.dump());
    std::vector<std::string> cmd{"/usr/bin/python3", home.root() + "/scripted.py", dir + "/steps.json", dir + "/cwd"};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    shells.emplace_back([&transcripts, &running, i, cmd, env = shell_env(extra)] {
      running.acquire();
      auto r = run_process(cmd, env, std::chrono::seconds(120));
      running.release();
      transcripts[i] = r.out + r.err;
    });
  }
  for (auto& t : shells) t.join();

  // What each shell must have told, in this order: bash tells a directory
  // change at the prompt after the command, zsh and fish as it happens.
  std::map<std::string, std::vector<std::string>> want, got;
  size_t total = 0;
  for (size_t i = 0; i < setups.size(); ++i) {
    const std::string base = home.root() + "/s" + std::to_string(i) + "/cwd";
    const auto& shell = setups[i].shell;
    auto& w = want[base];
    std::string at = base;
    int last = 0;
    for (int round = 0; round < 2; ++round)
      for (const auto& step : steps_of(shell))
        for (const auto& [text, status] : step.told) {
          w.push_back("started " + text + " @" + at);
          const std::string to = step.moved_to.empty() ? at : step.moved_to == "." ? base : base + "/" + step.moved_to;
          const std::string move = "cwd " + at + " -> " + to;
          if (to != at && shell != "bash") w.push_back(move);
          w.push_back("finished " + text + " @" + at + " rc=" + std::to_string(status));
          if (to != at && shell == "bash") w.push_back(move);
          at = to;
          last = status;
        }
    w.push_back("started exit @" + at);
    w.push_back("finished exit @" + at + " rc=" + std::to_string(last));
    total += w.size();
  }
  for (const auto& e : wait_published("quarn.terminal.", total)) {
    const json& d = e.at("data");
    const std::string cwd = d.value("cwd", "?");
    std::string told;
    if (e.at("event") == "quarn.terminal.cwd.changed") {
      told = "cwd " + d.value("prev_cwd", "?") + " -> " + cwd;
    } else {
      told = e.at("event") == "quarn.terminal.command.started" ? "started " : "finished ";
      told += d.value("cmd", "?") + " @" + cwd;
      if (d.contains("exit_code")) told += " rc=" + d.at("exit_code").dump();
    }
    // The set-up whose directory the event names (or the directory left).
    for (const std::string& where : {cwd, d.value("prev_cwd", std::string())})
      if (auto at = where.find("/cwd"); at != std::string::npos && where.rfind(home.root() + "/s", 0) == 0) {
        got[where.substr(0, at + 4)].push_back(told);
        break;
      }
  }
  for (size_t i = 0; i < setups.size(); ++i) {
    const std::string base = home.root() + "/s" + std::to_string(i) + "/cwd";
    // One line each (escaped), so that a difference shows as lines.
    const auto listing = [](const std::vector<std::string>& told) {
      std::string out;
      for (const auto& t : told) out += json(t).dump() + "\n";
      return out;
    };
    EXPECT_EQ(listing(got[base]), listing(want[base])) << setups[i].name << "\n" << transcripts[i];
    // The hook prints nothing of its own, and the shell ends at its `exit`.
    for (const char* noise : {"unbound variable", "quarn", "syntax error", "command not found", "rror",
                              "[the shell did not end after exit"})
      EXPECT_EQ(transcripts[i].find(noise), std::string::npos) << setups[i].name << ": " << noise << " in:\n"
                                                               << transcripts[i];
    if (setups[i].user_trap) {
      // The user's own trap saw the commands typed, in both rounds.
      std::ifstream in(home.root() + "/s" + std::to_string(i) + "/trap.log");
      std::map<std::string, int> seen;
      for (std::string l; std::getline(in, l);) ++seen[l];
      for (const char* typed : {"false", "f", "cd sub", "sleep 30", "source \"$QP_RC\""})
        EXPECT_GE(seen[typed], 2) << setups[i].name << ": " << typed;
    }
  }
}

// bash: a line that the DEBUG trap does not see (a subshell, a function
// definition) is told with its line from the history also when the hook's
// part of PS0 does not run: with promptvars off (PS0 would be shown, not
// expanded), or with a PS0 set anew after the hook's entry at every prompt,
// as command timers do.
TEST_F(InteractiveShells, ABashLineIsToldWithItsTextWithoutThePromptPart) {
  const std::vector<std::pair<std::string, std::string>> setups = {
      {"promptvars off before the hook", "shopt -u promptvars\nsource '" + sh + "'\n"},
      {"promptvars off after the hook", "source '" + sh + "'\nshopt -u promptvars\n"},
      {"PS0 set at every prompt after the hook's entry",
       "source '" + sh + "'\nPROMPT_COMMAND=\"$PROMPT_COMMAND; PS0=''\"\n"},
  };
  const std::vector<std::string> lines = {"true", "( cd / && exit 3 )", "g() { return 5; }", "g", " ( exit 6 )",
                                          "( exit 7 )"};
  expect_bash_tells_in_each("ps0-", setups, lines,
                            {{"true", 0}, {"( cd / && exit 3 )", 3}, {"g() { return 5; }", 0}, {"g", 5}, {"", 6},
                             {"( exit 7 )", 7}, {"exit", 7}});
}

// bash: with the history shared across terminals (an entry of
// PROMPT_COMMAND after the hook's that appends this shell's lines to the
// history file and reads the file back, other terminals' lines with them),
// a line the DEBUG trap does not see is still told with its own line from
// the history, and one kept out of the history (a leading space) with an
// empty text, never with a line another terminal wrote. The other terminal
// here is a command that appends a line to the history file.
TEST_F(InteractiveShells, ABashHistorySharedAcrossTerminalsGivesEachLineItsOwnText) {
  const std::string reload = "history -a; history -c; history -r";
  const std::vector<std::pair<std::string, std::string>> setups = {
      {"reloaded by an entry after the hook's", "source '" + sh + "'\nPROMPT_COMMAND=\"$PROMPT_COMMAND; " + reload + "\"\n"},
      {"reloaded by an array element after the hook's, PS1 set after it",
       "source '" + sh + "'\nPROMPT_COMMAND+=('" + reload + "')\nPS1='QP\\#> '\n"},
      {"reloaded by an entry set before sourcing", "PROMPT_COMMAND='" + reload + "'\nsource '" + sh + "'\n"},
  };
  const std::string one = "echo 'make one' >> \"$HISTFILE\"", two = "echo 'make two' >> \"$HISTFILE\"";
  const std::vector<std::string> lines = {"true", one, " ( cd / && false )", "( exit 4 )", two, " g() { return 5; }",
                                          "g"};
  expect_bash_tells_in_each(
      "shared-", setups, lines,
      {{"true", 0}, {one, 0}, {"", 1}, {"( exit 4 )", 4}, {two, 0}, {"", 0}, {"g", 5}, {"exit", 5}});
}

// A command line longer than a program argument can be (128 KiB), pasted
// whole, is told with its text cut to its first 16384 characters. (bash:
// the line editors of zsh and fish take minutes over such a paste; they cut
// the text the same way.)
TEST_F(InteractiveShells, ALongCommandLineIsToldCut) {
  const std::string text = ": " + std::string(140000, 'a');
  for (const std::string shell : {"bash"}) {
    SCOPED_TRACE(shell);
    const std::string dir = home.root() + "/long-" + shell;
    fs::create_directories(dir);
    home.write_file("long-" + shell + "/steps.json", json::array({json{{"paste", {text}}}}).dump());
    std::vector<std::string> cmd{"/usr/bin/python3", home.root() + "/scripted.py", dir + "/steps.json", dir};
    auto argv = session(shell).argv;
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    std::map<std::string, std::optional<std::string>> extra = {{"TERM", "xterm"}};
    if (shell == "bash") {
      home.write_file("long-bash/rc", "PS1='QP\\#> '\nsource '" + sh + "'\n");
      cmd[cmd.size() - 2] = dir + "/rc";
    }
    auto r = run_process(cmd, shell_env(extra), std::chrono::seconds(120));
    std::vector<std::string> told;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (told.size() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      told.clear();
      for (const auto& e : published("quarn.terminal.command.")) {
        const json& d = e.at("data");
        if (d.value("cwd", "") == dir && d.value("cmd", "") != "exit")
          told.push_back(e.at("event").get<std::string>() + " " + d.value("cmd", "?"));
      }
    }
    const std::string cut = text.substr(0, 16384);
    EXPECT_EQ(told, (std::vector<std::string>{"quarn.terminal.command.started " + cut,
                                              "quarn.terminal.command.finished " + cut}))
        << r.err;
  }
}

// A command that assigns PS1, PS2 or PS0 (`source ~/.bashrc` among them) is
// still one command, told once, and the one after it is told as it starts:
// bash's own count of commands, read through a prompt string, comes out one
// too high in such a command whenever the string read reuses the memory of
// the prompt just replaced, which happens now and then. Lines mixing such
// assignments, of varied lengths, with plain commands and `source` of a
// start-up file that sets PS1 catch it within a few dozen lines.
TEST_F(InteractiveShells, ACommandThatAssignsThePromptIsStillOneCommand) {
  const std::string dir = home.root() + "/prompts";
  fs::create_directories(dir);
  home.write_file("prompts/rc", "PS1='QP\\#> '\nsource '" + sh + "'\n: rc_tail\n");
  std::mt19937 pick(20261217);
  const auto pad = [&](unsigned most) { return std::string(1 + pick() % most, 'Q'); };
  json steps = json::array();
  std::vector<std::string> want;
  for (int n = 0; n < 120; ++n) {
    std::vector<std::string> parts;
    if (n % 10 == 9) {
      parts = {"source \"$QP_RC\"", ": after"};
    } else {
      for (unsigned k = 1 + pick() % 5; k > 0; --k) {
        switch (pick() % 4) {
          case 0: parts.push_back("PS1=\"" + pad(40) + "P\\#> \""); break;  // the driver waits for "QP<n>> "
          case 1: parts.push_back("PS0=\"$PS0\""); break;
          case 2: parts.push_back("PS2=\"" + pad(40) + "\""); break;
          default: parts.push_back("x=\"" + pad(40) + "\""); break;
        }
        const char* plain[] = {":", "true", "[ -n \"$x\" ]"};
        parts.push_back(pick() % 4 == 3 ? "y=" + std::string(1 + pick() % 9, '7') : plain[pick() % 3]);
      }
    }
    std::string line;
    for (const auto& p : parts) line += (line.empty() ? "" : "; ") + p;
    steps.push_back(json{{"line", line}});
    want.push_back("started " + parts.front());
    want.push_back("finished " + parts.front() + " rc=0");
  }
  want.push_back("started exit");
  want.push_back("finished exit rc=0");
  home.write_file("prompts/steps.json", steps.dump());
  std::vector<std::string> cmd{"/usr/bin/python3", home.root() + "/scripted.py", dir + "/steps.json", dir,
                               "bash",             "--noprofile",               "--rcfile",          dir + "/rc",
                               "-i"};
  auto r = run_process(cmd, shell_env({{"TERM", "xterm"}, {"QP_RC", dir + "/rc"}}), std::chrono::seconds(120));
  const std::vector<std::string> told = told_in(dir, want.size(), std::chrono::seconds(60));
  EXPECT_EQ(told, want) << r.out << r.err;
}

// A shell that puts another in its place (`exec zsh`) is still one
// terminal's shell: the new one's reports come after the old one's last,
// even when that one is slow to reach quarnd (a busy machine, here an
// emitter that takes two seconds over it).
TEST_F(InteractiveShells, AShellThatReplacesItselfKeepsItsReportsInOrder) {
  home.write_file("slow-exec/quarn-emit",
                  "#!/bin/sh\ncase $* in *'cmd\":\"exec '*|*'cmd\": \"exec '*) sleep 2 ;; esac\nexec '" + bin_dir() +
                      "/quarn-emit' \"$@\"\n");
  fs::permissions(home.root() + "/slow-exec/quarn-emit", fs::perms(0755));
  for (const std::string shell : {"bash", "zsh", "fish"}) {
    SCOPED_TRACE(shell);
    const std::string dir = home.root() + "/exec " + shell;
    fs::create_directories(dir);
    std::string replace = "exec";
    for (const auto& a : session(shell).argv) replace += " '" + a + "'";
    std::string transcript = drive(
        session(shell).argv, {"true", replace, "false"},
        env({{"PATH", home.root() + "/slow-exec:" + bin_dir() + ":" + std::string(std::getenv("PATH"))}}), dir);
    const std::vector<std::string> want = {"started true",  "finished true rc=0", "started " + replace,
                                           "started false", "finished false rc=1", "started exit",
                                           "finished exit rc=1"};
    const std::vector<std::string> told = told_in(dir, want.size());
    EXPECT_EQ(told, want) << transcript;
  }
}

// A hooked shell started inside another tells its commands as they happen:
// its reports are not held up until the outer shell's command (the inner
// shell itself) ends. The inner shell waits, up to ten seconds, to see its
// first command's end published.
TEST_F(InteractiveShells, AShellStartedInsideAnotherTellsItsCommandsAsTheyHappen) {
  const std::string wait_for_marker = told_soon(": inner_marker");
  for (const auto& [outer, inner] : std::vector<std::pair<std::string, std::string>>{
           {"fish", "bash"}, {"bash", "zsh"}, {"zsh", "fish"}}) {
    SCOPED_TRACE(outer + " > " + inner);
    std::string start;
    for (const auto& a : session(inner).argv) start += "'" + a + "' ";
    std::string transcript =
        drive(session(outer).argv, {start, ": inner_marker", wait_for_marker, "exit"}, env(), home.root());
    EXPECT_NE(transcript.find("told-soon"), std::string::npos) << transcript;
    EXPECT_EQ(transcript.find("[the terminal was still held open]"), std::string::npos) << transcript;
  }
}

TEST_F(InteractiveShells, SshSessionStartsAndEndsOnce) {
  for (const std::string shell : {"bash", "zsh", "fish"}) {
    SCOPED_TRACE(shell);
    // One host per shell: quarnd drops a repeat of the same event at once.
    std::string host = shell == "bash" ? "10.1.2.1" : shell == "zsh" ? "10.1.2.2" : "10.1.2.3";
    std::map<std::string, std::optional<std::string>> ssh = {{"SSH_CONNECTION", host + " 5555 10.0.0.1 22"},
                                                             {"SSH_TTY", "/dev/pts/9"}};
    auto before = published("quarn.remote.").size();
    // A nested hooked shell stays quiet.
    auto inner = session(shell).argv;
    std::string nested;
    for (const auto& a : inner) nested += "'" + a + "' ";
    std::string transcript = drive(session(shell).argv, {nested, "exit"}, env(ssh), home.root());
    auto events = wait_published("quarn.remote.", before + 2);
    events.erase(events.begin(), events.begin() + static_cast<long>(before));
    std::multiset<std::string> seen;
    for (const auto& e : events) seen.insert(e.at("event").get<std::string>() + " " + e.at("data").value("host", "?"));
    EXPECT_EQ(seen, (std::multiset<std::string>{"quarn.remote.session.started " + host,
                                                "quarn.remote.session.ended " + host}))
        << transcript;
  }
}

// A report still on its way when the session ends (a slow or busy daemon) is
// not killed by the terminal's hang-up: with an emitter that takes a second,
// a session that lasts less still reports its start and its end.
TEST_F(InteractiveShells, ReportsOutliveTheTerminal) {
  home.write_file("slow/quarn-emit", "#!/bin/sh\nsleep 1\nprintf '%s\\n' \"$1\" >> \"$EMIT_LOG\"\n");
  fs::permissions(home.root() + "/slow/quarn-emit", fs::perms(0755));
  const std::string log = home.root() + "/emit.log";
  for (const std::string shell : {"bash", "zsh", "fish"}) {
    SCOPED_TRACE(shell);
    fs::remove(log);
    std::string transcript =
        drive(session(shell).argv, {},
              env({{"PATH", home.root() + "/slow:" + bin_dir() + ":" + std::string(std::getenv("PATH"))},
                   {"EMIT_LOG", log},
                   {"SSH_CONNECTION", "10.9.8.7 1 2 3"}}),
              home.root());
    std::multiset<std::string> remote;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream in(log);
      remote.clear();
      for (std::string line; std::getline(in, line);)
        if (line.rfind("quarn.remote.", 0) == 0) remote.insert(line);
    } while (remote.size() < 2 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(remote, (std::multiset<std::string>{"quarn.remote.session.ended", "quarn.remote.session.started"}))
        << transcript;
  }
}

// fish: one process tells a command's start and then its end, which it
// waits for as long as the shell is there: a shell hung up while a command
// runs (its terminal closed) leaves none of the hook's processes waiting.
TEST_F(InteractiveShells, AFishHungUpMidCommandLeavesNoReportWaiting) {
  const std::string dir = home.root() + "/hung up";
  fs::create_directories(dir);
  const std::string line = "echo $fish_pid > ../fish.pid; sleep 0.2; kill -HUP $fish_pid; sleep 30";
  std::string transcript = drive(session("fish").argv, {line}, env(), dir);
  std::ifstream in(home.root() + "/fish.pid");
  long fish_pid = 0;
  ASSERT_TRUE(in >> fish_pid) << transcript;
  // The processes started for the line: they carry its directory, or watch
  // the shell's process.
  const auto waiting = [&] {
    std::vector<std::string> found;
    for (const auto& p : fs::directory_iterator("/proc")) {
      // A process may end while it is read.
      std::string cmdline(4096, '\0');
      FILE* f = std::fopen((p.path() / "cmdline").c_str(), "re");
      cmdline.resize(f ? std::fread(cmdline.data(), 1, cmdline.size(), f) : 0);
      if (f) std::fclose(f);
      if (cmdline.find(dir) != std::string::npos || cmdline.find("--pid=" + std::to_string(fish_pid)) != std::string::npos)
        found.push_back(p.path().filename().string() + " " + cmdline.substr(0, 60));
    }
    return found;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!waiting().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(waiting(), std::vector<std::string>{}) << transcript;
  // Its start was told all the same.
  std::vector<std::string> told;
  for (const auto& e : wait_published("quarn.terminal.command.started", 1))
    if (e.at("data").value("cwd", "") == dir) told.push_back(e.at("data").value("cmd", "?"));
  EXPECT_EQ(told, std::vector<std::string>{line});
}

// A shell hung up while a command runs (its terminal closed) takes the
// command with it: the command is told finished with a failing status, not
// with the status the command before it left.
TEST_F(InteractiveShells, ACommandHungUpWithItsShellIsToldFailed) {
  for (const auto& [shell, text, status] : std::vector<std::tuple<std::string, std::string, int>>{
           {"bash", "sleep 30", 129}, {"zsh", "(sleep 0.5; kill -HUP $$) & sleep 30", 1}}) {
    SCOPED_TRACE(shell);
    const std::string dir = home.root() + "/hung up " + shell;
    fs::create_directories(dir);
    std::string transcript = drive(session(shell).argv, {"true", "(sleep 0.5; kill -HUP $$) & sleep 30"}, env(), dir);
    const std::vector<std::string> want = {"started true", "finished true rc=0", "started " + text,
                                           "finished " + text + " rc=" + std::to_string(status)};
    const std::vector<std::string> told = told_in(dir, want.size());
    EXPECT_EQ(told, want) << transcript;
  }
}

// fish: a report's process that is not running yet when fish ends (a busy
// machine; here an `sh` and a `nohup` slow to start) is not hung up with
// fish, so the command typed just before `exit`, and `exit`, are still told,
// in order.
TEST_F(InteractiveShells, FishReportsNotRunningYetWhenFishEndsAreTold) {
  home.write_file("slow-sh/sh", "#!/bin/sh\nsleep 0.5\nexec /bin/sh \"$@\"\n");
  fs::permissions(home.root() + "/slow-sh/sh", fs::perms(0755));
  home.write_file("slow-sh/nohup", "#!/bin/sh\nsleep 2\nexec /usr/bin/nohup \"$@\"\n");
  fs::permissions(home.root() + "/slow-sh/nohup", fs::perms(0755));
  const std::string dir = home.root() + "/quick exit";
  fs::create_directories(dir);
  std::string transcript = drive(
      session("fish").argv, {"false"},
      env({{"PATH", home.root() + "/slow-sh:" + bin_dir() + ":" + std::string(std::getenv("PATH"))}}), dir);
  std::vector<std::string> told;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (told.size() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    told.clear();
    for (const auto& e : published("quarn.terminal.command."))
      if (e.at("data").value("cwd", "") == dir)
        told.push_back(e.at("event").get<std::string>().substr(23) + " " + e.at("data").value("cmd", "?"));
  }
  EXPECT_EQ(told, (std::vector<std::string>{"started false", "finished false", "started exit", "finished exit"}))
      << transcript;
}

// fish writes each command's start and end, and each directory change, to
// one process of its own as lines: a line of text, a directory or a command
// spanning lines, empty lines, backslashes and spaces at either end all come
// through whole, in their order.
TEST_F(InteractiveShells, AFishLineOrDirectoryOfManyLinesIsToldWhole) {
  const std::string base = home.root() + "/whole";
  const std::string odd = base + "/ odd\n\ndir\\ ";
  fs::create_directories(odd);
  std::map<std::string, std::optional<std::string>> extra = {{"TERM", "xterm"}};
  const auto argv = counting_fish("whole-fish", "", "", extra);
  const std::vector<std::vector<std::string>> lines = {
      {"cd ' odd", "", "dir\\\\ '"}, {"echo '", "", "  two\\\\n ", "'; false"}, {"cd .."}};
  json steps = json::array();
  for (const auto& l : lines) steps.push_back(json{{"paste", l}});
  const std::string transcript = script("whole-fish", steps, base, argv, shell_env(extra));
  const std::string cd = "cd ' odd\n\ndir\\\\ '", echo = "echo '\n\n  two\\\\n \n'; false";
  const std::vector<std::string> want = {
      "started " + cd + " @" + base,  "cwd " + base + " -> " + odd, "finished " + cd + " rc=0",
      "started " + echo + " @" + odd, "finished " + echo + " rc=1", "started cd .. @" + odd,
      "cwd " + odd + " -> " + base,   "finished cd .. rc=0"};
  std::vector<std::string> told;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (bool last = false; !last;) {
    last = told.size() >= want.size() || std::chrono::steady_clock::now() > deadline;
    std::this_thread::sleep_for(std::chrono::milliseconds(last ? 300 : 50));
    told.clear();
    for (const auto& e : published("quarn.terminal.")) {
      const json& d = e.at("data");
      const std::string kind = e.at("event");
      if (kind == "quarn.terminal.cwd.changed") {
        if (d.value("cwd", "").rfind(base, 0) == 0)
          told.push_back("cwd " + d.value("prev_cwd", "?") + " -> " + d.value("cwd", "?"));
      } else if (d.value("cwd", "").rfind(base, 0) == 0 && d.value("cmd", "") != "exit") {
        told.push_back(kind == "quarn.terminal.command.started"
                           ? "started " + d.value("cmd", "?") + " @" + d.value("cwd", "?")
                           : "finished " + d.value("cmd", "?") + " rc=" + d.at("exit_code").dump());
      }
    }
  }
  EXPECT_EQ(told, want) << transcript;
}

// When fish's process for its reports has gone (killed), the commands after
// are still told, in order: each report goes out on its own until the next
// command starts another such process.
TEST_F(InteractiveShells, AFishWhoseReportProcessWasKilledTellsTheRestInOrder) {
  const std::string dir = home.root() + "/killed";
  fs::create_directories(dir + "/sub");
  // The line that kills it waits until the process is gone. Its own start
  // may go with the process, if that was killed before it had handed it on
  // (a busy machine): it is left out of the comparison.
  const std::string kill =
      "sleep 2; kill -KILL $_quarn_sender; while test -e /proc/$_quarn_sender/fd/0; sleep 0.05; end";
  std::string transcript = drive(session("fish").argv, {"true", kill, "false", "cd sub", "cd ..", "true"}, env(), dir);
  const std::vector<std::string> want = {
      "started true",  "finished true rc=0",  "finished " + kill + " rc=0",
      "started false", "finished false rc=1", "started cd sub",
      "finished cd sub rc=0", "started true", "finished true rc=0",
      "started exit",  "finished exit rc=0"};
  std::vector<std::string> told = told_in(dir, want.size() + 1);
  std::erase(told, "started " + kill);
  EXPECT_EQ(told, want) << transcript;
}

// The terminal closes when the shell ends, even with its reports still
// waiting on a daemon that does not answer: a report that held the
// terminal's descriptors kept it open (an ssh session or terminal window
// hung after `exit`) until the daemon answered or the emitter gave up.
TEST_F(InteractiveShells, ReportsStillWaitingDoNotHoldTheTerminalOpen) {
  const std::string pids = home.root() + "/stuck.pids";
  home.write_file("stuck/quarn-emit", "#!/bin/sh\necho $$ >> \"$STUCK_PIDS\"\nexec sleep 60\n");
  fs::permissions(home.root() + "/stuck/quarn-emit", fs::perms(0755));
  for (const std::string shell : {"bash", "zsh", "fish"}) {
    SCOPED_TRACE(shell);
    fs::remove(pids);
    std::string transcript = drive(
        session(shell).argv, {"true", "cd /", "false"},
        env({{"PATH", home.root() + "/stuck:" + bin_dir() + ":" + std::string(std::getenv("PATH"))}, {"STUCK_PIDS", pids}}),
        home.root());
    // The reports may start after the terminal has closed (a busy machine).
    std::vector<long> stuck;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stuck.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::ifstream in(pids);
      for (long pid; in >> pid;) stuck.push_back(pid);
    }
    EXPECT_FALSE(stuck.empty()) << "no report was started\n" << transcript;
    EXPECT_EQ(transcript.find("[the terminal was still held open]"), std::string::npos) << transcript;
    for (long pid : stuck) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

// zsh shows its prompt also when a report ends while the prompt is being
// written. zsh's handler of a child's end interrupts a write to the
// terminal that has to wait (output stopped with Ctrl-S, a terminal slow to
// read on a busy machine), and the line editor does not write again what it
// lost: the shell sat at a prompt it never showed. Here the reports wait
// for a file that the test makes while the terminal's output is stopped
// and the shell is writing its prompt.
TEST_F(InteractiveShells, AZshPromptIsShownWhenAReportEndsWhileItIsWritten) {
  const std::string dir = home.root() + "/held", go = dir + "/go";
  home.write_file("held/bin/quarn-emit", "#!/bin/sh\nwhile [ ! -e \"$QP_GO\" ]; do sleep 0.05; done\n");
  fs::permissions(dir + "/bin/quarn-emit", fs::perms(0755));
  home.write_file("held/.zshrc", "PS1='QP%!> '\nunsetopt prompt_sp prompt_cr\nsource '" + sh + "'\n");
  const json steps = json::array({
      json{{"keys", "sleep 1\r"}},
      json{{"keys", "\x13"}, {"pause", 0.3}},                     // Ctrl-S: output stops
      json{{"keys", ""}, {"pause", 2.5}, {"touch", go}},          // the prompt waits; the reports end
      json{{"keys", "\x11"}, {"pause", 1.0}, {"prompt", true}},  // Ctrl-Q: output goes on
  });
  const std::string transcript =
      script("held", steps, dir, {"zsh", "-i"},
             shell_env({{"TERM", "xterm"},
                        {"ZDOTDIR", dir},
                        {"QP_GO", go},
                        {"PATH", dir + "/bin:" + bin_dir() + ":" + std::string(std::getenv("PATH"))}}));
  EXPECT_EQ(transcript.find("no prompt"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("QP2> "), std::string::npos) << transcript;
}

// A fish whose reports wait on a daemon that does not answer goes on
// showing its prompts, and the reports all come through, in order, once
// the daemon answers. The reports wait here for a file before they reach
// quarnd, and each command's start carries a directory of about 3.7 KB: the
// shell's writes to its report process filled their pipe (64 KiB) within
// twenty commands and held the shell at the next one.
TEST_F(InteractiveShells, AFishGoesOnWhileItsReportsWaitOnTheDaemon) {
  std::string dir = home.root() + "/held";
  while (dir.size() < 3600) dir += "/" + std::string(200, 'd');
  fs::create_directories(dir);
  const std::string go = home.root() + "/go";
  home.write_file("held-bin/quarn-emit",
                  "#!/bin/sh\nwhile [ ! -e \"$QP_GO\" ]; do sleep 0.2; done\nexec '" + bin_dir() + "/quarn-emit' \"$@\"\n");
  fs::permissions(home.root() + "/held-bin/quarn-emit", fs::perms(0755));
  std::map<std::string, std::optional<std::string>> extra{
      {"TERM", "xterm"},
      {"QP_GO", go},
      {"PATH", home.root() + "/held-bin:" + std::string(std::getenv("PATH"))}};
  const auto argv = counting_fish("heldcfg", "", "", extra);
  json steps = json::array();
  std::vector<std::string> want;
  for (int i = 1; i <= 30; ++i) {
    const std::string line = ": " + std::to_string(i);
    steps.push_back(json{{"line", line}});
    want.insert(want.end(), {"started " + line, "finished " + line + " rc=0"});
  }
  const std::string transcript = script("heldcfg", steps, dir, argv, shell_env(extra));
  EXPECT_EQ(transcript.find("no prompt"), std::string::npos) << transcript.substr(transcript.size() - 2000);
  home.write_file("go", "");
  want.insert(want.end(), {"started exit", "finished exit rc=0"});
  EXPECT_EQ(told_in(dir, want.size()), want);
}

// A fish that sources its start-up file again (after editing it) keeps its
// report process: a second one was started beside the first and waited for
// it, which ends only with the shell, so that every later report was held
// until the shell ended, and the sourcing line's end went to the new one
// without its start and was told with an empty text and directory.
TEST_F(InteractiveShells, AFishThatSourcesItsStartUpFileAgainTellsOnAsBefore) {
  const std::string dir = home.root() + "/again";
  fs::create_directories(dir);
  const std::string again = "source '" + home.root() + "/cfg/fish/config.fish'", seen = told_soon("false");
  std::string transcript = drive(session("fish").argv, {"true", again, again, "false", seen}, env(), dir);
  EXPECT_NE(transcript.find("told-soon"), std::string::npos) << transcript;
  const std::vector<std::string> want = {
      "started true",  "finished true rc=0",  "started " + again, "finished " + again + " rc=0",
      "started " + again, "finished " + again + " rc=0", "started false", "finished false rc=1",
      "started " + seen, "finished " + seen + " rc=0", "started exit", "finished exit rc=0"};
  EXPECT_EQ(told_in(dir, want.size()), want) << transcript;
}

// A line entered at once after a Ctrl-C at fish's prompt is told started and
// finished with its own text. fish runs no start handler for it, only the end
// one: the start was lost, and the end was told with the text and directory
// of the line before.
TEST_F(InteractiveShells, AFishLineEnteredRightAfterACtrlCIsToldWithItsOwnText) {
  const std::string dir = home.root() + "/ctrlc";
  fs::create_directories(dir);
  std::map<std::string, std::optional<std::string>> extra{{"TERM", "xterm"}};
  const auto argv = counting_fish("ctrlc-cfg", "", "", extra);
  const json steps = json::array({json{{"line", "true"}}, json{{"keys", "\x03"}, {"pause", 0.3}}, json{{"line", "false"}},
                                  json{{"keys", "\x03"}, {"pause", 0.3}}, json{{"line", "echo x"}}});
  const std::string transcript = script("ctrlc-cfg", steps, dir, argv, shell_env(extra));
  const std::vector<std::string> want = {"started true",   "finished true rc=0",   "started false", "finished false rc=1",
                                         "started echo x", "finished echo x rc=0", "started exit",  "finished exit rc=0"};
  EXPECT_EQ(told_in(dir, want.size()), want) << transcript;
}

}  // namespace
}  // namespace quarn::test
