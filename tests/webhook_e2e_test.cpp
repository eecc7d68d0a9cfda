// Notifications end to end: the real binary against receivers the test
// starts on 127.0.0.1 (Python's http.server, plain and with a certificate
// the test makes), and hook commands that write down what they were given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "socket_support.h"
#include "support.h"

namespace brimfetch::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

constexpr std::chrono::milliseconds kBound = 30s;

// Records every POST as <n>.json ({"status", "path", "headers", "body"}),
// renamed into place so that a watcher of the folder sees it whole. Modes:
// ok answers 200; flaky 500 to the first two requests; reject 404; hang
// never answers.
constexpr const char* kReceiver = R"PY(
import http.server, json, os, ssl, sys, threading
mode, out, portfile = sys.argv[1], sys.argv[2], sys.argv[3]
count = 0
lock = threading.Lock()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_POST(self):
        global count
        body = self.rfile.read(int(self.headers.get('Content-Length', 0)))
        with lock:
            count += 1
            n = count
        if mode == 'hang':
            threading.Event().wait()
        status = 200
        if mode == 'flaky' and n <= 2: status = 500
        if mode == 'reject': status = 404
        rec = {'status': status, 'path': self.path, 'headers': dict(self.headers), 'body': body.decode()}
        tmp = os.path.join(out, '.%d.tmp' % n)
        with open(tmp, 'w') as f: json.dump(rec, f)
        os.rename(tmp, os.path.join(out, '%04d.json' % n))
        self.send_response(status)
        self.send_header('Content-Length', '0')
        self.end_headers()
    def log_message(self, *a): pass
srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
srv.daemon_threads = True
if len(sys.argv) > 5:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[4], sys.argv[5])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
with open(portfile + '.tmp', 'w') as f: f.write(str(srv.server_address[1]))
os.rename(portfile + '.tmp', portfile)
srv.serve_forever()
)PY";

// A receiver process, killed at the end of the test.
class Receiver {
 public:
  // `tls`: {cert, key} files, or empty for plain HTTP.
  Receiver(const TempDir& dir, const std::string& name, const std::string& mode,
           std::vector<std::string> tls = {})
      : records_(dir / (name + "-records")) {
    MakeDirs(records_);
    const std::string script = dir / "receiver.py";
    WriteFile(script, kReceiver);
    const std::string portDir = dir / (name + "-port");
    MakeDirs(portDir);
    std::vector<std::string> args{"python3", script, mode, records_, portDir + "/port"};
    args.insert(args.end(), tls.begin(), tls.end());
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("python3", argv.data());
      _exit(127);
    }
    EXPECT_TRUE(WaitInDir(portDir, [&] { return FileExists(portDir + "/port"); }, kBound));
    port_ = ReadFile(portDir + "/port");
  }
  ~Receiver() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  std::string URL(const std::string& host = "127.0.0.1", const std::string& scheme = "http") const {
    return scheme + "://" + host + ":" + port_;
  }
  // The records so far, in the order received.
  std::vector<Json> Records() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(records_)) {
      const std::string n = e.path().filename();
      if (n.ends_with(".json") && !n.starts_with(".")) names.push_back(e.path());
    }
    std::sort(names.begin(), names.end());
    std::vector<Json> out;
    for (const auto& n : names) out.push_back(Json::parse(ReadFile(n)));
    return out;
  }
  bool WaitRecords(size_t n) const {
    return WaitInDir(records_, [&] { return Records().size() >= n; }, kBound);
  }

 private:
  std::string records_;
  std::string port_;
  pid_t pid_ = -1;
};

class NotifyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    tools = std::make_unique<FakeTools>(dir / "fake");
    tools->Add("faketool");
    // A tool that fails with a reason of its own.
    WriteFile(tools->bin() + "/failtool", "#!/bin/sh\necho 'boom: no such video' >&2\nexit 3\n", 0755);
    MakeDirs(dir / "home");
    MakeDirs(dir / "out");
    // The daemon's tasks go to ./output.
    MakeDirs(dir / "output");
    opts.cwd = dir.path();
    opts.env = BaseEnv(dir / "home", tools->bin());
    WriteFile(dir / "urls.txt", "https://ok.example/1\nhttps://fail.example/2\nhttps://ok.example/3\n");
  }

  // The configuration with the tools and `notify` (YAML of the list's items).
  std::string Config(const std::string& notify, const std::string& extra = "") {
    return "tools:\n  default: faketool\n  map:\n    - domain: fail.example\n      tool: failtool\n"
           "worker:\n  num: 1\nnotify:\n" + notify + extra;
  }
  RunResult Run(const std::string& notify) {
    WriteFile(dir / "config.yaml", Config(notify));
    return RunBrimfetch({"run", "--config", dir / "config.yaml", "--input", dir / "urls.txt", "-o", dir / "out"}, opts);
  }

  TempDir dir;
  std::unique_ptr<FakeTools> tools;
  RunOptions opts;
};

// Each task's end and the batch's summary reach the webhook as JSON, with the
// configured headers; the secrets of the headers and the URL's path never
// reach the log.
TEST_F(NotifyE2E, RunPostsEveryTaskAndTheSummaryWithoutLoggingSecrets) {
  Receiver rx(dir, "rx", "ok");
  RunResult r = Run("  - webhook: " + rx.URL() + "/hook/p4th-s3cret?token=q5ery-s3cret\n"
                    "    on: [done, failed, batch_done]\n"
                    "    headers:\n      Authorization: Bearer h3ader-s3cret\n");
  ASSERT_EQ(r.status, 0) << r.err;
  // The run waits for its deliveries before it exits.
  std::vector<Json> got = rx.Records();
  ASSERT_EQ(got.size(), 4u) << r.err;
  std::map<std::string, Json> byUrl;
  Json summary;
  for (const Json& rec : got) {
    EXPECT_EQ(rec["path"], "/hook/p4th-s3cret?token=q5ery-s3cret");
    EXPECT_EQ(rec["headers"]["Authorization"], "Bearer h3ader-s3cret");
    EXPECT_EQ(rec["headers"]["Content-Type"], "application/json");
    Json body = Json::parse(rec["body"].get<std::string>());
    EXPECT_FALSE(body["daemon"].get<std::string>().empty());
    if (body["event"] == "batch_done") {
      summary = body;
    } else {
      byUrl[body["task"]["url"]] = body;
    }
  }
  ASSERT_EQ(byUrl.size(), 3u);
  const Json& failed = byUrl["https://fail.example/2"];
  EXPECT_EQ(failed["event"], "failed");
  EXPECT_EQ(failed["task"]["state"], "failed");
  EXPECT_EQ(failed["task"]["tool"], "failtool");
  EXPECT_EQ(failed["task"]["exit"], 3);
  EXPECT_EQ(failed["task"]["reason"], "boom: no such video");
  EXPECT_EQ(failed["task"]["folder"], dir / "out");
  const Json& done = byUrl["https://ok.example/1"];
  EXPECT_EQ(done["event"], "done");
  EXPECT_EQ(done["task"]["exit"], 0);
  EXPECT_EQ(done["task"]["tool"], "faketool");
  EXPECT_TRUE(done["task"]["duration"].is_number());
  EXPECT_EQ(summary["counts"], Json({{"done", 2}, {"failed", 1}, {"not_processed", 0}})) << summary.dump();
  for (const char* secret : {"h3ader-s3cret", "p4th-s3cret", "q5ery-s3cret"}) {
    EXPECT_THAT(r.err, Not(HasSubstr(secret)));
    EXPECT_THAT(r.out, Not(HasSubstr(secret)));
  }
}

// A receiver that fails with 5xx is tried again until it takes the message;
// one that refuses it (4xx) is not.
TEST_F(NotifyE2E, RetriesServerErrorsButNotRefusals) {
  WriteFile(dir / "urls.txt", "https://ok.example/1\n");
  struct Case {
    const char* mode;
    size_t requests;
    int lastStatus;
  };
  for (const Case& c : {Case{"flaky", 3, 200}, Case{"reject", 1, 404}}) {
    SCOPED_TRACE(c.mode);
    Receiver rx(dir, c.mode, c.mode);
    RunResult r = Run("  - webhook: " + rx.URL() + "/\n    on: [done]\n    name: gw\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Json> got = rx.Records();
    ASSERT_EQ(got.size(), c.requests) << r.err;
    EXPECT_EQ(got.back()["status"], c.lastStatus);
    // Every attempt carried the same message.
    for (const Json& rec : got) EXPECT_EQ(rec["body"], got.front()["body"]);
    if (c.lastStatus == 200) {
      EXPECT_THAT(r.err, Not(HasSubstr("notification failed target")));
    } else {
      EXPECT_THAT(r.err, HasSubstr("notification failed target=gw"));
      EXPECT_THAT(r.err, HasSubstr("HTTP 404"));
    }
  }
}

// https is verified: against the given ca_file it is delivered; against the
// system's store, which does not know the test's certificate, it is not.
TEST_F(NotifyE2E, HttpsIsVerifiedAgainstTheGivenCA) {
  const std::string cert = dir / "cert.pem", key = dir / "key.pem";
  const std::string made = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                           " -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
                           " >/dev/null 2>&1";
  ASSERT_EQ(std::system(made.c_str()), 0);
  WriteFile(dir / "urls.txt", "https://ok.example/1\n");
  Receiver rx(dir, "tls", "ok", {cert, key});

  RunResult trusted = Run("  - webhook: " + rx.URL("localhost", "https") + "/in\n    on: [done]\n    ca_file: " + cert + "\n");
  ASSERT_EQ(trusted.status, 0) << trusted.err;
  ASSERT_EQ(rx.Records().size(), 1u) << trusted.err;
  EXPECT_EQ(Json::parse(rx.Records()[0]["body"].get<std::string>())["event"], "done");

  RunResult unknown = Run("  - webhook: " + rx.URL("localhost", "https") + "/in\n    on: [done]\n");
  ASSERT_EQ(unknown.status, 0) << unknown.err;
  EXPECT_EQ(rx.Records().size(), 1u) << "an unverified peer got the message";
  EXPECT_THAT(unknown.err, HasSubstr("certificate verify failed"));
}

// Batching: a period's events arrive as one text message with the counts
// and the failures listed.
TEST_F(NotifyE2E, BatchSendsOneTextMessageWithCountsAndFailures) {
  Receiver rx(dir, "rx", "ok");
  RunResult r = Run("  - webhook: " + rx.URL() + "/\n    on: [done, failed]\n    format: text\n    batch: 1h\n");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Json> got = rx.Records();
  ASSERT_EQ(got.size(), 1u) << r.err;
  Json body = Json::parse(got[0]["body"].get<std::string>());
  EXPECT_THAT(body["title"].get<std::string>(), HasSubstr("2 done, 1 failed"));
  EXPECT_THAT(body["body"].get<std::string>(), HasSubstr("failed: https://fail.example/2: boom: no such video"));
  EXPECT_THAT(body["body"].get<std::string>(), Not(HasSubstr("ok.example")));
}

// A hook command gets the event in its environment, runs in the task's
// folder with the null device as input and no descriptor beyond the three
// standard ones; a failing hook's last line is logged.
TEST_F(NotifyE2E, HookCommandGetsTheEventAndAClearProcess) {
  WriteFile(dir / "urls.txt", "https://ok.example/1\nhttps://fail.example/2\n");
  const std::string script =
      "{ env | grep ^BRIMFETCH_ | sort; echo PWD=$(pwd); echo IN=$(readlink /proc/$$/fd/0); } "
      "> \"$BRIMFETCH_FOLDER/env-$BRIMFETCH_STATE\"; "
      "[ $BRIMFETCH_STATE = done ] || { echo some output; echo hook broke here >&2; exit 4; }";
  // Probes every descriptor number without opening one of its own.
  const std::string fds =
      "import os, sys\n"
      "def is_open(f):\n"
      "    try:\n"
      "        os.fstat(f)\n"
      "        return True\n"
      "    except OSError:\n"
      "        return False\n"
      "found = ' '.join(str(f) for f in range(1024) if is_open(f))\n"
      "open(sys.argv[1], 'w').write(found)\n";
  WriteFile(dir / "fds.py", fds);
  RunResult r = Run("  - command: [/bin/sh, -c, '" + script + "']\n    on: [done, failed]\n    name: hook\n"
                    "  - command: [python3, " + dir / "fds.py" + ", " + dir / "fds" + "]\n    on: [done]\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string env = ReadFile(dir / "out/env-failed");
  for (const std::string& line : std::vector<std::string>{
           "BRIMFETCH_EVENT=failed", "BRIMFETCH_URL=https://fail.example/2", "BRIMFETCH_TOOL=failtool",
           "BRIMFETCH_STATE=failed", "BRIMFETCH_EXIT=3", "BRIMFETCH_REASON=boom: no such video",
           "BRIMFETCH_FOLDER=" + dir / "out", "PWD=" + dir / "out", "IN=/dev/null"}) {
    EXPECT_THAT(env, HasSubstr(line + "\n"));
  }
  EXPECT_THAT(env, HasSubstr("BRIMFETCH_DURATION="));
  EXPECT_THAT(env, HasSubstr("BRIMFETCH_TASK="));
  EXPECT_THAT(ReadFile(dir / "out/env-done"), HasSubstr("BRIMFETCH_EVENT=done\n"));
  EXPECT_EQ(ReadFile(dir / "fds"), "0 1 2");
  EXPECT_THAT(r.err, HasSubstr("notification failed target=hook"));
  EXPECT_THAT(r.err, HasSubstr("exit status 4: hook broke here"));
}

// A receiver that never answers holds up no download: every task of the
// daemon ends while the first delivery still waits for its answer.
TEST_F(NotifyE2E, DeadReceiverDoesNotHoldUpDownloads) {
  Receiver rx(dir, "hang", "hang");
  const std::string sock = dir / "d.sock";
  WriteFile(dir / "config.yaml", Config("  - webhook: " + rx.URL() + "/\n    on: [done, started]\n",
                                        "socket:\n  path: " + sock + "\n"));
  BackgroundRun d({"daemon", "--config", dir / "config.yaml"}, opts);
  ASSERT_TRUE(d.WaitForErrLine("listening on unix socket", kBound)) << d.Err();
  RunResult s = RunBrimfetch({"submit", "--config", dir / "config.yaml", "-f", dir / "urls.txt"}, opts);
  ASSERT_EQ(s.status, 0) << s.err;
  ASSERT_TRUE(d.WaitErr("Finished ", 2, kBound)) << d.Err();
  ASSERT_TRUE(d.WaitErr("boom: no such video", 1, kBound)) << d.Err();
  // Not one delivery has ended: each attempt waits its full time limit.
  EXPECT_THAT(d.Err(), Not(HasSubstr("notification failed")));
  const std::string status = *Exchange(sock, Request("GET", "/status"), kBound);
  EXPECT_THAT(status, HasSubstr("\"notify\""));
}

// The daemon tells of its start and its tasks, counts the deliveries in
// /metrics and shows each target in /status.
TEST_F(NotifyE2E, DaemonNotifiesAndReportsItsTargets) {
  Receiver rx(dir, "rx", "ok");
  const std::string sock = dir / "d.sock";
  WriteFile(dir / "config.yaml", Config("  - webhook: " + rx.URL() + "/\n    on: [started, done]\n    name: gw\n"
                                        "  - webhook: http://127.0.0.1:1/\n    on: [started]\n    name: nobody\n",
                                        "socket:\n  path: " + sock + "\n"));
  BackgroundRun d({"daemon", "--config", dir / "config.yaml"}, opts);
  ASSERT_TRUE(d.WaitForErrLine("listening on unix socket", kBound)) << d.Err();
  ASSERT_TRUE(rx.WaitRecords(1));
  EXPECT_EQ(Json::parse(rx.Records()[0]["body"].get<std::string>())["event"], "started");
  RunResult s = RunBrimfetch({"submit", "--config", dir / "config.yaml", "https://ok.example/9"}, opts);
  ASSERT_EQ(s.status, 0) << s.err;
  ASSERT_TRUE(rx.WaitRecords(2));
  EXPECT_EQ(Json::parse(rx.Records()[1]["body"].get<std::string>())["task"]["url"], "https://ok.example/9");
  // The unreachable target's error shows while it is still retrying.
  ASSERT_TRUE(d.WaitErr("notification failed; retrying target=nobody", 1, kBound)) << d.Err();

  auto metrics = ParseAnswer(*Exchange(sock, Request("GET", "/metrics"), kBound));
  ASSERT_TRUE(metrics);
  // The second delivery starts once the first has been counted.
  EXPECT_THAT(metrics->body, ContainsRegex("brimfetch_notify_total\\{target=\"gw\",outcome=\"delivered\"\\} [12]\n"));
  EXPECT_THAT(metrics->body, ContainsRegex("brimfetch_notify_total\\{target=\"nobody\",outcome=\"retried\"\\} [1-9]"));
  auto status = ParseAnswer(*Exchange(sock, Request("GET", "/status"), kBound));
  ASSERT_TRUE(status);
  Json doc = Json::parse(status->body);
  ASSERT_EQ(doc["notify"].size(), 2u);
  EXPECT_EQ(doc["notify"][0]["name"], "gw");
  EXPECT_TRUE(doc["notify"][0]["last_error"].is_null());
  EXPECT_THAT(doc["notify"][1]["last_error"].get<std::string>(), HasSubstr("connect 127.0.0.1:1: "));
  EXPECT_EQ(doc["notify"][1]["target"], "http://127.0.0.1:1");
}

// notify test reports each target; config check names the bad settings by line.
TEST_F(NotifyE2E, NotifyTestAndConfigCheck) {
  Receiver ok(dir, "ok", "ok");
  Receiver refusing(dir, "no", "reject");
  WriteFile(dir / "config.yaml", Config("  - webhook: " + ok.URL() + "/\n    on: [done]\n    name: good\n"
                                        "  - webhook: " + refusing.URL() + "/x\n    on: [done]\n    name: bad\n"));
  RunResult t = RunBrimfetch({"notify", "test", "--config", dir / "config.yaml"}, opts);
  EXPECT_EQ(t.status, 1) << t.err;
  EXPECT_THAT(t.out, HasSubstr("good: ok: HTTP 200\n"));
  EXPECT_THAT(t.out, HasSubstr("bad: failed: "));
  EXPECT_THAT(t.out, HasSubstr("HTTP 404"));
  ASSERT_EQ(ok.Records().size(), 1u);
  EXPECT_EQ(Json::parse(ok.Records()[0]["body"].get<std::string>())["event"], "test");

  WriteFile(dir / "bad.yaml", Config("  - webhook: ftp://x/\n"        // line 9
                                     "    on: [done, finished]\n"     // line 10
                                     "  - on: [done]\n"               // line 11
                                     "    batch: soon\n"));           // line 12
  RunResult c = RunBrimfetch({"config", "check", "--config", dir / "bad.yaml"}, opts);
  EXPECT_EQ(c.status, 1);
  EXPECT_THAT(c.out, HasSubstr("bad.yaml:9: notify[0]: webhook URL must start with http:// or https://"));
  EXPECT_THAT(c.out, HasSubstr("bad.yaml:10: notify[0]: unknown event \"finished\""));
  EXPECT_THAT(c.out, HasSubstr("bad.yaml:11: notify[1]: give exactly one of command"));
  EXPECT_THAT(c.out, HasSubstr("bad.yaml:12: notify[1]: invalid batch period \"soon\""));
}

}  // namespace
}  // namespace brimfetch::testing
