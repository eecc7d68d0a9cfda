#!/usr/bin/env python3
"""The daemon under load for a long time: steady submissions over the
socket, two jobs firing every second, the configuration rewritten every few
seconds (in place and by rename, so the pool is swapped), fake tools that
succeed, fail, die by a signal or hang; then SIGTERM. Checks that nothing
accepted is lost or run twice, that threads and descriptors do not grow and,
under ThreadSanitizer, that no report was written. Exit status 0 when every
check holds.

usage: soak.py BINARY [SECONDS]"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))
import unixhttp  # noqa: E402

BOUND = 120.0  # generous: the daemon may run under a sanitizer on a busy machine
RELOAD_EVERY = 3.0
SUBMIT_PAUSE = 0.1
WARMUP = 10.0

# Fake tools: each writes one line (one O_APPEND write) naming itself and the
# URL before it does anything else, so a hung or killed call is counted too.
RECORD = '''#!/bin/sh
u=
for a; do case $a in https://*) u=$a;; esac; done
printf '%s %s\\n' "{name}" "$u" >> "$SOAK_RUNS"
'''
TOOLS = {
    "ok": "exit 0\n",
    "fail": "echo 'it failed' >&2\nexit 3\n",
    "sig": "kill -KILL $$\n",
    # exec: whoever kills the tool kills the sleeping process itself.
    "hang": 'echo $$ > "$SOAK_RUNS.hung.$$"\nexec sleep 1000000\n',
}


class Soak:
    def __init__(self, binary, seconds, work):
        self.binary = binary
        self.seconds = seconds
        self.work = work
        self.sock = os.path.join(work, "d.sock")
        self.config = os.path.join(work, "config.yaml")
        self.runs = os.path.join(work, "runs.log")
        self.log = os.path.join(work, "daemon.log")
        self.generation = 0
        self.accepted = []  # URLs answered with {"queued":1}
        self.refused = []  # URLs answered otherwise
        self.submissions = 0
        self.reloads_written = 0
        self.failures = []
        self.health = []
        self.stop = threading.Event()
        self.paused = threading.Event()
        self.lock = threading.Lock()

    # --- set-up --------------------------------------------------------
    def write_tools(self):
        bindir = os.path.join(self.work, "bin")
        os.makedirs(bindir)
        for name, body in TOOLS.items():
            path = os.path.join(bindir, name)
            with open(path, "w") as f:
                f.write(RECORD.replace("{name}", name) + body)
            os.chmod(path, 0o755)
        for d in ("home", "output", "out"):
            os.makedirs(os.path.join(self.work, d))
        return bindir

    def yaml(self, workers, cap):
        self.generation += 1
        return f"""# generation {self.generation}
worker:
    num: {workers}
tools:
    default: ok
    map:
        - domain: ok.example
          tool: ok
          max_concurrent: {cap}
        - domain: fail.example
          tool: fail
        - domain: sig.example
          tool: sig
        - domain: hang.example
          tool: hang
socket:
    path: {self.sock}
jobs:
    - interval: 1s
      input:
          url: https://job.example/interval
      output:
          folder: {self.work}/out
    - occurrence: "@every 1s"
      input:
          url: https://job.example/occurrence
      output:
          folder: {self.work}/out
"""

    def save(self, text, by_rename):
        if by_rename:
            tmp = self.config + ".tmp"
            with open(tmp, "w") as f:
                f.write(text)
            os.rename(tmp, self.config)
        else:
            with open(self.config, "r+") as f:
                f.truncate(0)
                f.write(text)

    # --- observation ---------------------------------------------------
    def log_count(self, needle):
        with open(self.log, errors="replace") as f:
            return sum(1 for line in f if needle in line)

    def wait(self, what, done, bound=BOUND):
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            if done():
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        self.failures.append(f"gave up waiting for {what}")
        return False

    def run_lines(self):
        try:
            with open(self.runs) as f:
                return [line.rstrip("\n").split(" ", 1) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def quiet_counts(self):
        """Threads and descriptors at a quiet moment: submissions paused, the
        fewest seen over a few seconds (jobs still fire every second)."""
        self.paused.set()
        threads, fds = 1 << 30, 1 << 30
        deadline = time.monotonic() + 4
        while time.monotonic() < deadline:
            threads = min(threads, unixhttp.threads_of(self.proc.pid))
            fds = min(fds, unixhttp.fds_of(self.proc.pid))
            time.sleep(0.02)
        self.paused.clear()
        return threads, fds

    # --- load ----------------------------------------------------------
    def submit(self, url):
        status, body = unixhttp.request(self.sock, "POST", "/submit", '{"url":"%s"}' % url, timeout=BOUND)
        with self.lock:
            self.submissions += 1
            m = re.search(rb'"queued":(\d+)', body)
            if status == 200 and m and int(m.group(1)) == 1:
                self.accepted.append(url)
            else:
                self.refused.append(url)
                self.failures.append(f"submission of {url} answered {status} {body!r}")

    def submitter(self):
        kinds = ["ok"] * 7 + ["fail"] * 2 + ["sig"]
        i = 0
        while not self.stop.is_set():
            if self.paused.is_set():
                time.sleep(0.05)
                continue
            kind = kinds[i % len(kinds)]
            i += 1
            try:
                self.submit(f"https://{kind}.example/s{i}")
            except OSError as e:
                with self.lock:
                    self.failures.append(f"submission {i}: {e}")
            time.sleep(SUBMIT_PAUSE)

    def health_probe(self):
        while not self.stop.is_set():
            try:
                self.health.append(unixhttp.timed_health(self.sock, timeout=BOUND))
            except OSError as e:
                with self.lock:
                    self.failures.append(f"/health: {e}")
            time.sleep(0.5)

    def reloader(self):
        shapes = [(3, 1), (2, 2), (4, 3), (3, 2)]
        i = 0
        while not self.stop.wait(RELOAD_EVERY):
            workers, cap = shapes[i % len(shapes)]
            with self.lock:
                if self.paused.is_set():
                    continue
                self.save(self.yaml(workers, cap), by_rename=i % 2 == 1)
                self.reloads_written += 1
            i += 1

    # --- the run -------------------------------------------------------
    def run(self):
        bindir = self.write_tools()
        env = {
            "HOME": os.path.join(self.work, "home"),
            "PATH": bindir + ":/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "SOAK_RUNS": self.runs,
            "TSAN_OPTIONS": "halt_on_error=0 exitcode=66 second_deadlock_stack=1",
        }
        with open(self.config, "w") as f:
            f.write(self.yaml(3, 2))
        logf = open(self.log, "w")
        self.proc = subprocess.Popen([self.binary, "daemon", "--config", self.config], cwd=self.work, env=env,
                                     stdin=subprocess.DEVNULL, stdout=logf, stderr=subprocess.STDOUT)
        try:
            return self.drive()
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            logf.close()

    def drive(self):
        if not self.wait("the daemon to watch its folder", lambda: self.log_count("watching config directory") > 0):
            return self.report(None, None, None)

        # Warm-up. Hung tools go first, and the pool they run in is replaced at
        # once, so they sit in a replaced pool's drain for the whole run. Each
        # keeps its worker and that pool's drain thread until the stop, so
        # this happens before the baseline is counted.
        hung = ["https://hang.example/h1", "https://hang.example/h2"]
        for url in hung:
            self.submit(url)
        self.wait("the hung tools to start",
                  lambda: sum(1 for t, u in self.run_lines() if t == "hang") == len(hung))
        swaps = self.log_count("replaced worker pool")
        self.save(self.yaml(4, 2), by_rename=True)
        self.wait("the pool to be replaced", lambda: self.log_count("replaced worker pool") > swaps)

        workers = [threading.Thread(target=f) for f in (self.submitter, self.reloader, self.health_probe)]
        for t in workers:
            t.start()
        time.sleep(WARMUP)
        baseline_config = (3, 2)
        self.settle(baseline_config)
        start = self.quiet_counts()
        started_at = time.monotonic()
        print(f"soak: baseline threads={start[0]} fds={start[1]}; running {self.seconds} s", flush=True)
        while time.monotonic() - started_at < self.seconds and self.proc.poll() is None:
            time.sleep(min(30, max(0.1, self.seconds - (time.monotonic() - started_at))))
            print(f"soak: {int(time.monotonic() - started_at)} s, {self.submissions} submissions, "
                  f"{len(self.run_lines())} tasks run, threads {unixhttp.threads_of(self.proc.pid)}, "
                  f"fds {unixhttp.fds_of(self.proc.pid)}, VmRSS {unixhttp.status_kb(self.proc.pid, 'VmRSS')} kB",
                  flush=True)
        self.stop.set()
        for t in workers:
            t.join()
        if self.proc.poll() is not None:
            self.failures.append(f"the daemon ended early with status {self.proc.returncode}")
            return self.report(start, None, None)
        self.settle(baseline_config)
        end = self.quiet_counts()
        firings = self.firings()
        rss = unixhttp.status_kb(self.proc.pid, "VmHWM")

        self.proc.send_signal(signal.SIGTERM)
        # The stop waits for every tool that was started, the hung ones in
        # replaced pools too: once everything else has run, end them here.
        self.wait("every accepted URL to be run",
                  lambda: set(self.accepted) <= {u for _, u in self.run_lines()}, bound=BOUND * 5)
        for name in os.listdir(self.work):
            if name.startswith("runs.log.hung."):
                try:
                    os.kill(int(name.rsplit(".", 1)[1]), signal.SIGKILL)
                except ProcessLookupError:
                    pass
        try:
            status = self.proc.wait(timeout=BOUND * 5)
        except subprocess.TimeoutExpired:
            self.failures.append("the daemon did not stop after SIGTERM")
            status = None
        return self.report(start, end, (status, firings, rss))

    def settle(self, shape):
        """Puts the configuration of the baseline back and waits for its reload."""
        self.paused.set()
        with self.lock:
            before = self.log_count("reloaded config.yaml")
            self.save(self.yaml(*shape), by_rename=False)
        self.wait("the settling reload", lambda: self.log_count("reloaded config.yaml") > before)
        # A swap it caused drains in the background: let that end first.
        time.sleep(1)

    def firings(self):
        try:
            _, body = unixhttp.request(self.sock, "GET", "/metrics", timeout=BOUND)
        except OSError as e:
            self.failures.append(f"/metrics: {e}")
            return {}
        out = Counter()
        for m in re.finditer(rb'brimfetch_job_firings_total\{job="\d+",outcome="(\w+)"\} (\d+)', body):
            out[m.group(1).decode()] += int(m.group(2))
        return out

    # --- checks --------------------------------------------------------
    def report(self, start, end, final):
        lines = self.run_lines()
        per_url = Counter(u for _, u in lines)
        accepted = set(self.accepted)
        never = [u for u in accepted if per_url[u] == 0]
        twice = [u for u, n in per_url.items() if n > 1 and not u.startswith("https://job.example/")]
        strangers = [u for u in per_url if u not in accepted and not u.startswith("https://job.example/")]
        job_runs = sum(n for u, n in per_url.items() if u.startswith("https://job.example/"))
        by_tool = Counter(t for t, u in lines if not u.startswith("https://job.example/"))
        log = open(self.log, errors="replace").read()
        tsan = log.count("WARNING: ThreadSanitizer")
        reloads = log.count("INFO reloaded config.yaml")
        swaps = log.count("replaced worker pool")

        print("\n=== soak summary ===")
        print(f"duration            {self.seconds} s after a {WARMUP:.0f} s warm-up")
        print(f"submissions         {self.submissions} (accepted {len(self.accepted)}, refused {len(self.refused)})")
        print(f"tasks run           {len(lines)} (submitted: {dict(by_tool)}; job firings run: {job_runs})")
        if final:
            print(f"firings (metrics)   {dict(final[1])}")
        print(f"reloads             {self.reloads_written + 3} written, {reloads} logged, {swaps} pool swaps")
        if start:
            print(f"threads             start {start[0]}" + (f", end {end[0]}" if end else ""))
            print(f"descriptors         start {start[1]}" + (f", end {end[1]}" if end else ""))
        if final:
            print(f"peak RSS (VmHWM)    {final[2]} kB")
        if self.health:
            print(f"/health             {len(self.health)} probes, p50 {unixhttp.percentile(self.health, 50):.2f} ms, "
                  f"p99 {unixhttp.percentile(self.health, 99):.2f} ms, max {max(self.health):.2f} ms")
        print(f"sanitizer reports   {tsan}")
        print(f"exit status         {final[0] if final else 'n/a'}")

        if never:
            self.failures.append(f"{len(never)} accepted URL(s) never ran, e.g. {sorted(never)[:3]}")
        if twice:
            self.failures.append(f"{len(twice)} URL(s) ran more than once, e.g. {sorted(twice)[:3]}")
        if strangers:
            self.failures.append(f"{len(strangers)} URL(s) ran that were not accepted, e.g. {sorted(strangers)[:3]}")
        if tsan:
            self.failures.append(f"{tsan} ThreadSanitizer report(s) in {self.log}")
        if start and end:
            if end[0] > start[0]:
                self.failures.append(f"threads grew from {start[0]} to {end[0]}")
            if end[1] > start[1]:
                self.failures.append(f"descriptors grew from {start[1]} to {end[1]}")
        if final and final[0] != 0:
            self.failures.append(f"the daemon exited with status {final[0]}")
        if final and job_runs < final[1].get("ok", 0):
            self.failures.append(f"job firings ran {job_runs} task(s), fewer than the firings counted")
        for f in self.failures[:20]:
            print(f"FAIL {f}")
        print("soak: " + ("FAILED" if self.failures else "passed"))
        return 1 if self.failures else 0


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary = os.path.realpath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 600
    keep = os.environ.get("SOAK_KEEP")
    work = tempfile.mkdtemp(prefix="brimfetch-soak-")
    rc = Soak(binary, seconds, work).run()
    if rc == 0 and not keep:
        subprocess.run(["rm", "-rf", work])
    else:
        print(f"soak: files kept in {work}")
    return rc


if __name__ == "__main__":
    sys.exit(main())
