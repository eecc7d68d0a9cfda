// Quoting of texts for messages: `Quote` gives the "%q" form (double quotes,
// backslash escapes for quotes, backslashes and anything not printable).
#pragma once

#include <string>
#include <string_view>

namespace brimfetch::common {

std::string Quote(std::string_view s);

// `s` with its control characters (C0 but the tab, DEL, C1) and invalid
// UTF-8 bytes written as the escapes Quote uses, and nothing else changed: a
// text that cannot ring, restyle the terminal or start a new line.
std::string EscapeControls(std::string_view s);

// `s` as one word for a POSIX shell: unchanged when it holds only characters
// no shell treats specially, else in single quotes; control characters (C0,
// DEL, C1) and bytes that are not UTF-8 make it a $'...' word with \xHH
// escapes, so the text cannot drive a terminal.
std::string ShellQuote(std::string_view s);

// True if every character of `s` is printable (valid UTF-8, no control
// characters, no spacing other than the ASCII blank).
bool IsPrintable(std::string_view s);

}  // namespace brimfetch::common
