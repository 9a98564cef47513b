/*
 * Masks the values of secret variables inside a text. mask_secret_values gathers the text form of
 * every variable whose name passes is_secret_name, first from the scope's overrides and then from
 * each layer of its config tree. It then replaces every occurrence of those values with "***".
 */
#include "core/src/vars/secrets.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace va {

namespace {

char lower(char c) {
  // This lowers ASCII letters only; every other byte is returned unchanged.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool contains_ci(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    bool same = true;
    // Only `text` is lowered, so each word must already be lowercase, as all the kWords are.
    // "DB_Password" matches "password" at offset 3.
    for (std::size_t k = 0; k < word.size() && same; ++k) same = lower(text[i + k]) == word[k];
    if (same) return true;
  }
  return false;
}

// The texts a template can make of a value: the text itself for a string,
// the display text of anything else.
void add_value(std::vector<std::string>& out, const Value& value) {
  std::string text = value.as_str() ? std::string(*value.as_str()) : value.display();
  // An empty value is skipped, because replace_all would find it at every position.
  if (!text.empty()) out.push_back(std::move(text));
}

void replace_all(std::string& text, std::string_view value) {
  std::size_t at = 0;
  while ((at = text.find(value, at)) != std::string::npos) {
    text.replace(at, value.size(), "***");
    // The search resumes after the inserted mask, so it never matches inside "***".
    at += 3;
  }
}

}  // namespace

bool is_secret_name(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kWords = {"password", "community", "secret", "token",
                                                             "passphrase"};
  return std::any_of(kWords.begin(), kWords.end(), [&](std::string_view w) { return contains_ci(name, w); });
}

std::string mask_secret_values(std::string_view text, const VarScope& scope) {
  std::vector<std::string> secrets;
  if (const Object* overrides = scope.overrides()) {
    for (const auto& entry : *overrides) {
      if (is_secret_name(entry.key)) add_value(secrets, entry.value);
    }
  }
  for (std::size_t position = 0; position < scope.config_tree().size(); ++position) {
    const VarGroup* group = scope.layer(position);
    // Positions for which layer gives no group are skipped.
    if (!group) continue;
    for (const auto& [name, value] : *group) {
      if (is_secret_name(name)) add_value(secrets, value);
    }
  }
  std::string out(text);
  if (secrets.empty()) return out;
  // Longest first, so a value that holds a shorter one is masked whole.
  std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) {
    // Equal lengths are ordered by text, so duplicates sit next to each other for std::unique.
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  for (const auto& s : secrets) replace_all(out, s);
  return out;
}

}  // namespace va
