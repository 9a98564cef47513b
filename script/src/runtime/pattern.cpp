/*
 * Implements Lua 5.1 pattern matching for find, match, gmatch and gsub with a recursive
 * backtracking matcher. Each call builds a MatchState that holds the subject's bounds, its open
 * captures and a step count, with limits taken from the closure's upvalue. The call tries match at
 * successive start positions and then pushes captures or builds replacements. match recurses
 * through captures and quantified items, each frame held by FrameGuard against a depth count
 * shared by the thread. The matcher's loops count steps, so a spent budget or a due stop raises an
 * error in the middle of a match. install_pattern_functions wraps each function in a closure that
 * carries the limits source as light userdata.
 */
#include "script/src/runtime/pattern.hpp"

#include <cctype>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "core/src/util/text_search.hpp"

namespace va::script {

namespace {

constexpr char kEsc = '%';
// A pattern with none of these characters before its first NUL is searched by find as plain text,
// not by the matcher.
constexpr const char* kSpecials = "^$*+?.([%-";
constexpr int kMaxCaptures = 32;  // as the library: "too many captures" beyond
// Capture lengths below zero are markers: kCapUnfinished for a capture opened but not yet closed,
// kCapPosition for "()", which yields its position instead of text.
constexpr ptrdiff_t kCapUnfinished = -1;
constexpr ptrdiff_t kCapPosition = -2;
// Steps between two asks whether the job must stop.
constexpr uint64_t kClockEvery = 1024;

// Matcher frames open on this thread, across nested calls; a Lua error
// unwinds them as a C++ exception, so the guard below keeps the count right.
thread_local int open_frames = 0;

// Byte values reach the ctype functions and comparisons as 0–255, so a high byte is not
// sign-extended to a negative int.
unsigned char uchar(char c) {
  return static_cast<unsigned char>(c);
}

// The pattern text is read as the library reads it: up to its first NUL
// (every Lua string carries one after its last byte).
struct MatchState {
  // The subject's bounds come from its length, so the subject may hold NULs, unlike the pattern.
  const char* src_init;
  const char* src_end;
  lua_State* L;
  // Only capture[0..level) is meaningful; each attempt at a new start position resets level to 0.
  int level = 0;
  struct {
    const char* init;
    ptrdiff_t len;
  } capture[kMaxCaptures];
  MatchLimits limits;
  // Steps add up over every start position one call tries, not per attempt.
  uint64_t steps = 0;

  MatchState(lua_State* state, const char* s, std::size_t len, const MatchLimits& l)
      : src_init(s), src_end(s + len), L(state), limits(l) {}

  // Counts `n` steps of work; stops the call once its budget is spent or
  // its job must stop.
  void step(uint64_t n = 1) {
    const uint64_t before = steps;
    steps += n;
    if (steps > limits.max_steps) exceeded();
    // must_stop is asked only when the count crosses a multiple of kClockEvery: going from 1000 to
    // 1200 crosses 1024 and asks once, while 1100 to 1200 does not ask.
    if (limits.must_stop != nullptr && before / kClockEvery != steps / kClockEvery && limits.must_stop(L)) {
      exceeded();
    }
  }
  [[noreturn]] void exceeded() {
    // on_exceeded may raise its own error; luaL_error is used only when it returns.
    if (limits.on_exceeded != nullptr) limits.on_exceeded(L);
    luaL_error(L, "pattern matching took too long");
    __builtin_unreachable();
  }
};

class FrameGuard {
 public:
  explicit FrameGuard(MatchState& ms) {
    // The check comes before the increment: when luaL_error throws here, the count was never
    // raised and no destructor runs. With kMaxMatchDepth 400, the 401st nested frame fails.
    if (open_frames >= kMaxMatchDepth) luaL_error(ms.L, "pattern too complex");
    ++open_frames;
  }
  ~FrameGuard() { --open_frames; }
  FrameGuard(const FrameGuard&) = delete;
  FrameGuard& operator=(const FrameGuard&) = delete;
};

int check_capture(MatchState& ms, int l) {
  // l arrives as a character from '1' to '9' and becomes 0–8. An index at or past level, or a
  // capture still open (as in "(a%1)"), is refused.
  l -= '1';
  if (l < 0 || l >= ms.level || ms.capture[l].len == kCapUnfinished)
    return luaL_error(ms.L, "invalid capture index");
  return l;
}

int capture_to_close(MatchState& ms) {
  // Picks the innermost capture still open by scanning down from the last one; a ')' with no open
  // capture is an error.
  int level = ms.level;
  for (level--; level >= 0; level--) {
    if (ms.capture[level].len == kCapUnfinished) return level;
  }
  return luaL_error(ms.L, "invalid pattern capture");
}

// Returns the position just past one pattern item. Because of the do-while, the first character
// after "[" or "[^" is taken as a member even when it is ']': "[]]" is the set holding ']'.
const char* class_end(MatchState& ms, const char* p) {
  switch (*p++) {
    case kEsc:
      if (*p == '\0') luaL_error(ms.L, "malformed pattern (ends with '%%')");
      return p + 1;
    case '[':
      if (*p == '^') p++;
      do {  // look for a ']'
        if (*p == '\0') luaL_error(ms.L, "malformed pattern (missing ']')");
        if (*(p++) == kEsc && *p != '\0') p++;  // skip escapes (e.g. '%]')
      } while (*p != ']');
      return p + 1;
    default: return p;
  }
}

// A lowercase class letter selects the class and the uppercase one its complement: 'D' gives
// tolower 'd', then isdigit, then negation. Any other character compares literally, so "%."
// matches only '.'.
bool match_class(int c, int cl) {
  bool res;
  switch (std::tolower(cl)) {
    case 'a': res = std::isalpha(c); break;
    case 'c': res = std::iscntrl(c); break;
    case 'd': res = std::isdigit(c); break;
    case 'l': res = std::islower(c); break;
    case 'p': res = std::ispunct(c); break;
    case 's': res = std::isspace(c); break;
    case 'u': res = std::isupper(c); break;
    case 'w': res = std::isalnum(c); break;
    case 'x': res = std::isxdigit(c); break;
    case 'z': res = c == 0; break;
    default: return cl == c;
  }
  return std::isupper(cl) ? !res : res;
}

// `p` at the '[', `ec` at the closing ']'.
bool match_bracket_class(int c, const char* p, const char* ec) {
  // sig is the answer when c is in the set; a leading '^' flips it.
  bool sig = true;
  if (*(p + 1) == '^') {
    sig = false;
    p++;
  }
  while (++p < ec) {
    if (*p == kEsc) {
      p++;
      if (match_class(c, uchar(*p))) return sig;
    } else if (*(p + 1) == '-' && p + 2 < ec) {
      p += 2;
      if (uchar(*(p - 2)) <= c && c <= uchar(*p)) return sig;
    } else if (uchar(*p) == c) {
      return sig;
    }
  }
  return !sig;
}

bool single_match(int c, const char* p, const char* ep) {
  switch (*p) {
    case '.': return true;
    case kEsc: return match_class(c, uchar(*(p + 1)));
    // ep points past the item, so ep - 1 is the set's closing ']'.
    case '[': return match_bracket_class(c, p, ep - 1);
    default: return uchar(*p) == c;
  }
}

const char* match(MatchState& ms, const char* s, const char* p);

const char* match_balance(MatchState& ms, const char* s, const char* p) {
  // For "%b()" over "(a(b))c", the count goes 1, 2, 1, 0 and the result points at 'c'.
  if (*p == '\0' || *(p + 1) == '\0') luaL_error(ms.L, "unbalanced pattern");
  if (s >= ms.src_end || *s != *p) return nullptr;
  const char b = *p;
  const char e = *(p + 1);
  int cont = 1;
  while (++s < ms.src_end) {
    ms.step();
    if (*s == e) {
      if (--cont == 0) return s + 1;
    } else if (*s == b) {
      cont++;
    }
  }
  return nullptr;  // the string ends out of balance
}

const char* max_expand(MatchState& ms, const char* s, const char* p, const char* ep) {
  ptrdiff_t i = 0;  // the most repetitions of the item
  // Greedy: first counts the longest run of the item, then backs off one repetition at a time.
  while (s + i < ms.src_end && single_match(uchar(*(s + i)), p, ep)) {
    ms.step();
    i++;
  }
  // Tries the rest with the most repetitions first.
  while (i >= 0) {
    if (const char* res = match(ms, s + i, ep + 1)) return res;
    i--;
  }
  return nullptr;
}

const char* min_expand(MatchState& ms, const char* s, const char* p, const char* ep) {
  for (;;) {
    // Lazy: tries the rest of the pattern before each extra repetition.
    if (const char* res = match(ms, s, ep + 1)) return res;
    if (s < ms.src_end && single_match(uchar(*s), p, ep)) {
      s++;  // one repetition more
    } else {
      return nullptr;
    }
  }
}

const char* start_capture(MatchState& ms, const char* s, const char* p, ptrdiff_t what) {
  const int level = ms.level;
  if (level >= kMaxCaptures) luaL_error(ms.L, "too many captures");
  ms.capture[level].init = s;
  ms.capture[level].len = what;
  ms.level = level + 1;
  const char* res = match(ms, s, p);
  // Dropping the level on failure keeps a capture from a failed branch out of later alternatives.
  if (res == nullptr) ms.level--;  // undoes the capture
  return res;
}

const char* end_capture(MatchState& ms, const char* s, const char* p) {
  const int l = capture_to_close(ms);
  ms.capture[l].len = s - ms.capture[l].init;
  const char* res = match(ms, s, p);
  // Reopens the capture on failure, so backtracking can close it at another position.
  if (res == nullptr) ms.capture[l].len = kCapUnfinished;
  return res;
}

const char* match_capture(MatchState& ms, const char* s, int l) {
  l = check_capture(ms, l);
  // A position capture has a negative length and never matches, as in the library.
  const auto len = static_cast<std::size_t>(ms.capture[l].len);
  if (static_cast<std::size_t>(ms.src_end - s) >= len) {
    // The comparison's cost is counted in 64-byte units: a 6,400-byte capture costs 100 steps.
    ms.step(len / 64);
    if (std::memcmp(ms.capture[l].init, s, len) == 0) return s + len;
  }
  return nullptr;
}

// Where the match of `p` at `s` ends, or nullptr. Recurses only where the
// library does (captures and repeated or optional items), each level
// counted against the depth limit.
const char* match(MatchState& ms, const char* s, const char* p) {
  FrameGuard frame(ms);
  for (;;) {
    ms.step();
    switch (*p) {
      case '(':
        if (*(p + 1) == ')') return start_capture(ms, s, p + 2, kCapPosition);
        return start_capture(ms, s, p + 1, kCapUnfinished);
      case ')': return end_capture(ms, s, p + 1);
      case '\0': return s;  // the end of the pattern: a match
      case '$':
        // '$' anchors only as the pattern's last character.
        if (*(p + 1) == '\0') return s == ms.src_end ? s : nullptr;
        break;  // an ordinary character
      case kEsc:
        switch (*(p + 1)) {
          case 'b':
            s = match_balance(ms, s, p + 2);
            if (s == nullptr) return nullptr;
            // Skips '%', 'b' and the two delimiters.
            p += 4;
            continue;
          case 'f': {
            p += 2;
            if (*p != '[') luaL_error(ms.L, "missing '[' after '%%f' in pattern");
            const char* ep = class_end(ms, p);
            // The subject's start and end read as '\0'. "%f[%w]" at the start of "ab" matches,
            // because '\0' is outside %w and 'a' is inside it.
            const char previous = s == ms.src_init ? '\0' : *(s - 1);
            const char current = s < ms.src_end ? *s : '\0';
            if (match_bracket_class(uchar(previous), p, ep - 1) ||
                !match_bracket_class(uchar(current), p, ep - 1)) {
              return nullptr;
            }
            p = ep;
            continue;
          }
          default:
            if (std::isdigit(uchar(*(p + 1)))) {  // a back reference %1-%9
              s = match_capture(ms, s, uchar(*(p + 1)));
              if (s == nullptr) return nullptr;
              p += 2;
              continue;
            }
            break;  // an ordinary class
        }
        break;
      default: break;
    }
    // A single item, perhaps with a quantifier.
    const char* ep = class_end(ms, p);
    const bool m = s < ms.src_end && single_match(uchar(*s), p, ep);
    switch (*ep) {
      case '?':
        if (m) {
          // '?' first tries the rest with the item consumed, then without it.
          if (const char* res = match(ms, s + 1, ep + 1)) return res;
        }
        p = ep + 1;
        continue;
      case '*': return max_expand(ms, s, p, ep);
      // '+' needs one match here; the rest expand greedily from the next byte.
      case '+': return m ? max_expand(ms, s + 1, p, ep) : nullptr;
      case '-': return min_expand(ms, s, p, ep);
      default:
        if (!m) return nullptr;
        s++;
        p = ep;
        continue;
    }
  }
}

void push_one_capture(MatchState& ms, int i, const char* s, const char* e) {
  // An index past the captures is valid only as 0 with no captures, and then stands for the whole
  // match.
  if (i >= ms.level) {
    if (i != 0) luaL_error(ms.L, "invalid capture index");
    lua_pushlstring(ms.L, s, e - s);  // the whole match
    return;
  }
  const ptrdiff_t l = ms.capture[i].len;
  if (l == kCapUnfinished) luaL_error(ms.L, "unfinished capture");
  if (l == kCapPosition) {
    // Positions are 1-based: "()" before the subject's third byte pushes 3.
    lua_pushinteger(ms.L, ms.capture[i].init - ms.src_init + 1);
  } else {
    lua_pushlstring(ms.L, ms.capture[i].init, l);
  }
}

int push_captures(MatchState& ms, const char* s, const char* e) {
  // With no explicit captures, match and gmatch push the whole match; find passes nullptr and
  // pushes nothing beyond its indices.
  const int levels = (ms.level == 0 && s != nullptr) ? 1 : ms.level;
  luaL_checkstack(ms.L, levels, "too many captures");
  for (int i = 0; i < levels; i++) push_one_capture(ms, i, s, e);
  return levels;
}

ptrdiff_t relative_position(ptrdiff_t pos, std::size_t len) {
  // A negative position counts from the end: -1 with length 5 gives 5, and -10 gives -4, clamped
  // to 0.
  if (pos < 0) pos += static_cast<ptrdiff_t>(len) + 1;
  return pos >= 0 ? pos : 0;
}

MatchLimits limits_of(lua_State* L, int upvalue) {
  auto of = reinterpret_cast<MatchLimitsOf>(lua_touserdata(L, lua_upvalueindex(upvalue)));
  // A null source gives only the fixed step budget, with no stop checks.
  return of != nullptr ? of(L) : MatchLimits{kMaxMatchSteps, nullptr, nullptr};
}

int find_aux(lua_State* L, bool find) {
  std::size_t l1 = 0;
  std::size_t l2 = 0;
  const char* s = luaL_checklstring(L, 1, &l1);
  const char* p = luaL_checklstring(L, 2, &l2);
  // Converts to a 0-based offset clamped to [0, l1]; an init of 0 becomes -1 and then 0.
  ptrdiff_t init = relative_position(luaL_optinteger(L, 3, 1), l1) - 1;
  if (init < 0) {
    init = 0;
  } else if (static_cast<std::size_t>(init) > l1) {
    init = static_cast<ptrdiff_t>(l1);
  }
  if (find && (lua_toboolean(L, 4) || std::strpbrk(p, kSpecials) == nullptr)) {
    // A plain search: linear in the text and the pattern, and through a
    // long text it asks whether the job must stop as it goes.
    const MatchLimits limits = limits_of(L, 1);
    TextSearch search(std::string_view(p, l2));
    const auto at = search.find(std::string_view(s, l1), static_cast<std::size_t>(init),
                                [&] { return limits.must_stop == nullptr || !limits.must_stop(L); });
    // An empty result means the callback asked to stop.
    if (!at) MatchState(L, s, l1, limits).exceeded();
    if (*at != TextSearch::npos) {
      lua_pushinteger(L, static_cast<lua_Integer>(*at + 1));
      // Finding "lo" in "hello" gives offset 3 and pushes 4 and 5.
      lua_pushinteger(L, static_cast<lua_Integer>(*at + l2));
      return 2;
    }
  } else {
    MatchState ms(L, s, l1, limits_of(L, 1));
    const bool anchor = *p == '^';
    if (anchor) p++;
    const char* s1 = s + init;
    // Tries every start up to and including src_end, so an empty pattern matches at the end; an
    // anchored pattern is tried only at init.
    do {
      ms.level = 0;
      if (const char* res = match(ms, s1, p)) {
        if (find) {
          lua_pushinteger(L, s1 - s + 1);  // start
          lua_pushinteger(L, res - s);     // end
          return push_captures(ms, nullptr, nullptr) + 2;
        }
        return push_captures(ms, s1, res);
      }
    } while (s1++ < ms.src_end && !anchor);
  }
  lua_pushnil(L);
  return 1;
}

int str_find(lua_State* L) {
  return find_aux(L, true);
}

int str_match(lua_State* L) {
  return find_aux(L, false);
}

// Upvalues: the subject, the pattern, the position to go on from and the
// limits' source.
int gmatch_aux(lua_State* L) {
  std::size_t ls = 0;
  const char* s = lua_tolstring(L, lua_upvalueindex(1), &ls);
  const char* p = lua_tostring(L, lua_upvalueindex(2));
  MatchState ms(L, s, ls, limits_of(L, 4));
  for (const char* src = s + static_cast<std::size_t>(lua_tointeger(L, lua_upvalueindex(3)));
       src <= ms.src_end; src++) {
    ms.level = 0;
    if (const char* e = match(ms, src, p)) {
      lua_Integer next = e - s;
      // gmatch("ab", "x*") yields three empty matches, at offsets 0, 1 and 2, and then ends.
      if (e == src) next++;  // an empty match: go on one position later
      lua_pushinteger(L, next);
      lua_replace(L, lua_upvalueindex(3));
      return push_captures(ms, src, e);
    }
  }
  return 0;
}

int str_gmatch(lua_State* L) {
  luaL_checkstring(L, 1);
  luaL_checkstring(L, 2);
  // Leaves exactly the subject and pattern, so the closure's upvalues are subject, pattern, offset
  // 0 and the limits source.
  lua_settop(L, 2);
  lua_pushinteger(L, 0);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushcclosure(L, gmatch_aux, 4);
  return 1;
}

void add_s(MatchState& ms, luaL_Buffer* b, const char* s, const char* e) {
  std::size_t l = 0;
  const char* news = lua_tolstring(ms.L, 3, &l);
  for (std::size_t i = 0; i < l; i++) {
    if (news[i] != kEsc) {
      luaL_addchar(b, news[i]);
      continue;
    }
    // "%%" gives '%', "%0" the whole match, "%1"–"%9" captures; with no captures, "%1" maps to
    // index 0, the whole match.
    i++;  // the escape; a final '%' is followed by the string's NUL
    if (!std::isdigit(uchar(news[i]))) {
      luaL_addchar(b, news[i]);
    } else if (news[i] == '0') {
      luaL_addlstring(b, s, e - s);
    } else {
      push_one_capture(ms, news[i] - '1', s, e);
      luaL_addvalue(b);
    }
  }
}

void add_value(MatchState& ms, luaL_Buffer* b, const char* s, const char* e) {
  lua_State* L = ms.L;
  switch (lua_type(L, 3)) {
    case LUA_TNUMBER:
    case LUA_TSTRING: add_s(ms, b, s, e); return;
    case LUA_TFUNCTION: {
      lua_pushvalue(L, 3);
      const int n = push_captures(ms, s, e);
      // The function gets every capture (or the whole match) and one result is kept.
      lua_call(L, n, 1);
      break;
    }
    case LUA_TTABLE:
      // The table is indexed by the first capture, or by the whole match when there is none.
      push_one_capture(ms, 0, s, e);
      lua_gettable(L, 3);
      break;
    default: break;
  }
  if (!lua_toboolean(L, -1)) {  // nil or false: the original text stays
    lua_pop(L, 1);
    lua_pushlstring(L, s, e - s);
  } else if (!lua_isstring(L, -1)) {
    luaL_error(L, "invalid replacement value (a %s)", luaL_typename(L, -1));
  }
  luaL_addvalue(b);
}

int str_gsub(lua_State* L) {
  std::size_t srcl = 0;
  const char* src = luaL_checklstring(L, 1, &srcl);
  const char* p = luaL_checkstring(L, 2);
  const int tr = lua_type(L, 3);
  // The default of srcl + 1 covers a match at every position, the end included.
  const int max_s = luaL_optint(L, 4, static_cast<int>(srcl + 1));
  const bool anchor = *p == '^';
  if (anchor) p++;
  luaL_argcheck(L, tr == LUA_TNUMBER || tr == LUA_TSTRING || tr == LUA_TFUNCTION || tr == LUA_TTABLE, 3,
                "string/function/table expected");
  MatchState ms(L, src, srcl, limits_of(L, 1));
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  int n = 0;
  while (n < max_s) {
    ms.level = 0;
    const char* e = match(ms, src, p);
    if (e != nullptr) {
      n++;
      add_value(ms, &b, src, e);
    }
    // A non-empty match jumps past itself; otherwise one byte is copied, so empty matches cannot
    // loop. gsub("ab", "x*", "-") gives "-a-b-" with 3 matches.
    if (e != nullptr && e > src) {
      src = e;  // skips a non-empty match
    } else if (src < ms.src_end) {
      luaL_addchar(&b, *src++);
    } else {
      break;
    }
    // An anchored pattern is tried only once, at the subject's start.
    if (anchor) break;
  }
  luaL_addlstring(&b, src, ms.src_end - src);
  luaL_pushresult(&b);
  lua_pushinteger(L, n);
  return 2;
}

}  // namespace

// Each closure's upvalue 1 is the limits source; gmatch hands it on as upvalue 4 of its iterator.
void install_pattern_functions(lua_State* L, MatchLimitsOf limits) {
  struct Entry {
    const char* name;
    lua_CFunction fn;
  };
  // gfind is the library's old name of gmatch and reaches the same function.
  const Entry entries[] = {
      {"find", str_find},    {"match", str_match}, {"gmatch", str_gmatch},
      {"gfind", str_gmatch}, {"gsub", str_gsub},
  };
  for (const Entry& e : entries) {
    lua_pushlightuserdata(L, reinterpret_cast<void*>(limits));
    lua_pushcclosure(L, e.fn, 1);
    lua_setfield(L, -2, e.name);
  }
}

}  // namespace va::script
