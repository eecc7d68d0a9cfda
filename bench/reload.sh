#!/usr/bin/env bash
# How quickly a running daemon takes up an edited configuration, and what a
# reload of a very large configuration costs. Prints figures; asserts nothing.
#   bench/reload.sh
#   BRIMFETCH=path  binary to measure (default: build-bench/brimfetch)
#   SAVES=n         saves timed for the save -> reload figure (default 15)
#   BIG=n           mappings and jobs of the large configuration (default 10000)
set -euo pipefail
source "$(dirname "$0")/common.sh"

echo "brimfetch: $("$bin" --version 2>/dev/null)"
echo "machine: $(nproc) cores, $(uname -r)"
echo

BIN="$bin" WORK="$work" SAVES="${SAVES:-15}" BIG="${BIG:-10000}" python3 - <<'EOF'
import os, signal, statistics, subprocess, threading, time

bin, work = os.environ["BIN"], os.environ["WORK"]
saves, big = int(os.environ["SAVES"]), int(os.environ["BIG"])
cfg = os.path.join(work, "config.yaml")


class Daemon:
    """The daemon in the background; stderr lines are kept with the time they arrived."""

    def __init__(self):
        self.lines, self.cv = [], threading.Condition()
        self.proc = subprocess.Popen([bin, "daemon", "--config", cfg], stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stderr:
            with self.cv:
                self.lines.append((time.monotonic(), line.rstrip("\n")))
                self.cv.notify_all()

    def wait(self, needle, n=1, bound=120):
        """Time of arrival of the n-th line holding needle."""
        with self.cv:
            ok = self.cv.wait_for(lambda: len(self.matching(needle)) >= n, bound)
            if not ok:
                raise SystemExit(f"no {needle!r} #{n} within {bound}s:\n" + "\n".join(l for _, l in self.lines[-20:]))
            return self.matching(needle)[n - 1]

    def matching(self, needle):
        return [t for t, l in self.lines if needle in l]

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(120)


def small(i, workers=3):
    return (f"# save {i}\nworker:\n    num: {workers}\nsocket:\n    path: {work}/d.sock\n"
            f"tools:\n    default: /bin/true\n")


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


print("== 1. save -> \"reloaded config.yaml\" (the file edited in place; 300 ms settling delay included)")
write(cfg, small(0))
d = Daemon()
d.wait("watching config directory")
took = []
for i in range(1, saves + 1):
    t0 = time.monotonic()
    write(cfg, small(i))
    took.append((d.wait("INFO reloaded config.yaml", i) - t0) * 1000)
d.stop()
print(f"   median {statistics.median(took):.1f} ms   min {min(took):.1f}   max {max(took):.1f}   ({saves} saves)")
print()

print(f"== 2. reload of {big} mappings and {big} jobs, started at once by SIGHUP")


def large(workers):
    out = [f"worker:\n    num: {workers}\nsocket:\n    path: {work}/d.sock\ntools:\n    default: /bin/true\n    map:\n"]
    for i in range(big):
        out.append(f"        - domain: m{i}.example\n          tool: t{i % 50}\n          args: --x {i}\n"
                   f"          max_concurrent: {1 + i % 4}\n")
    out.append("jobs:\n")
    for i in range(big):
        out.append(f"    - interval: {60 + i}m\n      input:\n          url: https://j{i}.example/x\n"
                   f"      output:\n          folder: {work}/out\n")
    return "".join(out)


write(cfg, large(3))
print(f"   file: {os.path.getsize(cfg) / 1e6:.1f} MB")
t0 = time.monotonic()
d = Daemon()
d.wait("watching config directory")
print(f"   start-up to watching: {(time.monotonic() - t0) * 1000:.0f} ms")
loads, fulls = [], []
for i in range(1, 6):
    # A new worker count makes the reload end with a pool swap, which logs
    # last: "reloaded" marks the load, "replaced worker pool" the whole reload.
    write(cfg, large(4 + i % 2))
    t0 = time.monotonic()
    d.proc.send_signal(signal.SIGHUP)
    loads.append((d.wait("INFO reloaded config.yaml", i) - t0) * 1000)
    fulls.append((d.wait("INFO replaced worker pool", i) - t0) * 1000)
d.stop()
print(f"   SIGHUP -> loaded (digest, load, digest): median {statistics.median(loads):.0f} ms")
print(f"   SIGHUP -> whole reload (schedule rebuilt, pool swapped): median {statistics.median(fulls):.0f} ms")
EOF
