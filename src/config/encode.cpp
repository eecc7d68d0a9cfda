#include "config/encode.h"

#include <cstdio>
#include <string_view>

namespace brimfetch::config {
namespace {

// A double-quoted YAML scalar: quotes, backslashes and every byte outside
// printable ASCII but the bytes of UTF-8 sequences escaped, so that no text
// reads back as null, a number or a boolean.
void quoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

class Writer {
 public:
  std::string out;

  void open(char bracket) {
    out += bracket;
    first_ = true;
  }
  void close(char bracket) {
    out += bracket;
    first_ = false;
  }
  void key(std::string_view k) {
    separate();
    out.append(k).append(": ");
  }
  void item() { separate(); }
  void text(std::string_view k, std::string_view v) {
    key(k);
    quoted(out, v);
    first_ = false;
  }
  // A pair whose key is the user's own text.
  void quotedPair(std::string_view k, std::string_view v) {
    separate();
    quoted(out, k);
    out += ": ";
    quoted(out, v);
  }
  void textItem(std::string_view v) {
    item();
    quoted(out, v);
  }
  void integer(std::string_view k, int64_t v) {
    key(k);
    out += std::to_string(v);
  }
  void boolean(std::string_view k, bool v) {
    key(k);
    out += v ? "true" : "false";
  }
  void args(std::string_view k, const std::string& text, const std::vector<std::string>& list) {
    if (list.empty()) return this->text(k, text);
    key(k);
    open('[');
    for (const std::string& a : list) textItem(a);
    close(']');
  }
  // A mapping of one text field, as proxy: {url: ...}.
  void single(std::string_view k, std::string_view field, std::string_view v) {
    key(k);
    open('{');
    text(field, v);
    close('}');
  }

 private:
  void separate() {
    if (!first_) out += ", ";
    first_ = false;
  }
  bool first_ = true;
};

// A retry block, every key written so that it reads back the same.
// Written only when set, so files that never name them encode as before.
void pacing(Writer& w, const PacingConfig& p) {
  if (!p.Rate.empty()) w.text("rate", p.Rate);
  if (p.Burst != 0) w.integer("burst", p.Burst);
  if (!p.RateScope.empty()) w.text("rate_scope", p.RateScope);
  if (!p.Timeout.empty()) w.text("timeout", p.Timeout);
  if (!p.MinFree.empty()) w.text("min_free", p.MinFree);
  if (!p.Window.empty()) w.text("window", p.Window);
}

void retry(Writer& w, const RetryConfig& r) {
  w.key("retry");
  w.open('{');
  w.integer("attempts", r.Attempts);
  w.text("backoff", r.Backoff);
  w.text("max_backoff", r.MaxBackoff);
  w.key("permanent_exit");
  w.open('[');
  for (const int64_t status : r.PermanentExit) {
    w.item();
    w.out += std::to_string(status);
  }
  w.close(']');
  w.key("permanent");
  w.open('[');
  for (const std::string& text : r.Permanent) w.textItem(text);
  w.close(']');
  w.close('}');
}

}  // namespace

std::string EncodeYAML(const Config& cfg) {
  Writer w;
  w.open('{');
  w.text("version", cfg.Version);
  w.key("jobs");
  w.open('[');
  for (const Job& job : cfg.Jobs) {
    w.item();
    w.open('{');
    // The keys added later are written only when set, so files that never
    // name them encode as before.
    if (!job.Name.empty()) w.text("name", job.Name);
    w.text("occurrence", job.Occurrence);
    w.text("interval", job.Interval);
    w.key("input");
    w.open('{');
    w.text("file", job.Input.File);
    w.text("url", job.Input.URL);
    w.integer("delay", job.Input.Delay);
    w.close('}');
    w.single("output", "folder", job.Output.Folder);
    w.single("proxy", "url", job.Proxy.URL);
    w.key("download");
    w.open('{');
    w.text("tool", job.Download.Tool);
    w.args("args", job.Download.Args, job.Download.ArgList);
    w.close('}');
    if (job.Priority != 0) w.integer("priority", job.Priority);
    if (job.Once) w.boolean("once", job.Once);
    if (!job.MinFree.empty()) w.text("min_free", job.MinFree);
    w.close('}');
  }
  w.close(']');
  w.single("proxy", "url", cfg.Proxy.URL);
  w.key("worker");
  w.open('{');
  w.integer("num", cfg.Workers.Num);
  w.close('}');
  w.key("logging");
  w.open('{');
  w.boolean("output", cfg.Logging.Output);
  w.boolean("error", cfg.Logging.Error);
  w.close('}');
  w.key("tools");
  w.open('{');
  w.text("default", cfg.Tools.Default);
  w.key("map");
  w.open('[');
  for (const ToolMapping& m : cfg.Tools.Map) {
    w.item();
    w.open('{');
    w.text("domain", m.Domain);
    w.text("tool", m.Tool);
    w.args("args", m.Args, m.ArgList);
    w.text("proxy", m.Proxy);
    w.integer("max_concurrent", m.MaxConcurrent);
    // Written only when set, so files that never name it encode as before.
    if (m.AllowFolderConfig) w.boolean("allow_folder_config", true);
    if (m.Retry.Set) retry(w, m.Retry);
    pacing(w, m.Pacing);
    if (m.MaxPerSite != 0) w.integer("max_per_site", m.MaxPerSite);
    w.close('}');
  }
  w.close(']');
  w.close('}');
  const bool defaultLimits =
      cfg.Socket.MaxURLs == kDefaultMaxURLs && cfg.Socket.MaxQueued == kDefaultMaxQueued;
  if (!cfg.Socket.AllowSet && defaultLimits) {
    w.single("socket", "path", cfg.Socket.Path);
  } else {
    w.key("socket");
    w.open('{');
    w.text("path", cfg.Socket.Path);
    if (cfg.Socket.AllowSet) {
      w.key("allow");
      w.open('{');
      auto names = [&w](std::string_view key, const std::vector<std::string>& list) {
        w.key(key);
        w.open('[');
        for (const std::string& item : list) w.textItem(item);
        w.close(']');
      };
      names("users", cfg.Socket.Allow.Users);
      names("groups", cfg.Socket.Allow.Groups);
      w.close('}');
    }
    // Written only when set, so files that never name them encode as before.
    if (!defaultLimits) {
      w.integer("max_urls", cfg.Socket.MaxURLs);
      w.integer("max_queued", cfg.Socket.MaxQueued);
    }
    w.close('}');
  }
  w.single("state", "dir", cfg.State.Dir);
  w.boolean("journal", cfg.Journal);
  w.key("queue");
  w.open('{');
  w.text("redis", cfg.Queue.Redis);
  w.text("stream", cfg.Queue.Stream);
  w.text("group", cfg.Queue.Group);
  w.text("consumer", cfg.Queue.Consumer);
  w.text("reclaim_after", cfg.Queue.ReclaimAfter);
  // Written only when set, so files that never name it encode as before.
  if (!cfg.Queue.AllowTools.empty()) {
    w.key("allow_tools");
    w.open('[');
    for (const std::string& tool : cfg.Queue.AllowTools) w.textItem(tool);
    w.close(']');
  }
  if (!cfg.Queue.CaFile.empty()) w.text("ca_file", cfg.Queue.CaFile);
  w.close('}');
  // Written only when set, so files that never name it encode as before.
  if (cfg.Retry.Set) retry(w, cfg.Retry);
  pacing(w, cfg.Pacing);
  if (!cfg.History.Keep.empty() || cfg.History.Max != 0) {
    w.key("history");
    w.open('{');
    w.text("keep", cfg.History.Keep);
    w.integer("max", cfg.History.Max);
    w.close('}');
  }
  // Written only when set, so files that never name it encode as before.
  if (cfg.Http != HttpConfig{}) {
    w.key("http");
    w.open('{');
    auto list = [&w](std::string_view key, const std::vector<std::string>& items) {
      w.key(key);
      w.open('[');
      for (const std::string& item : items) w.textItem(item);
      w.close(']');
    };
    list("listen", cfg.Http.Listen);
    if (!cfg.Http.Hosts.empty()) list("hosts", cfg.Http.Hosts);
    if (!cfg.Http.TlsCert.empty() || !cfg.Http.TlsKey.empty()) {
      w.key("tls");
      w.open('{');
      w.text("cert", cfg.Http.TlsCert);
      w.text("key", cfg.Http.TlsKey);
      w.close('}');
    }
    if (cfg.Http.Insecure) w.boolean("insecure", true);
    w.close('}');
  }
  // "./output" is also what the loader fills in for a file without it.
  if (!cfg.Output.Folder.empty() && cfg.Output.Folder != "./output") w.single("output", "folder", cfg.Output.Folder);
  if (!cfg.Folders.empty()) {
    w.key("folders");
    w.open('{');
    for (const auto& [name, path] : cfg.Folders) {
      w.quotedPair(name, path);
    }
    w.close('}');
  }
  if (cfg.Shutdown.drain != Drain::kAll) w.single("shutdown", "drain", "running");
  w.close('}');
  w.out += '\n';
  return w.out;
}

}  // namespace brimfetch::config
