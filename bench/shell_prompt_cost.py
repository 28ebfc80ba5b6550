#!/usr/bin/python3
"""What the shell hooks add to a prompt: bash, zsh and fish on a
pseudo-terminal, each without and with the hook (written by the build's
`quarn hooks install-shell`, reporting to a real quarnd through the build's
quarn-emit), typing PROMPTS (default 200) commands `true`, each PAUSE
seconds (default 0.05, $QUARN_BENCH_PAUSE) after the prompt showed, as a
quick typist would: the reports of one command, made in the background, are
then not competing with the next prompt for the processor (with PAUSE 0 they
are, and the figures show how much the machine's processors are shared). Per shell and run: the time from the Enter key to the next
prompt (median and 90th percentile), the difference the hook makes, and for
the hooked run the duration_ms quarnd was told for those commands (the
command's own time: `true` takes none). The load average is printed before
and after: other work on the machine shows in the figures.

Goals: at most 5 ms added per prompt (median and 90th percentile).

Usage: bench/shell_prompt_cost.py BUILD_DIR [PROMPTS] [SHELL ...]
"""
import json, os, pty, re, select, statistics, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_support import Daemon, connect

build = os.path.abspath(sys.argv[1])
PROMPTS = int(sys.argv[2]) if len(sys.argv) > 2 else 200
SHELLS = sys.argv[3:] or ["bash", "zsh", "fish"]
WARMUP = 10
PAUSE = float(os.environ.get("QUARN_BENCH_PAUSE", "0.05"))
PROMPT = re.compile(rb"QP(\d+)> ")


def set_up(d, shell, hooked, where):
    """The start-up file of SHELL in WHERE and its argv and environment."""
    os.makedirs(where, exist_ok=True)
    env = dict(d.env, PATH=os.path.join(build, "cli") + ":" + os.environ["PATH"], TERM="dumb",
               HISTFILE=os.path.join(where, "history"))
    for k in ("SSH_TTY", "SSH_CONNECTION", "SSH_CLIENT", "QUARN_SSH_ANNOUNCED", "PROMPT_COMMAND"):
        env.pop(k, None)
    hooks = os.path.join(d.cfg, "hooks")
    if shell == "bash":
        with open(os.path.join(where, "rc"), "w") as f:
            f.write("PS1='QP\\#> '\n" + (f"source '{hooks}/shell-hook.sh'\n" if hooked else ""))
        return ["bash", "--noprofile", "--rcfile", os.path.join(where, "rc"), "-i"], env
    if shell == "zsh":
        with open(os.path.join(where, ".zshrc"), "w") as f:
            f.write("PS1='QP%!> '\n" + (f"source '{hooks}/shell-hook.sh'\n" if hooked else ""))
        env["ZDOTDIR"] = where
        return ["zsh", "-i"], env
    os.makedirs(os.path.join(where, "fish"), exist_ok=True)
    os.makedirs(os.path.join(where, "data", "fish", "generated_completions"), exist_ok=True)
    with open(os.path.join(where, "fish", "config.fish"), "w") as f:
        f.write("set -g qp_n 0\nfunction qp_count --on-event fish_postexec; set -g qp_n (math $qp_n + 1); end\n"
                "function fish_prompt; printf 'QP%s> ' $qp_n; end\nfunction fish_greeting; end\n" +
                (f"source '{hooks}/shell-hook.fish'\n" if hooked else ""))
    env["XDG_CONFIG_HOME"] = where
    env["XDG_DATA_HOME"] = os.path.join(where, "data")
    return ["fish", "-i"], env


def drive(argv, env, cwd, count):
    """Types `true` COUNT times, each at the prompt; the seconds from each
    Enter to the next prompt."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.execvpe(argv[0], argv, env)
    out = bytearray()
    last = -1

    def wait_prompt():
        nonlocal last
        end = time.time() + 30
        while time.time() < end:
            numbers = [int(n) for n in PROMPT.findall(out[-200:])]
            if numbers and max(numbers) > last:
                last = max(numbers)
                return True
            r, _, _ = select.select([fd], [], [], 1)
            if r:
                try:
                    data = os.read(fd, 65536)
                except OSError:
                    return False
                if not data:
                    return False
                out.extend(data)
        return False

    times = []
    if wait_prompt():
        for _ in range(count):
            time.sleep(PAUSE)
            t0 = time.perf_counter()
            os.write(fd, b"true\r")
            if not wait_prompt():
                break
            times.append(time.perf_counter() - t0)
    os.write(fd, b"exit\r")
    end = time.time() + 10
    while time.time() < end:
        r, _, _ = select.select([fd], [], [], 0.2)
        if r:
            try:
                if not os.read(fd, 65536):
                    break
            except OSError:
                break
    os.waitpid(pid, 0)
    os.close(fd)
    return times


def told_durations(d, cwd):
    s, f = connect(d.sock_path)
    f.write(json.dumps({"id": "1", "method": "events.replay", "params": {"since_ms": 3600000}}).encode() + b"\n")
    f.flush()
    reply = json.loads(f.readline())
    s.close()
    return [e["data"]["duration_ms"] for e in reply.get("result", [])
            if e.get("event") == "quarn.terminal.command.finished" and e["data"].get("cwd") == cwd
            and e["data"].get("cmd") == "true"]


def ms(values, q):
    values = sorted(values)
    return 1000 * (statistics.median(values) if q == 50 else values[min(len(values) - 1, int(len(values) * q / 100))])


with Daemon(build, "quarn-bench-prompt.") as d:
    d.write_config()
    subprocess.run([os.path.join(build, "cli", "quarn"), "hooks", "install-shell", "bash"], env=d.env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    d.start()
    d.wait_for_socket()
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    print(f"{'shell':6} {'run':7} {'median':>8} {'p90':>8}   (ms from Enter to the next prompt, {PROMPTS} prompts)")
    for shell in SHELLS:
        figures = {}
        for hooked in (False, True):
            where = os.path.join(d.root, f"{shell}-{'hooked' if hooked else 'bare'}")
            argv, env = set_up(d, shell, hooked, where)
            times = drive(argv, env, where, PROMPTS + WARMUP)[WARMUP:]
            if len(times) < PROMPTS:
                print(f"{shell}: only {len(times)} prompts came")
                continue
            figures[hooked] = (ms(times, 50), ms(times, 90))
            print(f"{shell:6} {'hook' if hooked else 'no hook':7} {figures[hooked][0]:8.2f} {figures[hooked][1]:8.2f}")
        if len(figures) == 2:
            print(f"{shell:6} {'added':7} {figures[True][0] - figures[False][0]:8.2f} "
                  f"{figures[True][1] - figures[False][1]:8.2f}   (goal: at most 5 ms)")
            time.sleep(1)
            told = told_durations(d, os.path.join(d.root, f"{shell}-hooked"))
            if told:
                print(f"{shell:6} duration_ms told for `true`: median {statistics.median(told)}, max {max(told)}, "
                      f"{len(told)} commands")
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())
