// YAML → Config. yaml-cpp only parses: its events are turned into a small tree
// of our own inside one try block, and the mapping onto the records below
// works on that tree without exceptions. The rules follow what users of the
// file rely on: first document only, unknown keys ignored, duplicate keys and
// type mismatches fail the load, all mismatches reported in one error.
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "common/parse.h"
#include "common/quote.h"
#include "common/suggest.h"
#include "config/internal.h"
#include "config/http.h"
#include "config/pacing.h"

namespace brimfetch::config {
namespace {

struct Node {
  enum class Kind { kNull, kScalar, kSequence, kMapping };
  Kind kind = Kind::kNull;
  // False for quoted and block scalars and for an explicit !!str: those are
  // text whatever they look like.
  bool plain = true;
  std::string value;
  int line = 0;    // 1-based
  int column = 0;  // 1-based
  // Sequence items, or mapping keys and values alternating.
  std::vector<const Node*> children;
};

// Collects the events of one document into a tree. Nodes live in an arena
// owned by the builder: an alias may point back into the node that holds it,
// so the tree can be cyclic (decoding only ever walks as deep as the records).
class TreeBuilder final : public YAML::EventHandler {
 public:
  const Node* root() const { return root_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    add(make(Node::Kind::kNull, mark), anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    // The parser rejects unknown anchors itself; a null keeps us safe anyway.
    attach(it != anchors_.end() ? it->second : make(Node::Kind::kNull, mark));
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node* n = make(Node::Kind::kScalar, mark);
    n->plain = tag != "!" && tag != "tag:yaml.org,2002:str";
    n->value = value;
    add(n, anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(make(Node::Kind::kSequence, mark), anchor);
  }
  void OnSequenceEnd() override { stack_.pop_back(); }

  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(make(Node::Kind::kMapping, mark), anchor);
  }
  void OnMapEnd() override { stack_.pop_back(); }

 private:
  Node* make(Node::Kind kind, const YAML::Mark& mark) {
    Node& n = arena_.emplace_back();
    n.kind = kind;
    n.line = mark.line + 1;
    n.column = mark.column + 1;
    return &n;
  }
  void attach(const Node* n) {
    if (!stack_.empty()) {
      stack_.back()->children.push_back(n);
    } else if (root_ == nullptr) {
      root_ = n;
    }
  }
  void add(Node* n, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) anchors_[anchor] = n;
    attach(n);
  }
  void open(Node* n, YAML::anchor_t anchor) {
    add(n, anchor);
    stack_.push_back(n);
  }

  std::deque<Node> arena_;  // stable addresses
  std::vector<Node*> stack_;
  std::map<YAML::anchor_t, const Node*> anchors_;
  const Node* root_ = nullptr;
};

bool isOneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

enum class IntParse { kOk, kOverflow, kNotInt };

// YAML integer forms: optional sign, decimal or 0x/0o/0b digits, underscores
// as digit separators.
IntParse parseInt(std::string_view text, int64_t& out) {
  std::string s;
  for (char c : text) {
    if (c != '_') s += c;
  }
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int base = 10;
  if (s.size() - i > 2 && s[i] == '0') {
    char p = s[i + 1];
    if (p == 'x' || p == 'X') base = 16;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'b' || p == 'B') base = 2;
    if (base != 10) i += 2;
  }
  if (i == s.size()) return IntParse::kNotInt;
  const std::string_view digits = std::string_view(s).substr(i);
  // The sign was taken above; one after the prefix is no digit.
  if (digits.starts_with('+') || digits.starts_with('-')) return IntParse::kNotInt;
  auto n = common::ParseInt64(negative ? "-" + std::string(digits) : std::string(digits), base);
  if (!n) return n.error().Is(ERANGE) ? IntParse::kOverflow : IntParse::kNotInt;
  out = *n;
  return IntParse::kOk;
}

bool looksLikeFloat(std::string_view s) {
  if (isOneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF",
                  ".nan", ".NaN", ".NAN"})) {
    return true;
  }
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

const std::initializer_list<std::string_view> kTrueWords = {"true", "True", "TRUE"};
const std::initializer_list<std::string_view> kFalseWords = {"false", "False", "FALSE"};
// YAML 1.1 words, accepted for boolean fields only.
const std::initializer_list<std::string_view> kYesWords = {"y", "Y", "yes", "Yes", "YES",
                                                           "on", "On", "ON"};
const std::initializer_list<std::string_view> kNoWords = {"n", "N", "no", "No", "NO",
                                                          "off", "Off", "OFF"};

// The YAML type a node resolves to, for error texts.
std::string_view tagOf(const Node* n) {
  switch (n->kind) {
    case Node::Kind::kNull: return "!!null";
    case Node::Kind::kSequence: return "!!seq";
    case Node::Kind::kMapping: return "!!map";
    case Node::Kind::kScalar: break;
  }
  if (!n->plain) return "!!str";
  if (isOneOf(n->value, kTrueWords) || isOneOf(n->value, kFalseWords)) return "!!bool";
  int64_t ignored = 0;
  if (parseInt(n->value, ignored) != IntParse::kNotInt) return "!!int";
  if (looksLikeFloat(n->value)) return "!!float";
  return "!!str";
}

using Keys = std::initializer_list<std::string_view>;

// Maps the tree onto the records, collecting every mismatch and, for those
// who ask, the unknown keys and the line of every key.
class Decoder {
 public:
  std::vector<Finding> errors;
  std::vector<UnknownKey>* unknown = nullptr;
  std::map<std::string, int>* lines = nullptr;

  void text(const Node* n, std::string& out) {
    if (n->kind == Node::Kind::kNull) {
      out.clear();
    } else if (n->kind == Node::Kind::kScalar) {
      out = n->value;  // 7, true or 1.5 stay text as written
    } else {
      mismatch(n, "string");
    }
  }

  // Arguments as text (split later at white space) or, for arguments that
  // hold blanks, as a list of verbatim items.
  void args(const Node* n, std::string& text, std::vector<std::string>& list) {
    list.clear();
    if (n->kind != Node::Kind::kSequence) return this->text(n, text);
    text.clear();
    for (const Node* item : n->children) this->text(item, list.emplace_back());
  }

  void integer(const Node* n, int64_t& out) {
    if (n->kind == Node::Kind::kNull) {
      out = 0;
      return;
    }
    int64_t v = 0;
    if (n->kind == Node::Kind::kScalar && n->plain && parseInt(n->value, v) == IntParse::kOk) {
      out = v;
      return;
    }
    mismatch(n, "int64");
  }

  void boolean(const Node* n, bool& out) {
    if (n->kind == Node::Kind::kNull) {
      out = false;
      return;
    }
    if (n->kind == Node::Kind::kScalar) {
      const bool yes = (n->plain && isOneOf(n->value, kTrueWords)) || isOneOf(n->value, kYesWords);
      const bool no = (n->plain && isOneOf(n->value, kFalseWords)) || isOneOf(n->value, kNoWords);
      if (yes || no) {
        out = yes;
        return;
      }
    }
    mismatch(n, "bool");
  }

  // Calls field(key, value) for each pair of a mapping whose key is one of
  // `known`; null leaves the record as it is. A mapping with a repeated key
  // is not decoded at all.
  template <typename F>
  void mapping(const Node* n, std::string_view type, Keys known, F&& field) {
    if (n->kind == Node::Kind::kNull) return;
    if (n->kind != Node::Kind::kMapping) return mismatch(n, type);
    std::unordered_map<std::string_view, const Node*> seen;
    bool repeated = false;
    for (size_t i = 0; i + 1 < n->children.size(); i += 2) {
      const Node* key = n->children[i];
      if (key->kind != Node::Kind::kScalar) continue;
      auto [it, fresh] = seen.emplace(key->value, key);
      if (!fresh) {
        repeated = true;
        errors.push_back({key->line, key->column,
                          fmt::format("mapping key {} already defined at line {}, column {}",
                                      common::Quote(key->value), it->second->line, it->second->column)});
      }
    }
    if (repeated) return;
    for (size_t i = 0; i + 1 < n->children.size(); i += 2) {
      const Node* key = n->children[i];
      if (key->kind != Node::Kind::kScalar) continue;
      const size_t outer = path_.size();
      path_ += (outer == 0 ? "" : ".") + key->value;
      if (lines != nullptr) (*lines)[path_] = key->line;
      if (std::find(known.begin(), known.end(), key->value) != known.end()) {
        field(std::string_view(key->value), n->children[i + 1]);
      } else if (unknown != nullptr) {
        unknown->push_back({path_, key->line, key->column,
                            common::Suggest(key->value, std::vector<std::string>(known.begin(), known.end()))
                                .value_or("")});
      }
      path_.resize(outer);
    }
  }

  // A mapping whose keys are the user's own names: field(key, value) for
  // each pair; a repeated key fails it as in mapping().
  template <typename F>
  void named(const Node* n, std::string_view type, F&& field) {
    if (n->kind == Node::Kind::kNull) return;
    if (n->kind != Node::Kind::kMapping) return mismatch(n, type);
    std::unordered_map<std::string_view, const Node*> seen;
    bool repeated = false;
    for (size_t i = 0; i + 1 < n->children.size(); i += 2) {
      const Node* key = n->children[i];
      if (key->kind != Node::Kind::kScalar) {
        mismatch(key, "string");
        repeated = true;
        continue;
      }
      auto [it, fresh] = seen.emplace(key->value, key);
      if (!fresh) {
        repeated = true;
        errors.push_back({key->line, key->column,
                          fmt::format("mapping key {} already defined at line {}, column {}",
                                      common::Quote(key->value), it->second->line, it->second->column)});
      }
    }
    if (repeated) return;
    for (size_t i = 0; i + 1 < n->children.size(); i += 2) {
      const Node* key = n->children[i];
      const size_t outer = path_.size();
      path_ += (outer == 0 ? "" : ".") + key->value;
      if (lines != nullptr) (*lines)[path_] = key->line;
      field(key, n->children[i + 1]);
      path_.resize(outer);
    }
  }

  // A text that `check` must accept: its complaint fails the load at the
  // text's line, named by its key's path.
  void checked(const Node* n, std::string& out, common::Status (*check)(std::string_view)) {
    const size_t before = errors.size();
    text(n, out);
    if (errors.size() != before || out.empty()) return;
    if (common::Status st = check(out); !st) fail(n, path_ + ": " + st.error().Text());
  }

  // A finding of our own at node `n`, beside the reader's mismatches.
  void fail(const Node* n, std::string text) {
    errors.push_back({n->line, n->column, std::move(text)});
  }

  // A mapping of texts whose keys are the user's own (HTTP header names):
  // kept in the file's order, a repeated key fails as in any mapping.
  void textMap(const Node* n, std::vector<std::pair<std::string, std::string>>& out) {
    out.clear();
    if (n->kind == Node::Kind::kNull) return;
    if (n->kind != Node::Kind::kMapping) return mismatch(n, "map[string]string");
    std::unordered_map<std::string_view, const Node*> seen;
    for (size_t i = 0; i + 1 < n->children.size(); i += 2) {
      const Node* key = n->children[i];
      if (key->kind != Node::Kind::kScalar) {
        mismatch(key, "string");
        continue;
      }
      if (auto [it, fresh] = seen.emplace(key->value, key); !fresh) {
        errors.push_back({key->line, key->column,
                          fmt::format("mapping key {} already defined at line {}, column {}",
                                      common::Quote(key->value), it->second->line, it->second->column)});
        continue;
      }
      const size_t outer = path_.size();
      path_ += "." + key->value;
      if (lines != nullptr) (*lines)[path_] = key->line;
      auto& [name, value] = out.emplace_back();
      name = key->value;
      text(n->children[i + 1], value);
      path_.resize(outer);
    }
  }

  // Appends one decoded element per item; a null item gives an empty element.
  template <typename T, typename F>
  void sequence(const Node* n, std::vector<T>& out, std::string_view type, F&& item) {
    out.clear();
    if (n->kind == Node::Kind::kNull) return;
    if (n->kind != Node::Kind::kSequence) return mismatch(n, type);
    for (const Node* child : n->children) {
      const size_t outer = path_.size();
      path_ += fmt::format("[{}]", out.size());
      if (lines != nullptr) (*lines)[path_] = child->line;
      item(child, out.emplace_back());
      path_.resize(outer);
    }
  }

 private:
  void mismatch(const Node* n, std::string_view type) {
    std::string what(tagOf(n));
    if (n->kind == Node::Kind::kScalar) {
      std::string shown = n->value.size() > 10 ? n->value.substr(0, 7) + "..." : n->value;
      what += " `" + shown + "`";
    }
    errors.push_back({n->line, n->column, fmt::format("cannot unmarshal {} into {}", what, type),
                      fmt::format("{}: {} is not {}", path_.empty() ? "the file" : path_, writtenAs(n), expected(type))});
  }

  // What the user wrote, as the user would name it.
  static std::string writtenAs(const Node* n) {
    switch (n->kind) {
      case Node::Kind::kSequence: return "a list";
      case Node::Kind::kMapping: return "a group of keys";
      default: break;
    }
    const std::string shown = n->value.size() > 40 ? n->value.substr(0, 37) + "..." : n->value;
    return common::Quote(shown);
  }

  // What the key needs, in the same words.
  static std::string expected(std::string_view type) {
    if (type == "int64") return "a whole number";
    if (type == "bool") return "true or false";
    if (type == "string") return "a single text value";
    if (type.substr(0, 2) == "[]") return "a list (items starting with \"- \")";
    return "a group of keys";
  }

  std::string path_;  // of the node being decoded: "tools.map[1].tool"
};

void decodeInput(Decoder& d, const Node* n, InputConfig& in) {
  d.mapping(n, "InputConfig", {"file", "url", "delay"}, [&](std::string_view key, const Node* v) {
    if (key == "file") d.text(v, in.File);
    if (key == "url") d.text(v, in.URL);
    if (key == "delay") d.integer(v, in.Delay);
  });
}

void decodeOutput(Decoder& d, const Node* n, OutputConfig& out) {
  d.mapping(n, "OutputConfig", {"folder"}, [&](std::string_view key, const Node* v) {
    if (key == "folder") d.text(v, out.Folder);
  });
}

void decodeProxy(Decoder& d, const Node* n, ProxyConfig& proxy) {
  d.mapping(n, "ProxyConfig", {"url"}, [&](std::string_view key, const Node* v) {
    if (key == "url") d.text(v, proxy.URL);
  });
}

void decodeDownload(Decoder& d, const Node* n, DownloadToolConfig& dl) {
  d.mapping(n, "DownloadToolConfig", {"tool", "args"}, [&](std::string_view key, const Node* v) {
    if (key == "tool") d.text(v, dl.Tool);
    if (key == "args") d.args(v, dl.Args, dl.ArgList);
  });
}

void decodeJob(Decoder& d, const Node* n, Job& job) {
  d.mapping(n, "Job", {"name", "occurrence", "interval", "input", "output", "proxy", "download", "priority", "once", "min_free"}, [&](std::string_view key, const Node* v) {
    if (key == "name") d.text(v, job.Name);
    if (key == "occurrence") d.text(v, job.Occurrence);
    if (key == "interval") d.text(v, job.Interval);
    if (key == "input") decodeInput(d, v, job.Input);
    if (key == "output") decodeOutput(d, v, job.Output);
    if (key == "proxy") decodeProxy(d, v, job.Proxy);
    if (key == "download") decodeDownload(d, v, job.Download);
    if (key == "priority") d.integer(v, job.Priority);
    if (key == "once") d.boolean(v, job.Once);
    if (key == "min_free") d.checked(v, job.MinFree, CheckOf<ParseSize>);
  });
}

void decodeRetry(Decoder& d, const Node* n, RetryConfig& r) {
  r.Set = true;
  d.mapping(n, "RetryConfig", {"attempts", "backoff", "max_backoff", "permanent_exit", "permanent"},
            [&](std::string_view key, const Node* v) {
              if (key == "attempts") d.integer(v, r.Attempts);
              if (key == "backoff") d.text(v, r.Backoff);
              if (key == "max_backoff") d.text(v, r.MaxBackoff);
              if (key == "permanent_exit") {
                d.sequence(v, r.PermanentExit, "[]int64", [&](const Node* item, int64_t& x) { d.integer(item, x); });
              }
              if (key == "permanent") {
                d.sequence(v, r.Permanent, "[]string", [&](const Node* item, std::string& s) { d.text(item, s); });
              }
            });
}

// The pacing keys of a mapping or of the top level; a text that does not
// read fails the load at its own line.
void decodePacing(Decoder& d, std::string_view key, const Node* v, PacingConfig& p) {
  if (key == "rate") d.checked(v, p.Rate, CheckOf<ParseRate>);
  if (key == "burst") {
    d.integer(v, p.Burst);
    if (p.Burst < 0) d.fail(v, fmt::format("burst {} is negative: write 1 for evenly spaced starts", p.Burst));
  }
  if (key == "timeout") d.checked(v, p.Timeout, CheckOf<ParseTimeout>);
  if (key == "min_free") d.checked(v, p.MinFree, CheckOf<ParseSize>);
  if (key == "window") d.checked(v, p.Window, CheckOf<ParseWindow>);
  if (key == "rate_scope") d.checked(v, p.RateScope, CheckOf<ParseRateScope>);
}

void decodeMapping(Decoder& d, const Node* n, ToolMapping& m) {
  d.mapping(n, "ToolMapping", {"domain", "tool", "args", "proxy", "max_concurrent", "allow_folder_config", "retry", "rate", "burst", "timeout", "min_free", "window", "max_per_site", "rate_scope"}, [&](std::string_view key, const Node* v) {
    if (key == "domain") d.text(v, m.Domain);
    if (key == "tool") d.text(v, m.Tool);
    if (key == "args") d.args(v, m.Args, m.ArgList);
    if (key == "proxy") d.text(v, m.Proxy);
    if (key == "max_concurrent") d.integer(v, m.MaxConcurrent);
    if (key == "allow_folder_config") d.boolean(v, m.AllowFolderConfig);
    if (key == "retry") decodeRetry(d, v, m.Retry);
    decodePacing(d, key, v, m.Pacing);
    if (key == "max_per_site") {
      d.integer(v, m.MaxPerSite);
      if (m.MaxPerSite < 0) d.fail(v, fmt::format("max_per_site {} is negative: write 0 for no cap", m.MaxPerSite));
    }
  });
}

void decodeTools(Decoder& d, const Node* n, ToolsConfig& tools) {
  d.mapping(n, "ToolsConfig", {"default", "map"}, [&](std::string_view key, const Node* v) {
    if (key == "default") d.text(v, tools.Default);
    if (key == "map") {
      d.sequence(v, tools.Map, "[]ToolMapping",
                 [&](const Node* item, ToolMapping& m) { decodeMapping(d, item, m); });
    }
  });
}

void decodeNotify(Decoder& d, const Node* n, NotifyTarget& t) {
  d.mapping(n, "NotifyTarget", {"name", "on", "command", "webhook", "headers", "format", "batch", "ca_file"},
            [&](std::string_view key, const Node* v) {
              auto texts = [&](std::vector<std::string>& out) {
                d.sequence(v, out, "[]string", [&](const Node* item, std::string& s) { d.text(item, s); });
              };
              if (key == "name") d.text(v, t.Name);
              if (key == "on") texts(t.On);
              if (key == "command") texts(t.Command);
              if (key == "webhook") d.text(v, t.Webhook);
              if (key == "headers") d.textMap(v, t.Headers);
              if (key == "format") d.text(v, t.Format);
              if (key == "batch") d.text(v, t.Batch);
              if (key == "ca_file") d.text(v, t.CaFile);
            });
}

// A second job of the same name is refused at its own line: `jobs run`
// could not tell which one is meant.
void checkJobNames(Decoder& d, const Node* n, const std::vector<Job>& jobs) {
  if (n->kind != Node::Kind::kSequence) return;
  std::map<std::string, size_t> first;
  for (size_t i = 0; i < jobs.size() && i < n->children.size(); ++i) {
    if (jobs[i].Name.empty()) continue;
    auto [it, fresh] = first.emplace(jobs[i].Name, i);
    if (!fresh) {
      d.fail(n->children[i], fmt::format("jobs[{}]: job name {} is already used by jobs[{}]", i,
                                         common::Quote(jobs[i].Name), it->second));
    }
  }
}

// Input and download at the root belong to no record: those keys fall
// through like any unknown key.
// http: the listen addresses and host names checked one by one, then the
// rule that binds them: a listener others can reach speaks TLS unless the
// file says, in so many words, that it need not.
void decodeHttp(Decoder& d, const Node* v, HttpConfig& http) {
  const Node* firstOpen = nullptr;
  const Node* tlsNode = nullptr;
  d.mapping(v, "HttpConfig", {"listen", "hosts", "tls", "insecure"}, [&](std::string_view k, const Node* w) {
    if (k == "listen") {
      auto one = [&](const Node* item, std::string& out) {
        d.checked(item, out, CheckOf<ParseListen>);
        common::Result<ListenAddress> a = ParseListen(out);
        if (a && !a->loopback && firstOpen == nullptr) firstOpen = item;
      };
      if (w->kind == Node::Kind::kScalar) {
        http.Listen.clear();
        one(w, http.Listen.emplace_back());
      } else {
        d.sequence(w, http.Listen, "[]string", one);
      }
    }
    if (k == "hosts") {
      d.sequence(w, http.Hosts, "[]string",
                 [&](const Node* item, std::string& out) { d.checked(item, out, CheckHostName); });
    }
    if (k == "tls") {
      tlsNode = w;
      d.mapping(w, "HttpTls", {"cert", "key"}, [&](std::string_view t, const Node* x) {
        if (t == "cert") d.text(x, http.TlsCert);
        if (t == "key") d.text(x, http.TlsKey);
      });
    }
    if (k == "insecure") d.boolean(w, http.Insecure);
  });
  if (tlsNode != nullptr && http.TlsCert.empty() != http.TlsKey.empty()) {
    d.fail(tlsNode, "http.tls: give both cert and key");
  }
  if (firstOpen != nullptr && http.TlsCert.empty() && !http.Insecure) {
    d.fail(firstOpen, fmt::format("http.listen: {} is reachable from other machines: serve it with http.tls "
                                  "(cert and key), listen on 127.0.0.1 behind a proxy, or set http.insecure: true",
                                  firstOpen->value));
  }
}

void decodeRoot(Decoder& d, const Node* n, Config& cfg) {
  d.mapping(n, "Config", {"version", "jobs", "proxy", "worker", "logging", "tools", "socket", "state", "journal", "queue", "output", "folders", "shutdown", "notify", "history", "retry", "rate", "burst", "timeout", "min_free", "window", "http", "rate_scope"}, [&](std::string_view key, const Node* v) {
    if (key == "version") d.text(v, cfg.Version);
    if (key == "jobs") {
      d.sequence(v, cfg.Jobs, "[]Job", [&](const Node* item, Job& job) { decodeJob(d, item, job); });
      checkJobNames(d, v, cfg.Jobs);
    }
    if (key == "output") decodeOutput(d, v, cfg.Output);
    if (key == "folders") {
      d.named(v, "map[string]string", [&](const Node* name, const Node* path) {
        std::string& folder = cfg.Folders[name->value];
        d.text(path, folder);
        if (name->value.empty()) d.fail(name, "folders: a folder needs a name");
        if (folder.empty()) d.fail(name, "folders: " + common::Quote(name->value) + " names no path");
      });
    }
    if (key == "shutdown") {
      d.mapping(v, "ShutdownConfig", {"drain"}, [&](std::string_view k, const Node* w) {
        if (k != "drain") return;
        std::string drain;
        d.text(w, drain);
        if (drain == "all" || drain.empty()) {
          cfg.Shutdown.drain = Drain::kAll;
        } else if (drain == "running") {
          cfg.Shutdown.drain = Drain::kRunning;
        } else if (w->kind == Node::Kind::kScalar) {
          d.fail(w, "shutdown.drain " + common::Quote(drain) + " is neither \"all\" nor \"running\"");
        }
      });
    }
    if (key == "proxy") decodeProxy(d, v, cfg.Proxy);
    if (key == "worker") {
      d.mapping(v, "WorkersConfig", {"num"}, [&](std::string_view k, const Node* w) {
        if (k == "num") d.integer(w, cfg.Workers.Num);
      });
    }
    if (key == "logging") {
      d.mapping(v, "LogConfig", {"output", "error"}, [&](std::string_view k, const Node* w) {
        if (k == "output") d.boolean(w, cfg.Logging.Output);
        if (k == "error") d.boolean(w, cfg.Logging.Error);
      });
    }
    if (key == "tools") decodeTools(d, v, cfg.Tools);
    if (key == "socket") {
      d.mapping(v, "SocketConfig", {"path", "allow", "max_urls", "max_queued"}, [&](std::string_view k, const Node* w) {
        if (k == "path") d.text(w, cfg.Socket.Path);
        if (k == "max_urls") d.integer(w, cfg.Socket.MaxURLs);
        if (k == "max_queued") d.integer(w, cfg.Socket.MaxQueued);
        if (k == "allow") {
          cfg.Socket.AllowSet = true;
          d.mapping(w, "SocketAllow", {"users", "groups"}, [&](std::string_view a, const Node* list) {
            auto& names = a == "users" ? cfg.Socket.Allow.Users : cfg.Socket.Allow.Groups;
            d.sequence(list, names, "[]string", [&](const Node* item, std::string& name) { d.text(item, name); });
          });
        }
      });
    }
    if (key == "state") {
      d.mapping(v, "StateConfig", {"dir"}, [&](std::string_view k, const Node* w) {
        if (k == "dir") d.text(w, cfg.State.Dir);
      });
    }
    if (key == "journal") d.boolean(v, cfg.Journal);
    if (key == "retry") decodeRetry(d, v, cfg.Retry);
    decodePacing(d, key, v, cfg.Pacing);
    if (key == "notify") {
      d.sequence(v, cfg.Notify, "[]NotifyTarget", [&](const Node* item, NotifyTarget& t) { decodeNotify(d, item, t); });
    }
    if (key == "queue") {
      d.mapping(v, "QueueConfig", {"redis", "stream", "group", "consumer", "reclaim_after", "allow_tools", "ca_file"},
                [&](std::string_view k, const Node* w) {
                  if (k == "redis") d.text(w, cfg.Queue.Redis);
                  if (k == "stream") d.text(w, cfg.Queue.Stream);
                  if (k == "group") d.text(w, cfg.Queue.Group);
                  if (k == "consumer") d.text(w, cfg.Queue.Consumer);
                  if (k == "reclaim_after") d.text(w, cfg.Queue.ReclaimAfter);
                  if (k == "ca_file") d.text(w, cfg.Queue.CaFile);
                  if (k == "allow_tools") {
                    d.sequence(w, cfg.Queue.AllowTools, "[]string",
                               [&](const Node* item, std::string& name) { d.text(item, name); });
                  }
                });
    }
    if (key == "http") decodeHttp(d, v, cfg.Http);
    if (key == "history") {
      d.mapping(v, "HistoryConfig", {"keep", "max"}, [&](std::string_view k, const Node* w) {
        if (k == "keep") d.text(w, cfg.History.Keep);
        if (k == "max") d.integer(w, cfg.History.Max);
      });
    }
  });
}

}  // namespace

namespace {

// Parses the first document of `text` and decodes it into `cfg` through `d`.
// The error is the parser's (syntax, or "EOF" for a stream without any
// document); mismatches are left in d.errors.
common::Status parseAndDecode(std::string_view text, Config& cfg, Decoder& d) {
  TreeBuilder tree;
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    // Only the first document counts; later ones are not even parsed.
    if (!parser.HandleNextDocument(tree)) return common::Fail("EOF", common::ErrorKind::kEndOfInput);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return common::Fail("yaml: " + e.msg, common::ErrorKind::kInvalidArgument);
    return common::Fail(fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg),
                        common::ErrorKind::kInvalidArgument);
  } catch (const std::exception& e) {
    return common::Fail(std::string("yaml: ") + e.what(), common::ErrorKind::kInvalidArgument);
  }
  if (tree.root() != nullptr) decodeRoot(d, tree.root(), cfg);
  return {};
}

}  // namespace

common::Status decodeYAML(std::string_view text, Config& cfg, std::vector<UnknownKey>* unknown) {
  Decoder d;
  d.unknown = unknown;
  if (auto parsed = parseAndDecode(text, cfg, d); !parsed) return parsed;
  if (!d.errors.empty()) {
    std::string msg = "yaml: unmarshal errors:";
    for (const Finding& e : d.errors) msg += fmt::format("\n  line {}, column {}: {}", e.line, e.column, e.text);
    return common::Fail(std::move(msg), common::ErrorKind::kInvalidArgument);
  }
  return {};
}

Inspection InspectConfig(std::string_view text) {
  Inspection out;
  Decoder d;
  d.unknown = &out.unknown;
  d.lines = &out.lines;
  if (auto parsed = parseAndDecode(text, out.cfg, d); !parsed) {
    // The parser's own text carries its position; the line is taken from
    // there so that the finding sorts with the others.
    Finding f{0, 0, parsed.error().Text()};
    std::sscanf(f.text.c_str(), "yaml: line %d, column %d", &f.line, &f.column);
    out.errors.push_back(std::move(f));
  }
  for (Finding& e : d.errors) out.errors.push_back(std::move(e));
  return out;
}

}  // namespace brimfetch::config
