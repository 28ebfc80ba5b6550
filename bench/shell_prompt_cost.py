#!/usr/bin/python3
"""What the shell hooks add to a prompt: bash, zsh and fish on a
pseudo-terminal, each without and with the hook (written by the build's
`quarn hooks install-shell`, reporting to a real quarnd through the build's
quarn-emit), typing PROMPTS (default 200) commands `true`, each PAUSE
seconds (default 0.05, $QUARN_BENCH_PAUSE) after the prompt showed, as a
quick typist would: the reports of one command, made in the background, are
then not competing with the next prompt for the processor (with PAUSE 0 they
are, and the figures show how much the machine's processors are shared).
The shell without the hook and the one with it run side by side, typed in
turns of BLOCK prompts (default 20, $QUARN_BENCH_BLOCK), so that a change
of the machine's load weighs on both alike. Per shell and run: the time
from the Enter key to the next prompt (median and 90th percentile), the
difference the hook makes, and for the hooked run the duration_ms quarnd was
told for those commands (the command's own time: `true` takes none). The load average is printed before
and after: other work on the machine shows in the figures.

Goals: at most 5 ms added per prompt (median and 90th percentile).

Usage: bench/shell_prompt_cost.py BUILD_DIR [PROMPTS] [SHELL ...]
"""
import json, os, statistics, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_support import connect
from shell_support import PtyShell, hooked_daemon, set_up

build = os.path.abspath(sys.argv[1])
PROMPTS = int(sys.argv[2]) if len(sys.argv) > 2 else 200
SHELLS = sys.argv[3:] or ["bash", "zsh", "fish"]
WARMUP = 10
BLOCK = int(os.environ.get("QUARN_BENCH_BLOCK", "20"))
PAUSE = float(os.environ.get("QUARN_BENCH_PAUSE", "0.05"))


def prompts(shell, count):
    """Types `true` COUNT times into SHELL, each at the prompt; the seconds
    from each Enter to the next prompt."""
    times = []
    for _ in range(count):
        time.sleep(PAUSE)
        t0 = time.perf_counter()
        shell.type("true")
        if not shell.wait_prompt(30):
            break
        times.append(time.perf_counter() - t0)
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


with hooked_daemon(build, "quarn-bench-prompt.") as d:
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    print(f"{'shell':6} {'run':7} {'median':>8} {'p90':>8}   (ms from Enter to the next prompt, {PROMPTS} prompts)")
    for shell in SHELLS:
        figures, shells = {}, {}
        for hooked in (False, True):
            where = os.path.join(d.root, f"{shell}-{'hooked' if hooked else 'bare'}")
            argv, env = set_up(build, d.env, os.path.join(d.cfg, "hooks"), shell, hooked, where)
            shells[hooked] = PtyShell(argv, env, where)
        times = {False: [], True: []}
        if all(s.wait_prompt(30) for s in shells.values()):
            # Blocks of BLOCK prompts, one shell then the other, so that both
            # see the same load; the first WARMUP of each are not counted.
            for _ in range(-(-(PROMPTS + WARMUP) // BLOCK)):
                for hooked in (False, True):
                    times[hooked] += prompts(shells[hooked], BLOCK)
        for hooked in (False, True):
            shells[hooked].close()
            counted = times[hooked][WARMUP:WARMUP + PROMPTS]
            if len(counted) < PROMPTS:
                print(f"{shell}: only {len(counted)} prompts came")
                continue
            figures[hooked] = (ms(counted, 50), ms(counted, 90))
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
