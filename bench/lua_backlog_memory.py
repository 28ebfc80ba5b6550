#!/usr/bin/python3
"""Memory of a real quarnd while its Lua handler waits in os.execute and the
events meant for it pile up behind it:

  emit   EMITS (default 4,000) "emit" requests of an event whose data holds
         a 500 KB text, sent on one connection, their replies read as they
         come
  title  TITLES (default 60,000) window-title changes of 4 KB ("activewindow"
         lines, each with a title of its own) from a scripted compositor
         event socket, as a web page that sets its title on a timer makes

The handler subscribed to them waits in os.execute until the script lets it
go (after the last reply, or once the compositor's lines are all written and
the daemon's CPU time has stopped growing). Printed per run: the daemon's
RSS when idle before, its peak while the events come and the handler waits,
and its RSS once the handler has been let go and the daemon is idle again.

Run it against two builds to compare (the machine's other load shows in
the figures: repeat the runs).

Usage: bench/lua_backlog_memory.py BUILD_DIR [RUN ...]   (runs: emit, title)
"""
import os, socket, sys, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_support import Daemon, PeakRss, connect, rss_kib

build = os.path.abspath(sys.argv[1])
runs = sys.argv[2:] or ["emit", "title"]
EMITS = int(os.environ.get("QUARN_BENCH_EMITS", "4000"))
TITLES = int(os.environ.get("QUARN_BENCH_TITLES", "60000"))

HANDLER = """
quarn.on('%s', function()
  os.execute('while [ ! -e "$HOME/go" ]; do sleep 0.05; done')
end)
"""


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def settle(pid, still_for=10):
    """Waits until the daemon's CPU time has not grown for STILL_FOR tenths
    of a second."""
    last, still = -1, 0
    while still < still_for:
        time.sleep(0.1)
        cpu = cpu_ticks(pid)
        still = still + 1 if cpu == last else 0
        last = cpu


def read_replies(lines, count, done):
    for _ in range(count):
        if not lines.readline():
            break
    done.set()


def run(kind):
    daemon = Daemon(build, "qlb")
    server = None
    try:
        if kind == "title":
            os.makedirs(os.path.join(daemon.run_dir, "hypr", "b"))
            daemon.env["HYPRLAND_INSTANCE_SIGNATURE"] = "b"
            server = socket.socket(socket.AF_UNIX)
            server.bind(os.path.join(daemon.run_dir, "hypr", "b", ".socket2.sock"))
            server.listen(1)
        daemon.write_config(enabled=["hyprland"] if kind == "title" else [])
        with open(os.path.join(daemon.cfg, "init.lua"), "w") as f:
            f.write(HANDLER % ("bench.large" if kind == "emit" else "quarn.window.**"))
        daemon.start()
        pid = daemon.pid
        daemon.wait_for_socket()
        conn = None
        if kind == "title":
            server.settimeout(10)
            conn, _ = server.accept()
        time.sleep(3)
        idle = rss_kib(pid)
        sampler = PeakRss(pid, 0.02)
        sampler.start()
        t0 = time.monotonic()
        if kind == "emit":
            sock, lines = connect(daemon.sock_path)
            done = threading.Event()
            threading.Thread(target=read_replies, args=(lines, EMITS, done), daemon=True).start()
            blob = "x" * 500_000
            for i in range(EMITS):
                lines.write(b'{"id":"%d","method":"emit","params":{"event":"bench.large","data":{"n":%d,"blob":"%s"}}}\n'
                            % (i, i, blob.encode()))
            lines.flush()
            done.wait()
            sock.close()
            count = f"{EMITS} emits of 500 KB"
        else:
            title = "t" * 4096
            i = 0
            while i < TITLES:
                n = min(1000, TITLES - i)
                conn.sendall("".join(f"activewindow>>firefox,{k} {title}\n" for k in range(i, i + n)).encode())
                i += n
            settle(pid)
            count = f"{TITLES} title changes of 4 KB"
        took = time.monotonic() - t0
        open(os.path.join(daemon.home, "go"), "w").close()
        settle(pid)
        sampler.stop()
        after = rss_kib(pid)
        print(f"{kind}: {count} in {took:.1f} s: idle {idle / 1024:.1f} MiB, peak {sampler.peak / 1024:.1f} MiB, "
              f"after the handler returned {after / 1024:.1f} MiB")
        if conn:
            conn.close()
    finally:
        if server:
            server.close()
        daemon.close()


for kind in runs:
    run(kind)
