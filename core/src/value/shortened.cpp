/*
 * Shows a text by its start, cut back to a UTF-8 lead byte, and then its whole byte length when
 * anything was cut.
 */
#include "core/src/value/shortened.hpp"

namespace va {

std::size_t shown_start_length(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

void append_length_note(std::string& out, std::size_t bytes) {
  out += "... (";
  out += std::to_string(bytes);
  out += " bytes)";
}

void append_shortened(std::string& out, std::string_view text, std::size_t limit) {
  const std::size_t shown = shown_start_length(text, limit);
  out.append(text.substr(0, shown));
  if (shown < text.size()) append_length_note(out, text.size());
}

std::string shortened(std::string_view text, std::size_t limit) {
  std::string out;
  append_shortened(out, text, limit);
  return out;
}

}  // namespace va
