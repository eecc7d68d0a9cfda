#!/usr/bin/env python3
"""The daemon's page in a real (headless) Chromium, against the real daemon
and the fake tools of tests/web/tools: the login, tasks going queued ->
running -> done live, cancel, retry, pause and resume, the history's
filters and pages, the bookmarklet's prefilled page, and logging out.

Exits 77 (a skip for ctest) when chromium, chromedriver or selenium are
missing. Screenshots go to $BRIMFETCH_ARTIFACTS (else --artifacts)."""

import argparse
import os
import sys
import time
import traceback
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

BOUND = 60  # seconds for anything the page waits for


class Page:
    def __init__(self, driver, daemon, artifacts):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
        self.By = By
        self.d = driver
        self.daemon = daemon
        self.origin = daemon.origin
        self.artifacts = artifacts
        self.wait = WebDriverWait(driver, BOUND, poll_frequency=0.05)

    def until(self, what, cond):
        from selenium.common.exceptions import TimeoutException
        try:
            return self.wait.until(lambda d: cond())
        except TimeoutException:
            raise AssertionError(f"timed out after {BOUND}s waiting for {what}") from None

    def el(self, id_):
        return self.d.find_element(self.By.ID, id_)

    def path(self):
        return urllib.parse.urlsplit(self.d.current_url).path

    def shot(self, name):
        self.d.save_screenshot(os.path.join(self.artifacts, name + ".png"))

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def rows(self, list_id, url=None):
        """The rows of the list `list_id` (those that show `url`), as (id, state, text),
        read at one go: the page redraws rows as events come."""
        return self.js("""
            return [...document.querySelectorAll('#' + arguments[0] + ' > li[data-task-id]')]
              .filter((li) => arguments[1] === null || li.querySelector('.url').textContent === arguments[1])
              .map((li) => [li.dataset.taskId, li.dataset.state, li.textContent]);""", list_id, url)

    def row_in(self, list_id, url, state):
        """Waits until `list_id` shows `url` in `state`; its task id."""
        def found():
            for id_, s, _ in self.rows(list_id, url):
                if s == state:
                    return id_
            return None
        return self.until(f"{url} {state} in #{list_id}", found)

    def gone_from(self, list_id, url):
        self.until(f"{url} to leave #{list_id}", lambda: not self.rows(list_id, url))

    def click(self, css):
        """Clicks the element `css` selects, found again if the page redrew it."""
        from selenium.common.exceptions import StaleElementReferenceException

        def clicked():
            try:
                self.d.find_element(self.By.CSS_SELECTOR, css).click()
                return True
            except StaleElementReferenceException:
                return False
        self.until(f"a click on {css}", clicked)

    def click_in_row(self, list_id, task_id, action):
        self.click(f'#{list_id} > li[data-task-id="{task_id}"] button[data-action="{action}"]')

    def view(self, name):
        self.el(f"tab-{name}").click()
        self.until(f"the {name} view", lambda: self.el(f"view-{name}").is_displayed())

    def add(self, *urls, tool=None):
        self.view("queue")
        box = self.el("add-urls")
        box.clear()
        box.send_keys("\n".join(urls))
        if tool is not None:
            from selenium.webdriver.support.ui import Select
            Select(self.el("add-tool")).select_by_value(tool)
        # The page empties the line when the form is sent.
        self.el("add-submit").click()
        self.until("the page to say the URLs were queued", lambda: self.el("add-result").text.startswith("Queued"))
        return self.el("add-result").text

    def api_task(self, task_id):
        status, body = self.daemon.call("GET", f"/v1/tasks/{task_id}")
        assert status == 200, (status, body)
        return body


def login_refuses_a_wrong_token(p):
    p.d.get(p.origin + "/")
    p.until("the login page", lambda: p.path() == "/login")
    assert p.d.find_elements(p.By.ID, "login-form"), \
        "the daemon serves a login form of its own, not the page's login.html: are the page files wired in?"
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(p.d.current_url).query)
    assert query.get("next") == ["/"], p.d.current_url
    p.shot("login")
    p.el("login-token").send_keys("not-" + p.token)
    p.el("login-submit").click()
    alert = p.until("the wrong token's error", lambda: p.d.find_elements(p.By.CSS_SELECTOR, "p.error[role=alert]"))
    assert alert[0].text.strip(), "the error says nothing"
    assert p.path() == "/login", p.d.current_url
    assert not [c for c in p.d.get_cookies() if c["name"] == "brimfetch_session"], p.d.get_cookies()
    # The next page to go to survives the failed attempt.
    assert p.d.find_element(p.By.NAME, "next").get_attribute("value") == "/"


def login_with_the_token(p):
    box = p.el("login-token")
    box.clear()
    box.send_keys(p.token)
    p.el("login-submit").click()
    p.until("the queue page after logging in", lambda: p.path() == "/" and p.js(
        "return document.documentElement.dataset.ready === 'true'"))
    cookie = [c for c in p.d.get_cookies() if c["name"] == "brimfetch_session"]
    assert cookie and cookie[0]["httpOnly"], p.d.get_cookies()
    p.until("the event stream", lambda: p.el("conn").get_attribute("data-state") == "live")
    # Every tool the configuration caps is offered.
    offered = [o.get_attribute("value") for o in p.d.find_elements(p.By.CSS_SELECTOR, "#add-tool option")]
    assert {"block", "fail", "finish", "quick"} <= set(offered), offered
    # Anything below that reloads the page would lose this.
    p.js("window.__sameDocument = true;")


def tools_and_jobs(p):
    p.view("tools")
    caps = p.until("the tools with their caps", lambda: p.js("""
        const rows = [...document.querySelectorAll('#tools-body tr[data-tool]')];
        return rows.length ? Object.fromEntries(rows.map((r) => [r.dataset.tool, r.cells[1].textContent])) : null;"""))
    assert caps == {"block": "2", "fail": "2", "finish": "1", "quick": "4"}, caps
    nxt = p.d.find_element(p.By.CSS_SELECTOR, '#jobs-body tr[data-job="nightly"] time[data-next]')
    status, jobs = p.daemon.call("GET", "/v1/jobs")
    assert status == 200 and nxt.get_attribute("datetime") == jobs["jobs"][0]["next"], (nxt.get_attribute("datetime"), jobs)
    assert nxt.text.startswith("in "), nxt.text
    p.shot("tools")


def tasks_go_queued_running_done_live(p):
    a, b = "https://finish.example/live-a", "https://finish.example/live-b"
    assert p.add(a, b) == "Queued 2 URLs."
    # finish runs one at a time: a runs, b waits behind it.
    id_a = p.row_in("running-list", a, "running")
    id_b = p.row_in("queue-list", b, "queued")
    assert int(id_b) > int(id_a)
    ticking = f'#running-list > li[data-task-id="{id_a}"] .elapsed'
    first = p.d.find_element(p.By.CSS_SELECTOR, ticking).text
    p.until("the running time to tick", lambda: p.d.find_element(p.By.CSS_SELECTOR, ticking).text != first)
    assert p.el("running-count").text == "1" and p.el("queue-count").text == "1"
    p.shot("queue")
    p.daemon.release("live-a")
    p.gone_from("running-list", a)
    p.row_in("running-list", b, "running")
    p.gone_from("queue-list", b)
    p.daemon.release("live-b")
    p.gone_from("running-list", b)
    p.view("history")
    for url, id_ in ((a, id_a), (b, id_b)):
        assert p.row_in("history-list", url, "done") == id_
        assert p.api_task(id_)["state"] == "done"
    assert p.js("return window.__sameDocument === true"), "the page was reloaded"


def cancel_a_running_task(p):
    url = "https://block.example/cancel-me"
    p.add(url)
    id_ = p.row_in("running-list", url, "running")
    p.until("the tool to start", lambda: p.daemon.started("cancel-me"))
    p.click_in_row("running-list", id_, "cancel")
    p.gone_from("running-list", url)
    p.view("history")
    assert p.row_in("history-list", url, "cancelled") == id_
    assert p.api_task(id_)["state"] == "cancelled"


def retry_failed_tasks(p):
    url = "https://fail.example/broken"
    p.add(url)
    p.view("history")
    first = p.row_in("history-list", url, "failed")
    row = p.d.find_element(p.By.CSS_SELECTOR, f'#history-list > li[data-task-id="{first}"] .reason')
    assert "HTTP Error 404" in row.text, row.text
    p.click_in_row("history-list", first, "retry")
    # A retry is a new task; the first keeps its place in the history.
    p.until("the retried task's own row", lambda: len([r for r in p.rows("history-list", url) if r[1] == "failed"]) == 2)
    ids = sorted(int(r[0]) for r in p.rows("history-list", url))
    assert ids[0] == int(first) and ids[1] > int(first), ids
    # Every failed task again at once: both of these and the fail of an
    # earlier step, if any.
    failed_before = [t for t in p.daemon.call("GET", "/v1/tasks?state=failed&limit=1000")[1]["tasks"]]
    p.el("retry-failed").click()
    p.until("the confirmation", lambda: _alert(p))
    alert = p.d.switch_to.alert
    assert str(len(failed_before)) in alert.text, alert.text
    alert.accept()
    p.until("each failed task retried",
            lambda: len([r for r in p.rows("history-list", url) if r[1] == "failed"]) == 4)
    total = p.daemon.call("GET", "/v1/tasks?state=failed&limit=1000")[1]["tasks"]
    assert len(total) == 2 * len(failed_before), (len(total), len(failed_before))


def _alert(p):
    from selenium.common.exceptions import NoAlertPresentException
    try:
        p.d.switch_to.alert
        return True
    except NoAlertPresentException:
        return False


def pause_and_resume(p):
    p.el("pause-all").click()
    p.until("the page to show the pause",
            lambda: p.el("pause-all").get_attribute("aria-pressed") == "true" and p.el("paused-banner").is_displayed())
    status = p.daemon.call("GET", "/status")[1]
    assert status["paused"] is True, status
    url = "https://quick.example/paused-all"
    p.add(url)
    id_ = p.row_in("queue-list", url, "queued")
    assert p.api_task(id_)["state"] == "queued"
    p.el("pause-all").click()
    p.until("the page to show the resume", lambda: p.el("pause-all").get_attribute("aria-pressed") == "false")
    p.gone_from("queue-list", url)
    p.until("the task to be done", lambda: p.api_task(id_)["state"] == "done")
    assert not p.el("paused-banner").is_displayed()

    # One tool alone.
    p.view("tools")
    pause_quick = '#tools-body tr[data-tool="quick"] button'
    p.click(pause_quick)
    p.until("quick shown paused", lambda: p.d.find_element(
        p.By.CSS_SELECTOR, '#tools-body tr[data-tool="quick"]').get_attribute("data-paused") == "true")
    assert p.daemon.call("GET", "/status")[1]["paused_tools"] == ["quick"]
    held, other = "https://quick.example/paused-tool", "https://finish.example/not-paused"
    p.add(held, other)
    id_held = p.row_in("queue-list", held, "queued")
    p.row_in("running-list", other, "running")
    p.daemon.release("not-paused")
    p.view("tools")
    p.click(pause_quick)
    p.until("quick shown resumed", lambda: p.d.find_element(
        p.By.CSS_SELECTOR, '#tools-body tr[data-tool="quick"]').get_attribute("data-paused") == "false")
    p.until("the held task to be done", lambda: p.api_task(id_held)["state"] == "done")
    p.view("queue")
    p.gone_from("queue-list", held)


def history_filters_and_pages(p):
    urls = [f"https://quick.example/page-{i:03}" for i in range(60)]
    status, body = p.daemon.call("POST", "/v1/tasks", {"urls": urls})
    assert status == 201, (status, body)
    ids = [t["id"] for t in body["tasks"]]
    p.until("60 quick tasks done", lambda: all(
        t["state"] == "done" for t in p.daemon.call("GET", "/v1/tasks?q=/page-&limit=100")[1]["tasks"]))
    p.view("history")
    p.el("history-q").send_keys("/page-")
    newest = sorted(ids, key=int, reverse=True)
    p.until("the filtered first page", lambda: [r[0] for r in p.rows("history-list")] == newest[:50])
    p.click("#history-more")
    p.until("the older page", lambda: [r[0] for r in p.rows("history-list")] == newest)
    p.until("no page after the last", lambda: not p.el("history-more").is_displayed())
    # By state: only failures, each with its reason.
    p.el("history-q").clear()
    from selenium.webdriver.support.ui import Select
    Select(p.el("history-state")).select_by_value("failed")
    p.until("failed tasks only", lambda: (lambda rows: rows and {r[1] for r in rows} == {"failed"})(p.rows("history-list")))
    assert all("HTTP Error 404" in r[2] for r in p.rows("history-list")), p.rows("history-list")
    p.shot("history")
    Select(p.el("history-state")).select_by_value("")


def bookmarklet_prefills_the_box(p):
    p.view("tools")
    href = urllib.parse.unquote(p.el("bookmarklet").get_attribute("href"))
    assert href == f"javascript:location.href='{p.origin}/?url='+encodeURIComponent(location.href)", href
    shared = "https://example.com/watch?v=1&t=2"
    before = p.daemon.call("GET", "/v1/tasks?limit=1000")[1]["tasks"]
    p.d.get(p.origin + "/?url=" + urllib.parse.quote(shared, safe=""))
    p.until("the prefilled box", lambda: p.el("add-urls").get_attribute("value") == shared)
    # The share target of the installed app lands on the same page.
    p.d.get(p.origin + "/share?" + urllib.parse.urlencode({"url": shared + "&x", "title": "A video", "text": "look"}))
    p.until("the box prefilled by a share", lambda: p.el("add-urls").get_attribute("value") == shared + "&x")
    p.until("the page ready", lambda: p.js("return document.documentElement.dataset.ready === 'true'"))
    # Opening the page posts nothing by itself.
    assert p.daemon.call("GET", "/v1/tasks?limit=1000")[1]["tasks"] == before


def phone_width(p):
    p.d.set_window_size(360, 780)
    p.d.get(p.origin + "/")
    p.until("the page ready", lambda: p.js("return document.documentElement.dataset.ready === 'true'"))
    url = "https://block.example/phone"
    p.add(url)
    p.row_in("running-list", url, "running")
    wide = p.js("return document.documentElement.scrollWidth - window.innerWidth")
    assert wide <= 0, f"the queue view is {wide}px wider than a phone"
    p.shot("queue-phone")
    for view in ("history", "tools"):
        p.view(view)
        wide = p.js("return document.documentElement.scrollWidth - window.innerWidth")
        assert wide <= 0, f"the {view} view is {wide}px wider than a phone"
    p.d.set_window_size(1280, 900)


def logout(p):
    p.view("queue")
    p.el("logout").click()
    p.until("the login page after logging out", lambda: p.path() == "/login")
    p.d.get(p.origin + "/")
    p.until("the login page for a page behind the session", lambda: p.path() == "/login")


STEPS = [login_refuses_a_wrong_token, login_with_the_token, tools_and_jobs, tasks_go_queued_running_done_live,
         cancel_a_running_task, retry_failed_tasks, pause_and_resume, history_filters_and_pages,
         bookmarklet_prefills_the_box, phone_width, logout]


def console_errors(driver):
    """What the page logged as errors: a script error or a blocked load."""
    errors = []
    for entry in driver.get_log("browser"):
        if entry["level"] != "SEVERE":
            continue
        # The wrong token's answer is a 401 on purpose.
        if "/login - Failed to load resource" in entry["message"] and "401" in entry["message"]:
            continue
        errors.append(entry["message"])
    return errors


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--brimfetch", required=True)
    ap.add_argument("--tools", required=True, help="folder of the fake tools")
    ap.add_argument("--artifacts", default="test-artifacts")
    args = ap.parse_args()
    chromium, driver_path = harness.find_browser()
    artifacts = os.environ.get("BRIMFETCH_ARTIFACTS") or args.artifacts
    os.makedirs(artifacts, exist_ok=True)

    daemon = harness.Daemon(args.brimfetch, args.tools)
    driver = None
    failed = None
    try:
        daemon.start()
        token = daemon.token()
        assert token, "brimfetch token printed nothing"
        driver = harness.start_browser(chromium, driver_path)
        page = Page(driver, daemon, artifacts)
        page.token = token
        for step in STEPS:
            started = time.monotonic()
            try:
                step(page)
            except Exception:
                failed = step.__name__
                print(f"FAIL {step.__name__}", flush=True)
                traceback.print_exc()
                page.shot(f"failed-{step.__name__}")
                break
            print(f"ok   {step.__name__} ({time.monotonic() - started:.1f}s)", flush=True)
        errors = console_errors(driver)
        if errors:
            print("the page logged errors:\n  " + "\n  ".join(errors), flush=True)
            failed = failed or "console"
    except Exception:
        traceback.print_exc()
        failed = failed or "setup"
    finally:
        if driver is not None:
            driver.quit()
        code = daemon.stop()
        if failed:
            print("--- daemon log ---\n" + daemon.output()[-8000:], flush=True)
        elif code != 0:
            print(f"the daemon exited with {code}:\n" + daemon.output()[-4000:], flush=True)
            failed = "stop"
        daemon.cleanup()
    print(f"screenshots in {os.path.abspath(artifacts)}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
