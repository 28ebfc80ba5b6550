#!/usr/bin/python3
"""Two builds of quarnd side by side, run in alternation: the emit-to-stream
rate with 1 and with 8 subscribers (BM_Stream_Subscribers) and the rate of
emits dispatched to a Lua handler (BM_Emit_LuaHandler).

One driver measures both daemons: bench_ipc of the second build (or the
binary in QUARN_BENCH_DRIVER), started with QUARND_BINARY set to each
build's daemon/quarnd. A pair runs both builds, the first build first in
odd pairs and second in even ones, so that a change of the machine's load
during a pair weighs on both alike. Every run is pinned with taskset to the
CPUs in QUARN_BENCH_CPUS (default 2-5).

Printed: per figure and build, each pair's value and the median, then the
second build's median as a ratio to the first's.

Usage: bench/compare_builds.py OLD_BUILD NEW_BUILD [PAIRS]   (default 3 pairs)
"""
import json, os, statistics, subprocess, sys

old, new = (os.path.abspath(b) for b in sys.argv[1:3])
pairs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
driver = os.environ.get("QUARN_BENCH_DRIVER", os.path.join(new, "bench", "bench_ipc"))
cpus = os.environ.get("QUARN_BENCH_CPUS", "2-5")
FIGURES = [
    ("BM_Stream_Subscribers/1", "events_per_s", "emit -> 1 stream, events/s"),
    ("BM_Stream_Subscribers/8", "events_per_s", "emit -> 8 streams, events/s"),
    ("BM_Emit_LuaHandler", "events_per_s", "emit -> Lua handler, events/s"),
]


def run(build):
    """The figures of one run of the driver against BUILD's daemon."""
    env = dict(os.environ, QUARND_BINARY=os.path.join(build, "daemon", "quarnd"))
    out = subprocess.run(
        ["taskset", "-c", cpus, driver, "--benchmark_filter=BM_Stream_Subscribers|BM_Emit_LuaHandler",
         "--benchmark_format=json"],
        env=env, check=True, capture_output=True, text=True).stdout
    figures = {}
    for b in json.loads(out)["benchmarks"]:
        name = b["name"].split("/iterations")[0].replace("/real_time", "")
        if b.get("error_occurred"):
            print(f"  {name} against {build}: {b.get('error_message')}", file=sys.stderr)
            continue
        for bench, counter, _ in FIGURES:
            if name == bench and counter in b:
                figures[bench] = b[counter]
    return figures


def main():
    for build in (old, new):
        if not os.access(os.path.join(build, "daemon", "quarnd"), os.X_OK):
            sys.exit(f"no daemon/quarnd in {build}")
    results = {old: [], new: []}
    for p in range(pairs):
        order = (old, new) if p % 2 == 0 else (new, old)
        for build in order:
            results[build].append(run(build))
            shown = ", ".join(f"{k} {v:,.0f}" for k, v in results[build][-1].items())
            print(f"pair {p + 1} {'old' if build == old else 'new'}: {shown}", flush=True)
    print(f"\nold: {old}\nnew: {new}\n{pairs} pairs, pinned to CPUs {cpus}; medians:")
    for bench, _, label in FIGURES:
        medians = []
        for build in (old, new):
            values = [r[bench] for r in results[build] if bench in r]
            medians.append(statistics.median(values) if values else None)
            shown = " ".join(f"{v:,.0f}" for v in values)
            print(f"  {label:32} {'old' if build == old else 'new'} {medians[-1] or 0:>12,.0f}   ({shown})")
        if all(medians):
            print(f"  {'':32} new/old {medians[1] / medians[0]:.3f}")


main()
