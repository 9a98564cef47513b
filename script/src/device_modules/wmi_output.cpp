#include "script/src/device_modules/wmi_output.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/src/value/shortened.hpp"

namespace va::script::wmi {

namespace {

// The length of the white-space character at `i` (Unicode White_Space), or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  int32_t at = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), at, static_cast<int32_t>(s.size()), c);
  if (c < 0 || !u_isUWhiteSpace(c)) return 0;
  return static_cast<std::size_t>(at) - i;
}

// Matches `word` (lower-case ASCII) at `i` in any letter case; "s" also
// matches the long s, which folds to it. The matched length, or 0.
std::size_t word_at(std::string_view s, std::size_t i, std::string_view word) {
  std::size_t at = i;
  for (char w : word) {
    if (at >= s.size()) return 0;
    const char c = s[at];
    if (c == w || c == w - 'a' + 'A') {
      ++at;
    } else if (w == 's' && s.substr(at, 2) == "\xC5\xBF") {
      at += 2;
    } else {
      return 0;
    }
  }
  return at - i;
}

bool char_start(std::string_view s, std::size_t i) {
  return i >= s.size() || (static_cast<uint8_t>(s[i]) & 0xC0) != 0x80;
}

std::string trim(std::string_view s) {
  std::size_t begin = 0;
  while (std::size_t n = space_at(s, begin)) begin += n;
  // From the back: the last character that is not white space ends the text.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    std::size_t n = space_at(s, i);
    if (n == 0) {
      std::size_t len = 1;
      while (!char_start(s, i + len)) ++len;
      i += len;
      end = i;
    } else {
      i += n;
    }
  }
  return std::string(s.substr(begin, end - begin));
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A whole field that reads as a decimal floating-point number.
std::optional<double> read_float(std::string_view f) {
  std::string_view body = f;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (ascii_iequals(body, "nan")) return 0.0;
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
    return f[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  }
  std::size_t i = 0, digits = 0;
  auto is_digit = [&](std::size_t k) { return k < body.size() && body[k] >= '0' && body[k] <= '9'; };
  while (is_digit(i)) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (is_digit(i)) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    if (!is_digit(i)) return std::nullopt;
    while (is_digit(i)) ++i;
  }
  if (i != body.size()) return std::nullopt;
  // The text is plain ASCII digits here, which strtod reads the same in
  // every locale the agent runs under ("C").
  const std::string copy(f);
  return std::strtod(copy.c_str(), nullptr);
}

// --- The reading's counts -------------------------------------------------------

// What the allocator adds to every block it hands out.
constexpr std::size_t kAllocBytes = 16;
// The header of an object's block (count, size, flag).
constexpr std::size_t kObjectHeaderBytes = 24;
// Rows read between two reports to the budget.
constexpr unsigned kCheckEvery = 1024;
// Growth beyond which the budget is told at once.
constexpr std::size_t kTellFrom = std::size_t{64} << 10;

// A text of `n` bytes: its count, size, bytes and a NUL.
constexpr std::size_t text_bytes(std::size_t n) {
  return n == 0 ? 0 : 16 + n + 1 + kAllocBytes;
}
constexpr std::size_t object_bytes(std::size_t entries) {
  return entries == 0 ? 0 : kObjectHeaderBytes + entries * sizeof(ObjectEntry) + kAllocBytes;
}
constexpr std::size_t vector_bytes(std::size_t capacity, std::size_t element) {
  return capacity == 0 ? 0 : capacity * element + kAllocBytes;
}

// What the rows built so far hold, as the reading knows it, and what the
// budget last heard; the budget is told every so many rows and at once
// after a large growth, so that a refusal comes before the bytes are taken.
class Holdings {
 public:
  explicit Holdings(JsonBudget& budget) : budget_(budget) {}

  bool grow(std::size_t bytes) {
    held_ += bytes;
    return held_ - std::min(told_, held_) < kTellFrom || tell();
  }
  void shrink(std::size_t bytes) { held_ -= std::min(bytes, held_); }
  // A vector about to take one more element grows as it would by itself,
  // but counted first.
  template <typename T>
  bool make_room(std::vector<T>& v) {
    if (v.size() < v.capacity()) return true;
    const std::size_t old = v.capacity();
    const std::size_t next = old == 0 ? 1 : old * 2;
    if (!grow(vector_bytes(next, sizeof(T)))) return false;
    v.reserve(next);
    shrink(vector_bytes(old, sizeof(T)));
    return true;
  }
  // One more row read.
  bool tick() { return ++rows_ % kCheckEvery != 0 || tell(); }
  // The reading is done: the budget holds what it counted.
  bool settle() { return held_ == told_ || tell(); }
  RowsEnded ended() const { return ended_; }

 private:
  bool tell() {
    if (budget_.must_stop()) {
      ended_ = RowsEnded::Stopped;
      return false;
    }
    if (!budget_.hold(held_)) {
      ended_ = RowsEnded::OutOfMemory;
      return false;
    }
    told_ = held_;
    return true;
  }

  JsonBudget& budget_;
  std::size_t held_ = 0;
  std::size_t told_ = 0;
  std::size_t rows_ = 0;
  RowsEnded ended_ = RowsEnded::OutOfMemory;
};

// The output's lines, one at a time: split at line feeds, a final line feed
// starting no further line, a carriage return before the line feed dropped.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}
  std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    std::string_view line;
    if (const std::size_t lf = rest_.find('\n'); lf != std::string_view::npos) {
      line = rest_.substr(0, lf);
      rest_.remove_prefix(lf + 1);
    } else {
      done_ = true;
      if (rest_.empty()) return std::nullopt;
      line = rest_;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// The "|"-separated fields of a line, one at a time (a line has one at
// least).
class Fields {
 public:
  explicit Fields(std::string_view line) : rest_(line) {}
  std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    const std::size_t bar = rest_.find('|');
    if (bar == std::string_view::npos) {
      done_ = true;
      return rest_;
    }
    const std::string_view field = rest_.substr(0, bar);
    rest_.remove_prefix(bar + 1);
    return field;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

}  // namespace

std::string upper(std::string_view text) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::vector<std::string> query_columns(std::string_view q) {
  const std::size_t n = q.size();
  // ok[i]: white space at i, then more white space or "from".
  std::vector<char> ok(n + 1, 0);
  for (std::size_t i = n; i-- > 0;) {
    if (!char_start(q, i)) continue;
    std::size_t len = space_at(q, i);
    if (len == 0) continue;
    ok[i] = (word_at(q, i + len, "from") != 0) || ok[i + len];
  }
  // best[i]: the last position at or before i where ok holds.
  std::vector<std::ptrdiff_t> best(n + 1, -1);
  for (std::size_t i = 0; i <= n; ++i) {
    best[i] = ok[i] ? static_cast<std::ptrdiff_t>(i) : (i > 0 ? best[i - 1] : -1);
  }
  // next_newline[i]: the first line feed at or after i (n when none).
  std::vector<std::size_t> next_newline(n + 1, n);
  for (std::size_t i = n; i-- > 0;) next_newline[i] = q[i] == '\n' ? i : next_newline[i + 1];

  std::string_view group;
  bool found = false;
  for (std::size_t s = 0; s < n && !found; ++s) {
    if (!char_start(q, s)) continue;
    std::size_t len = word_at(q, s, "select");
    if (len == 0) continue;
    // The white space after "select", longest first: the group then starts
    // as late as it can, and the pattern prefers that.
    std::vector<std::size_t> starts;
    for (std::size_t p = s + len; std::size_t w = space_at(q, p);) {
      p += w;
      starts.push_back(p);
    }
    for (auto g = starts.rbegin(); g != starts.rend(); ++g) {
      // The group runs to the last "white space then from" before the next
      // line feed (a line feed is white space, but no group character).
      std::ptrdiff_t e = best[next_newline[*g]];
      if (e >= static_cast<std::ptrdiff_t>(*g)) {
        group = q.substr(*g, static_cast<std::size_t>(e) - *g);
        found = true;
        break;
      }
    }
  }
  // One text per piece, the vector made at its final size.
  std::vector<std::string> columns;
  columns.reserve(static_cast<std::size_t>(std::count(group.begin(), group.end(), ',')) + 1);
  for (std::size_t start = 0;;) {
    const std::size_t comma = std::min(group.find(',', start), group.size());
    columns.push_back(upper(trim(group.substr(start, comma - start))));
    if (comma == group.size()) break;
    start = comma + 1;
  }
  return columns;
}

std::size_t query_columns_bound(std::size_t size) {
  // For each query byte: `ok` 1, `best` and `next_newline` 8 each; then one
  // of the parts a byte can play, the dearest: a comma starts a column (32
  // for its std::string, 4 for a text that may grow threefold when
  // upper-cased and be a block of its own), white space after "select" is a
  // start (16, in a vector that doubles), and a byte of the longest piece is
  // upper-cased through UTF-16 copies (16). A query of commas alone is the
  // worst case (about 44 bytes a query byte, measured).
  constexpr std::size_t kPerByte = 1 + 8 + 8 + 32 + 4;
  constexpr std::size_t kFixed = 4096;  // the vectors' and ICU's small blocks
  return kFixed + kPerByte * (size + 1);
}

std::size_t passed_query_size(std::string_view query) {
  return query.size() + static_cast<std::size_t>(std::count(query.begin(), query.end(), '\\'));
}

std::string escape_wql_backslashes(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  for (char c : query) {
    out += c;
    if (c == '\\') out += '\\';
  }
  return out;
}

std::vector<std::string> wmic_arguments(const std::string& user, const std::string& password,
                                        const std::optional<std::string>& name_space, const std::string& host,
                                        std::string_view query) {
  std::vector<std::string> args{"-U", user, "--password=" + password};
  if (name_space) args.push_back("--namespace=" + *name_space);
  args.push_back("//" + host);
  args.push_back(escape_wql_backslashes(query));
  return args;
}

std::expected<std::vector<Value>, RowsEnded> parse_wmic_output(std::string_view output,
                                                               const std::vector<std::string>& columns,
                                                               JsonBudget& budget) {
  Holdings held(budget);
  Lines lines(output);
  std::vector<Value> rows;
  // The first line is skipped; without a second there are no rows.
  if (!lines.next()) return rows;
  const auto header_line = lines.next();
  if (!header_line) return rows;
  const bool all = columns.size() == 1 && columns[0] == "*";
  // Header names and whether their column is selected, worked out once; the
  // rows share the names.
  struct Column {
    Text name;
    bool taken = false;
  };
  std::vector<Column> header;
  for (Fields names(*header_line); const auto name = names.next();) {
    bool taken = all;
    if (!all) {
      const std::string upper_name = upper(*name);
      taken = std::find(columns.begin(), columns.end(), upper_name) != columns.end();
    }
    if (!held.make_room(header) || (taken && !held.grow(text_bytes(name->size())))) {
      return std::unexpected(held.ended());
    }
    header.push_back(Column{taken ? Text(*name) : Text(), taken});
  }
  std::vector<ObjectEntry> entries;
  while (const auto line = lines.next()) {
    Fields fields(*line);
    for (std::size_t i = 0; i < header.size(); ++i) {
      const auto field = fields.next();
      if (!field) break;
      if (!header[i].taken) continue;
      auto number = read_float(*field);
      if (!number && !held.grow(text_bytes(field->size()))) return std::unexpected(held.ended());
      if (!held.make_room(entries)) return std::unexpected(held.ended());
      entries.push_back(
          ObjectEntry{header[i].name, number ? Value::from_f64(*number) : Value::from_string(*field)});
    }
    // The object's block, made beside the entries (equal names may make it
    // smaller).
    const std::size_t block = object_bytes(entries.size());
    if (!held.grow(block) || !held.make_room(rows)) return std::unexpected(held.ended());
    Object row = Object::take_entries(entries);
    held.shrink(block - object_bytes(row.size()));
    entries.clear();
    rows.push_back(Value::from_object(std::move(row)));
    if (!held.tick()) return std::unexpected(held.ended());
  }
  // The buffers go; the rows, and the names they share, stay.
  held.shrink(vector_bytes(entries.capacity(), sizeof(ObjectEntry)));
  held.shrink(vector_bytes(header.capacity(), sizeof(Column)));
  if (!held.settle()) return std::unexpected(held.ended());
  return rows;
}

std::vector<Value> parse_wmic_output(std::string_view output, const std::vector<std::string>& columns) {
  struct Unbounded final : JsonBudget {
    bool hold(std::size_t) override { return true; }
    bool must_stop() override { return false; }
  } unbounded;
  return *parse_wmic_output(output, columns, unbounded);
}

std::string exit_status_text(uint32_t code) {
  char buf[32];
  if (code & 0x80000000u) {
    std::snprintf(buf, sizeof buf, "0x%x", code);
  } else {
    std::snprintf(buf, sizeof buf, "%u", code);
  }
  return std::string("exit code: ") + buf;
}

std::size_t wql_building_bound(const std::optional<std::string>& instance,
                               const std::optional<std::string>& table,
                               const std::vector<std::string>& columns) {
  std::size_t bytes = 64 + columns.size();
  for (const auto& c : columns) bytes += c.size();
  if (instance) bytes += 2 * instance->size();
  if (table) bytes += table->size();
  return bytes;
}

std::expected<std::string, std::string> build_wql(const std::optional<std::string>& instance,
                                                  const std::optional<std::string>& table,
                                                  const std::vector<std::string>& columns) {
  // Built in place, each part reserved at its size: the query holds no more
  // than its own length (wql_building_bound).
  std::size_t joined = columns.empty() ? 0 : columns.size() - 1;
  for (const auto& c : columns) joined += c.size();
  std::string query;
  const auto start = [&](std::size_t rest) {
    query.reserve(joined + rest);
    query += "select ";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) query += ',';
      query += columns[i];
    }
    query += " from ";
  };
  if (instance) {
    const auto parts = split(*instance, '|');
    if (parts.size() != 3) return std::unexpected("WMI: invalid instance id '" + shortened(*instance) + "'");
    const std::size_t escapes = static_cast<std::size_t>(
        std::count_if(parts[2].begin(), parts[2].end(), [](char c) { return c == '\\' || c == '"'; }));
    start(32 + instance->size() + escapes);
    query += parts[0];
    query += " where ";
    query += parts[1];
    query += " = \"";
    for (char c : parts[2]) {
      if (c == '\\' || c == '"') query += '\\';
      query += c;
    }
    query += '"';
    return query;
  }
  if (table) {
    start(16 + table->size());
    query += *table;
    return query;
  }
  return std::unexpected(std::string("buildwql: no instance or table specified"));
}

}  // namespace va::script::wmi
