// Reading resolv.conf's text as the C library reads it, shared by its
// readers: lines, keyword lines, and numbers as atoi reads them.
#pragma once

#include <string_view>

namespace va::net::dns::conf_text {

// The lines of `text`, each without its line feed.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    f(text.substr(0, newline));
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
  }
}

inline bool blank(char c) {
  return c == ' ' || c == '\t';
}

// A line that starts with `keyword` followed by a space or a tab.
inline bool keyword_line(std::string_view line, std::string_view keyword) {
  return line.size() > keyword.size() && line.starts_with(keyword) && blank(line[keyword.size()]);
}

// The words of `text` apart by spaces and tabs; `f(word, rest)` gets each
// and the text from its start on.
template <typename F>
void for_each_word(std::string_view text, F&& f) {
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && blank(text[at])) ++at;
    if (at == text.size()) break;
    std::size_t end = at;
    while (end < text.size() && !blank(text[end])) ++end;
    f(text.substr(at, end - at), text.substr(at));
    at = end;
  }
}

// The number at the start of `text` as atoi reads it (spaces, a sign,
// digits), held within [-1000, 1000] so that no value overflows.
inline int leading_number(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  int value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    if (value < 1000) value = value * 10 + (text[at] - '0');
  }
  if (value > 1000) value = 1000;
  return negative ? -value : value;
}

}  // namespace va::net::dns::conf_text
