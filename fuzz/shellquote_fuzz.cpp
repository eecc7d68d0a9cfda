// Shell quoting of printed commands: the quoted text is one shell word that
// reads back as the input, and it holds nothing a terminal acts on.
#include <optional>
#include <string>
#include <string_view>

#include "fuzz.h"
#include "common/quote.h"
#include "common/utf8.h"

namespace brimfetch::fuzz {
namespace {

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Reads `word` as a POSIX shell (with ANSI-C $'...' quoting) reads one word:
// bare characters, '...', \-escapes outside quotes and $'...' with the
// escapes \xHH, \' and \\. Nothing when it is not exactly one such word or
// when a bare character would mean something to the shell.
std::optional<std::string> readWord(std::string_view word) {
  const std::string_view special = " \t\n|&;<>()$`\\\"'*?[]#~!{}^";
  std::string out;
  size_t i = 0;
  if (word.empty()) return std::nullopt;
  while (i < word.size()) {
    const char c = word[i];
    if (c == '\'') {
      const size_t close = word.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      out.append(word.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '\\') {
      if (i + 1 >= word.size()) return std::nullopt;
      out += word[i + 1];
      i += 2;
    } else if (c == '$' && i + 1 < word.size() && word[i + 1] == '\'') {
      for (i += 2;; ++i) {
        if (i >= word.size()) return std::nullopt;
        if (word[i] == '\'') break;
        if (word[i] != '\\') {
          out += word[i];
          continue;
        }
        if (i + 1 >= word.size()) return std::nullopt;
        const char e = word[++i];
        if (e == '\'' || e == '\\') {
          out += e;
        } else if (e == 'x' && i + 2 < word.size() && hexDigit(word[i + 1]) && hexDigit(word[i + 2])) {
          out += static_cast<char>(hexValue(word[i + 1]) * 16 + hexValue(word[i + 2]));
          i += 2;
        } else {
          return std::nullopt;  // an escape this quoting never writes
        }
      }
      ++i;
    } else {
      if (special.find(c) != std::string_view::npos) return std::nullopt;
      out += c;
      ++i;
    }
  }
  return out;
}

// A byte or character that a terminal may act on: C0 and C1 controls, DEL,
// and bytes that are not UTF-8 (which some terminals read as C1 controls).
bool drivesTerminal(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t c = 0;
    const size_t n = common::DecodeUTF8(s, i, c);
    if (n == 0 || c < 0x20 || (c >= 0x7F && c < 0xA0)) return true;
    i += n;
  }
  return false;
}

void ShellQuoted(std::string_view input) {
  const std::string quoted = common::ShellQuote(input);
  FUZZ_CHECK(!drivesTerminal(quoted), Show(input) + " → " + Show(quoted));
  // A shell cannot pass a NUL byte in an argument: those texts only need to stay inert.
  if (input.find('\0') != std::string_view::npos) return;
  const std::optional<std::string> back = readWord(quoted);
  FUZZ_CHECK(back.has_value(), Show(input) + " → " + Show(quoted));
  FUZZ_CHECK(back == std::string(input), Show(input) + " → " + Show(quoted) + " → " + Show(back.value_or("")));
}

}  // namespace

void ShellQuoteTarget(std::string_view input) { ShellQuoted(input); }

}  // namespace brimfetch::fuzz

BRIMFETCH_FUZZ_TARGET(brimfetch::fuzz::ShellQuoteTarget)
