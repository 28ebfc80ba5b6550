#!/usr/bin/python3
"""One shell's reports in their order, with many shells at once: SHELLS
(default 20) hooked interactive shells on pseudo-terminals (bash, zsh and
fish in turn), each typing COMMANDS (default 200) command lines as fast as
its prompts come (`: N`, with a `cd sub` and a `cd ..` every tenth line), all
reporting to one real quarnd. Everything published under quarn.terminal. is
read from an event stream; per shell, the events must be exactly those of
its commands, in the order they happened: started, the directory change (at
the prompt after the command in bash, as it happens in zsh and fish),
finished. Printed: events seen, shells whose order held, the first
difference of any other, the time it took and the load average.

Usage: bench/shell_order.py BUILD_DIR [SHELLS] [COMMANDS]
"""
import json, os, socket, sys, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_support import PtyShell, hooked_daemon, set_up

build = os.path.abspath(sys.argv[1])
SHELLS = int(sys.argv[2]) if len(sys.argv) > 2 else 20
COMMANDS = int(sys.argv[3]) if len(sys.argv) > 3 else 200
KINDS = ["bash", "zsh", "fish"]


def lines_of(n):
    out = []
    for i in range(COMMANDS):
        if i % 10 == 3:
            out.append("cd sub")
        elif i % 10 == 7:
            out.append("cd ..")
        else:
            out.append(f": {n}-{i}")
    return out


def expected(kind, base, lines):
    at, want = base, []
    for text in lines:
        to = base + "/sub" if text == "cd sub" else base if text == "cd .." else at
        want.append(f"started {text} @{at}")
        if to != at and kind != "bash":
            want.append(f"cwd {at} -> {to}")
        want.append(f"finished {text} @{at} rc=0")
        if to != at and kind == "bash":
            want.append(f"cwd {at} -> {to}")
        at = to
    want.append(f"started exit @{at}")
    want.append(f"finished exit @{at} rc=0")
    return want


def run_shell(d, n, kind, base, lines, failures):
    os.makedirs(base + "/sub", exist_ok=True)
    argv, env = set_up(build, d.env, os.path.join(d.cfg, "hooks"), kind, True, os.path.dirname(base))
    shell = PtyShell(argv, env, base)
    ok = shell.wait_prompt()
    for text in lines:
        if not ok:
            failures.append(f"shell {n} ({kind}): no prompt")
            break
        shell.type(text)
        ok = shell.wait_prompt()
    shell.close()


def read_stream(path, events, stop):
    s = socket.socket(socket.AF_UNIX)
    s.connect(path)
    f = s.makefile("rb")
    s.sendall(b'{"id":"1","method":"events.subscribe","params":{"filter":"quarn.terminal.**"}}\n')
    f.readline()
    while not stop.is_set():
        line = f.readline()
        if not line:
            break
        e = json.loads(line)
        if "event" in e:
            events.append(e)


with hooked_daemon(build, "quarn-bench-order.") as d:
    events, stop, failures = [], threading.Event(), []
    reader = threading.Thread(target=read_stream, args=(d.sock_path, events, stop), daemon=True)
    reader.start()
    time.sleep(0.5)
    print("load average before: %.2f %.2f %.2f" % os.getloadavg())
    t0 = time.time()
    shells, want = [], {}
    for n in range(SHELLS):
        kind = KINDS[n % len(KINDS)]
        base = os.path.join(d.root, f"s{n}", "cwd")
        lines = lines_of(n)
        want[base] = (kind, expected(kind, base, lines))
        shells.append(threading.Thread(target=run_shell, args=(d, n, kind, base, lines, failures)))
    for t in shells:
        t.start()
    for t in shells:
        t.join()
    total = sum(len(w) for _, w in want.values())
    end = time.time() + 60
    while len(events) < total and time.time() < end:
        time.sleep(0.2)
    time.sleep(1)
    stop.set()
    took = time.time() - t0
    got = {base: [] for base in want}
    for e in events:
        data = e.get("data", {})
        cwd = data.get("cwd", "")
        if e["event"] == "quarn.terminal.cwd.changed":
            told = f"cwd {data.get('prev_cwd')} -> {cwd}"
        else:
            told = ("started " if e["event"].endswith("started") else "finished ") + f"{data.get('cmd')} @{cwd}"
            if "exit_code" in data:
                told += f" rc={data['exit_code']}"
        base = cwd[: cwd.index("/cwd") + 4] if "/cwd" in cwd else None
        if base in got:
            got[base].append(told)
    held = 0
    for base, (kind, w) in want.items():
        if got[base] == w:
            held += 1
            continue
        first = next((i for i, (a, b) in enumerate(zip(got[base], w)) if a != b), min(len(got[base]), len(w)))
        failures.append(f"{base} ({kind}): {len(got[base])} events, {len(w)} expected; first difference at {first}: "
                        f"got {got[base][first:first + 2]}, expected {w[first:first + 2]}")
    print(f"{SHELLS} shells x {COMMANDS} commands: {len(events)} events of {total} expected; "
          f"order held in {held} of {SHELLS} shells; {took:.1f} s")
    print("load average after: %.2f %.2f %.2f" % os.getloadavg())
    for f in failures:
        print(f)
    sys.exit(0 if held == SHELLS and not failures else 1)
