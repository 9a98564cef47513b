// Additions to the standard libraries: string.split, string.trim and
// table.contains.
#include <algorithm>
#include <string_view>

#include "core/src/util/text_search.hpp"
#include "core/src/value/utf8.hpp"
#include "script/src/api/api.hpp"
#include "script/src/runtime/modules.hpp"

namespace va::script {

namespace {

// Pieces between two looks at the job's stop.
constexpr std::size_t kPiecesBetweenChecks = 1024;

// Calls piece(view) for every piece of `text` cut at `sep` (with an empty
// separator: an empty piece, every character, an empty piece), in order.
// The search takes time in proportion to the text and the separator added
// (a long separator that almost matches everywhere too) and looks at the
// job's stop as it goes, also where it finds no piece.
template <typename Piece>
void for_each_piece(lua_State* L, std::string_view text, std::string_view sep, Piece piece) {
  if (sep.empty()) {
    piece(std::string_view());
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t start = pos;
      utf8_next(text, pos);
      piece(text.substr(start, pos - start));
    }
    piece(std::string_view());
    return;
  }
  TextSearch search(sep);
  const auto go_on = [L] { return !job_must_stop(L); };
  std::size_t pos = 0;
  for (;;) {
    const auto at = search.find(text, pos, go_on);
    if (!at) stop_for_deadline(L);
    if (*at == TextSearch::npos) break;
    piece(text.substr(pos, *at - pos));
    pos = *at + sep.size();
  }
  piece(text.substr(pos));
}

// The pieces go straight into the table as they are found, made by the
// job's state (so they count against its memory), and the work looks at the
// job's stop as it goes: a text of many short pieces holds nothing beside
// the table that it fills.
int split_body(Args& a) {
  lua_State* L = a.state();
  const std::string_view text = a.text_view(1);
  const std::string_view sep = a.text_view(2);
  std::size_t count = 0;
  for_each_piece(L, text, sep, [&](std::string_view) {
    if (++count % kPiecesBetweenChecks == 0 && job_must_stop(L)) stop_for_deadline(L);
  });
  lua_createtable(L, static_cast<int>(std::min<std::size_t>(count, 1 << 24)), 0);
  int i = 0;
  for_each_piece(L, text, sep, [&](std::string_view piece) {
    lua_pushlstring(L, piece.data(), piece.size());
    lua_rawseti(L, -2, ++i);
    if (i % kPiecesBetweenChecks == 0 && job_must_stop(L)) stop_for_deadline(L);
  });
  return 1;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

int trim_body(Args& a) {
  const std::string_view view = a.text_view(1);
  // First and last characters that are not white space.
  std::size_t begin = view.size();
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < view.size();) {
    const std::size_t start = pos;
    char32_t c = utf8_next(view, pos);
    if (!is_white_space(c)) {
      if (begin == view.size()) begin = start;
      end = pos;
    }
  }
  std::string_view kept = begin < end ? view.substr(begin, end - begin) : std::string_view();
  lua_pushlstring(a.state(), kept.data(), kept.size());
  return 1;
}

int contains_body(Args& a) {
  a.table(1);
  lua_State* L = a.state();
  lua_settop(L, 2);  // a missing value is nil, which no table value equals
  bool found = false;
  lua_pushnil(L);
  while (lua_next(L, 1) != 0) {
    if (lua_rawequal(L, -1, 2)) {
      found = true;
      lua_pop(L, 2);
      break;
    }
    lua_pop(L, 1);
  }
  lua_pushboolean(L, found ? 1 : 0);
  return 1;
}

}  // namespace

void add_standard_additions(ApiBuilder& api) {
  api.standard("string").direct("split", &split_body).direct("trim", &trim_body);
  api.standard("table").direct("contains", &contains_body);
}

}  // namespace va::script
