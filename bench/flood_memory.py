#!/usr/bin/python3
"""Memory of a real quarnd through a flood of one source and after it, with
no Lua handler subscribed and, with QUARN_BENCH_STREAM=1, one event stream
client (as a status bar keeps) reading every event:

  compositor  a scripted compositor event socket writing distinct lines as
              fast as the daemon reads them, for FLOOD seconds (default 10)
  podman      a stub `podman` on PATH printing 500,000 distinct records
  file        a watched directory where files are written for FLOOD seconds
  udev        100,000 distinct device adds (each removed 1,000 adds later)
              sent as udev-source messages (needs root; the daemon runs in
              a private network namespace)

For each source the daemon is started with only that adapter, and the
script prints the idle RSS before the flood (the baseline), the peak RSS
during it, the RSS 30 s after it ends, and the context switches per second
of the whole daemon over the 5 s of idle after that.

Usage: bench/flood_memory.py BUILD_DIR [SOURCE ...]
"""
import json, os, socket, struct, subprocess, sys, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from daemon_support import Daemon, PeakRss, connect, rss_kib

build = os.path.abspath(sys.argv[1])
sources = sys.argv[2:] or ["compositor", "podman", "file", "udev"]
FLOOD = float(os.environ.get("QUARN_BENCH_FLOOD_SECONDS", "10"))
AFTER = float(os.environ.get("QUARN_BENCH_AFTER_SECONDS", "30"))
PODMAN_RECORDS = 500_000
UDEV_ADDS = 100_000
STREAM = os.environ.get("QUARN_BENCH_STREAM") == "1"


def read_all(lines):
    """Reads a stream's lines as they come until it ends."""
    while lines.readline():
        pass


def context_switches(pid):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def compositor_line(i):
    forms = ["activewindow>>kitty,shell {i}", "workspace>>{i}", "openwindow>>0x{i:x},2,firefox,Page {i}",
             "closewindow>>0x{i:x}", "windowtitle>>0x{i:x}", "focusedmon>>DP-1,{i}", "activewindowv2>>0x{i:x}",
             "movewindow>>0x{i:x},3"]
    return forms[i % 8].format(i=i)


def murmur2(data):
    m, h = 0x5BD1E995, len(data)
    mask = 0xFFFFFFFF
    i = 0
    while len(data) - i >= 4:
        k = struct.unpack_from("<I", data, i)[0]
        k = (k * m) & mask; k ^= k >> 24; k = (k * m) & mask
        h = (h * m) & mask; h ^= k
        i += 4
    rest = len(data) - i
    if rest == 3: h ^= data[i + 2] << 16
    if rest >= 2: h ^= data[i + 1] << 8
    if rest >= 1:
        h ^= data[i]; h = (h * m) & mask
    h ^= h >> 13; h = (h * m) & mask; h ^= h >> 15
    return h


def udev_message(i, action="add"):
    props = [f"ACTION={action}", f"DEVPATH=/devices/pci0000:00/usb1/1-{i}", "SUBSYSTEM=usb", f"SEQNUM={i + 1}",
             f"DEVNAME=/dev/bus/usb/001/{i % 1000:03d}", "ID_VENDOR_ID=046d", f"ID_MODEL_ID={i % 65536:04x}",
             f"ID_MODEL=Device_{i}", "DEVTYPE=usb_device"]
    body = b"".join(p.encode() + b"\0" for p in props)
    header_size = 40
    # Sizes and offsets in host order; the magic and the hashes in network order.
    header = b"libudev\0" + struct.pack(">I", 0xFEEDCAFE) + struct.pack("<III", header_size, header_size, len(body)) \
        + struct.pack(">III", murmur2(b"usb"), 0, 0) + struct.pack(">I", 0)
    return header + body


def run_source(source):
    daemon = Daemon(build, "qfm")
    server = None
    try:
        root, run = daemon.root, daemon.run_dir
        bindir, watched = os.path.join(root, "bin"), os.path.join(root, "w")
        for d in (bindir, watched):
            os.makedirs(d)
        adapter = {"compositor": "hyprland", "podman": "podman", "file": "filesystem", "udev": "udev"}[source]
        daemon.write_config(enabled=[adapter], adapter_lines={"filesystem": f'roots = ["{watched}"]\n',
                                                               "udev": 'subsystems = ["usb"]\n'})
        daemon.env["PATH"] = bindir + ":" + os.environ.get("PATH", "")
        go = os.path.join(root, "go")
        if source == "compositor":
            os.makedirs(os.path.join(run, "hypr", "b"))
            daemon.env["HYPRLAND_INSTANCE_SIGNATURE"] = "b"
            server = socket.socket(socket.AF_UNIX)
            server.bind(os.path.join(run, "hypr", "b", ".socket2.sock"))
            server.listen(1)
        if source == "podman":
            with open(os.path.join(bindir, "podman"), "w") as f:
                f.write(f"""#!/usr/bin/python3
import json, os, sys, time
while not os.path.exists({go!r}):
    time.sleep(0.05)
out = sys.stdout
for i in range({PODMAN_RECORDS}):
    # The fields of podman 4's records and those of the older Actor form.
    cid, name = "%064x" % i, "c%d" % i
    out.write(json.dumps({{"ID": cid, "Image": "localhost/img:latest", "Name": name, "Status": "start",
                          "Time": "2026-12-15T12:38:46.%09dZ" % i, "Type": "container", "Attributes": {{}},
                          "Action": "start",
                          "Actor": {{"ID": cid, "Attributes": {{"name": name, "image": "localhost/img"}}}}}}) + "\\n")
out.flush()
open({go!r} + ".done", "w").close()
os.execvp("sleep", ["sleep", "100000"])
""")
            os.chmod(os.path.join(bindir, "podman"), 0o755)
        if source == "udev":
            daemon.start(["unshare", "-n", "--"])
        else:
            daemon.start()
        pid = daemon.pid
        daemon.wait_for_socket()
        conn = None
        if source == "compositor":
            server.settimeout(10)
            conn, _ = server.accept()
        stream = None
        if STREAM:
            stream, lines = connect(daemon.sock_path)
            lines.write(b'{"id":"s","method":"events.subscribe","params":{"filter":"*"}}\n')
            lines.flush()
            threading.Thread(target=read_all, args=(lines,), daemon=True).start()
        time.sleep(3)
        idle = rss_kib(pid)
        sampler = PeakRss(pid, 0.02)
        sampler.start()
        t0 = time.monotonic()
        if source == "compositor":
            i = 0
            while time.monotonic() - t0 < FLOOD:
                chunk = "".join(compositor_line(k) + "\n" for k in range(i, i + 2000))
                conn.sendall(chunk.encode())
                i += 2000
            count = f"{i} lines"
        elif source == "podman":
            open(go, "w").close()
            while not os.path.exists(go + ".done"):
                time.sleep(0.05)
            # The stub has printed everything; the daemon is through once its
            # CPU time stops growing.
            last, still = -1, 0
            while still < 10:
                time.sleep(0.1)
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                cpu = int(fields[11]) + int(fields[12])
                still = still + 1 if cpu == last else 0
                last = cpu
            count = f"{PODMAN_RECORDS} records"
        elif source == "file":
            n = 0
            while time.monotonic() - t0 < FLOOD:
                with open(os.path.join(watched, f"f{n % 20000}.txt"), "w") as f:
                    f.write(str(n))
                n += 1
            count = f"{n} file writes"
        elif source == "udev":
            # Sent from inside the daemon's network namespace.
            code = (f"import socket, sys\n"
                    f"s = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 15)\n"
                    f"s.bind((0, 0))\n"
                    f"data = sys.stdin.buffer.read()\n"
                    f"import struct\n"
                    f"off = 0\n"
                    f"while off < len(data):\n"
                    f"    n = struct.unpack_from('<I', data, off)[0]\n"
                    f"    s.sendto(data[off + 4:off + 4 + n], (0, 2))\n"
                    f"    off += 4 + n\n")
            # Each device leaves again 1,000 adds later: the state keeps a
            # realistic number of devices, and the flood its distinct events.
            def messages():
                for i in range(UDEV_ADDS):
                    yield udev_message(i)
                    if i >= 1000:
                        yield udev_message(i - 1000, "remove")
            blob = b"".join(struct.pack("<I", len(m)) + m for m in messages())
            subprocess.run(["nsenter", "-t", str(pid), "-n", "/usr/bin/python3", "-c", code], input=blob, check=True)
            count = f"{UDEV_ADDS} adds"
        flood_end = time.monotonic()
        time.sleep(AFTER)
        sampler.stop()
        after = rss_kib(pid)
        c0 = context_switches(pid)
        time.sleep(5)
        switches = (context_switches(pid) - c0) / 5
        print(f"{source:10s} {count:>22s}: idle {idle / 1024:6.1f} MiB, peak {sampler.peak / 1024:6.1f} MiB, "
              f"{AFTER:.0f} s after {after / 1024:6.1f} MiB ({after / idle:4.2f}x idle), "
              f"idle context switches {switches:.1f}/s", flush=True)
        if conn:
            conn.close()
        if stream:
            stream.close()
    finally:
        daemon.close()
        if server:
            server.close()


print("targets: peak < 128 MiB; 30 s after the flood within 2x idle; 0 context switches/s idle", flush=True)
for s in sources:
    run_source(s)
