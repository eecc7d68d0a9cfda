"""The real daemon in a temporary folder, with the fake tools of tests/web/tools,
and a headless Chromium driving its page. Shared by the browser test and the
page's benchmark."""

import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77


def skip(why):
    print(f"SKIP: {why}", flush=True)
    sys.exit(SKIP)


def find_browser():
    """Chromium, chromedriver and selenium, or a skip naming what is missing."""
    try:
        import selenium  # noqa: F401
    except ImportError:
        skip("python3-selenium is not installed (scripts/deps.sh installs it)")
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver") or (
        "/usr/bin/chromedriver" if os.access("/usr/bin/chromedriver", os.X_OK) else None)
    if not chromium:
        skip("chromium is not installed (scripts/deps.sh installs it)")
    if not driver:
        skip("chromedriver is not installed (package chromium-driver)")
    return chromium, driver


def start_browser(chromium, driver, width=1280, height=900):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    opts = webdriver.ChromeOptions()
    opts.binary_location = chromium
    for a in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
              "--no-first-run", "--disable-extensions", f"--window-size={width},{height}"):
        opts.add_argument(a)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(driver), options=opts)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, done, bound=60.0, step=0.05):
    """Polls `done` until it holds; fails naming `what` after `bound` seconds."""
    end = time.monotonic() + bound
    while True:
        v = done()
        if v:
            return v
        if time.monotonic() > end:
            raise AssertionError(f"timed out after {bound:.0f}s waiting for {what}")
        time.sleep(step)


class Daemon:
    """brimfetch daemon with an HTTP listener on 127.0.0.1, in a folder of its own.

    Tools by domain: finish.example -> finish (one at a time; each ends when
    release(name) is called), fail.example -> fail (fails with a reason),
    block.example -> block (runs until killed), quick.example -> quick; and
    a job, "nightly", at 03:00."""

    def __init__(self, binary, tools, extra_config="", workers=4):
        self.binary = os.path.abspath(binary)
        self.tools = os.path.abspath(tools)
        self.root = tempfile.mkdtemp(prefix="brimfetch-web-")
        self.port = free_port()
        self.origin = f"http://127.0.0.1:{self.port}"
        self.config = os.path.join(self.root, "config.yaml")
        self.fake = os.path.join(self.root, "fake")
        for d in ("home", "output", "state", "fake/started", "fake/release"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        with open(self.config, "w") as f:
            f.write(f"""worker:
    num: {workers}
tools:
    default: quick
    map:
        - domain: finish.example
          tool: finish
          max_concurrent: 1
        - domain: fail.example
          tool: fail
          max_concurrent: 2
        - domain: block.example
          tool: block
          max_concurrent: 2
        - domain: quick.example
          tool: quick
          max_concurrent: {workers}
state:
    dir: {self.root}/state
socket:
    path: {self.root}/d.sock
output:
    folder: {self.root}/output
shutdown:
    drain: running
jobs:
    - name: nightly
      occurrence: "0 3 * * *"
      input:
          url: https://quick.example/nightly
      output:
          folder: {self.root}/output
http:
    listen: "127.0.0.1:{self.port}"
{extra_config}""")
        self.env = {
            "HOME": os.path.join(self.root, "home"),
            "PATH": f"{self.tools}:/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "TZ": "UTC",
            "WEB_FAKE_DIR": self.fake,
        }
        self.proc = None
        self.log_path = os.path.join(self.root, "daemon.log")

    def start(self):
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([self.binary, "daemon", "--config", self.config], env=self.env,
                                     cwd=self.root, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT)

        def listening():
            if self.proc.poll() is not None:
                raise AssertionError(f"the daemon exited with {self.proc.returncode}:\n{self.output()}")
            if "unknown key ignored key=http " in self.output():
                raise AssertionError("this brimfetch has no HTTP listener (it ignores the http key)")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_until(f"the daemon to listen on port {self.port}", listening, bound=60)
        return self

    def output(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def token(self):
        r = subprocess.run([self.binary, "token", "--config", self.config], env=self.env, cwd=self.root,
                           capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise AssertionError(f"brimfetch token failed ({r.returncode}): {r.stderr}")
        return r.stdout.strip()

    def call(self, method, path, body=None):
        """One request on the daemon's Unix socket: (status, decoded JSON)."""
        conn = _UnixConnection(os.path.join(self.root, "d.sock"))
        try:
            data = None if body is None else json.dumps(body)
            conn.request(method, path, body=data, headers={"Content-Type": "application/json"} if data else {})
            r = conn.getresponse()
            raw = r.read()
            return r.status, json.loads(raw) if raw else None
        finally:
            conn.close()

    def release(self, name):
        open(os.path.join(self.fake, "release", name), "w").close()

    def started(self, name):
        return os.path.exists(os.path.join(self.fake, "started", name))

    def stop(self):
        """SIGTERM by pid; SIGKILL if it is still there after a generous wait."""
        if self.proc is None or self.proc.poll() is not None:
            return self.proc.returncode if self.proc else None
        # Tools still running would keep a draining daemon waiting.
        self.release("all")
        try:
            _, page = self.call("GET", "/v1/tasks?state=running&limit=1000")
            for t in page["tasks"]:
                self.call("DELETE", f"/v1/tasks/{t['id']}")
        except (OSError, ValueError, KeyError):
            pass
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait(timeout=30)
        finally:
            self.log.close()

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class _UnixConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost", timeout=60)
        self.path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(60)
        self.sock.connect(self.path)
