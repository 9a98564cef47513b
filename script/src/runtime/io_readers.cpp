#include "script/src/runtime/io_readers.hpp"

#include <stdio_ext.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/src/files/guarded_stream.hpp"
#include "script/src/api/host.hpp"
#include "script/src/api/watch.hpp"
#include "script/src/runtime/open_files.hpp"

namespace va::script {

namespace {

// The slot of the default input in the environment the io library's
// functions share (io.input() sets it).
constexpr int kDefaultInput = 1;
constexpr int kDefaultOutput = 2;

// A number read from a file is at most this long (sign, digits, point and
// exponent together); a longer one fails with nil.
constexpr int kMaxNumberLength = 200;

// Blank characters skipped before a number between two looks at the job's
// stop: a file of blanks is as long as it is.
constexpr unsigned kBlanksPerLook = 1u << 16;

FILE* file_at(lua_State* L, int index) {
  FILE* f = *static_cast<FILE**>(luaL_checkudata(L, index, LUA_FILEHANDLE));
  if (f == nullptr) luaL_error(L, "attempt to use a closed file");
  return f;
}

// Pushes the default input (kept in upvalue 1, the library's environment)
// and gives its stream.
FILE* default_input(lua_State* L) {
  lua_rawgeti(L, lua_upvalueindex(1), kDefaultInput);
  FILE* f = *static_cast<FILE**>(lua_touserdata(L, -1));
  if (f == nullptr) luaL_error(L, "standard %s file is closed", "input");
  return f;
}

// Up to `n` bytes, in pieces of the auxiliary buffer: each piece goes into
// the job's counted memory as it is read (past the room: the memory error),
// and the job's stop is looked at between them and wherever the watch's
// signal ended a wait.
bool read_chars(lua_State* L, FILE* f, std::size_t n) {
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  for (;;) {
    stop_if_due(L);
    char* p = luaL_prepbuffer(&b);
    const std::size_t want = std::min(n, std::size_t{LUAL_BUFFERSIZE});
    const std::size_t got = std::fread(p, 1, want, f);
    luaL_addsize(&b, got);
    n -= got;
    if (n == 0 || (got < want && !stream_interrupted(f))) break;
  }
  luaL_pushresult(&b);
  return n == 0 || lua_objlen(L, -1) > 0;
}

// getc, going on after a wait the watch's signal ended where the job need
// not stop.
int next_char(lua_State* L, FILE* f) {
  for (;;) {
    const int c = std::getc(f);
    if (c != EOF || !stream_interrupted(f)) return c;
    stop_if_due(L);
  }
}

bool test_eof(lua_State* L, FILE* f) {
  const int c = next_char(L, f);
  std::ungetc(c, f);
  lua_pushlstring(L, nullptr, 0);
  return c != EOF;
}

// What one call of fgets read into `p` (`size` bytes, at least 2).
struct LinePiece {
  std::size_t length = 0;    // bytes of the line read, zero bytes included
  bool ended = false;        // its end (the line feed) was read
  bool full = false;         // `p` is full and the line goes on
  bool interrupted = false;  // the watch's signal ended a wait; the line goes on
};

// fgets, which stops at a line feed, tells where its text ends only by a
// zero byte, which may be a byte of the line too. `p` is filled with line
// feeds first: the first of them is either the line's end, followed by the
// zero byte fgets adds, or the first byte fgets did not write, preceded by
// that zero byte. Where the watch's signal ended a wait, fgets gives nothing
// but has written what it read, which holds no line feed: the first line
// feed follows it.
LinePiece line_piece(std::FILE* f, char* p, std::size_t size) {
  std::memset(p, '\n', size);
  if (std::fgets(p, static_cast<int>(size), f) == nullptr) {
    if (!stream_interrupted(f)) return {};
    const auto* feed = static_cast<const char*>(std::memchr(p, '\n', size));
    return {static_cast<std::size_t>(feed - p), false, false, true};
  }
  const auto* feed = static_cast<const char*>(std::memchr(p, '\n', size));
  if (feed == nullptr) return {size - 1, false, true};
  const auto at = static_cast<std::size_t>(feed - p);
  if (at + 1 < size && p[at + 1] == '\0') return {at, true, false};
  return {at - 1, false, false};  // the end of the file (or an error) came first
}

// The first piece of a line is short, so that filling it costs little for
// the short lines most files hold.
constexpr std::size_t kFirstLinePiece = 128;

// One line without its end. A zero byte is a byte of the line like any
// other. The line grows in the job's counted memory, with a look at the
// job's stop after every piece of the auxiliary buffer and wherever the
// watch's signal ended a wait. False at the end of the file with nothing
// read.
bool read_line(lua_State* L, FILE* f) {
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  bool ended = false;
  bool stopped = false;  // at the end of the file, or an error
  while (!ended && !stopped) {
    char* p = luaL_prepbuffer(&b);
    std::size_t used = 0;
    std::size_t piece = kFirstLinePiece;
    while (LUAL_BUFFERSIZE - used >= 2) {
      const LinePiece got = line_piece(f, p + used, std::min(piece, LUAL_BUFFERSIZE - used));
      used += got.length;
      ended = got.ended;
      stopped = !got.ended && !got.full && !got.interrupted;
      if (!got.full) break;
      piece = LUAL_BUFFERSIZE;
    }
    luaL_addsize(&b, used);
    if (!ended && !stopped) stop_if_due(L);
  }
  luaL_pushresult(&b);
  return ended || lua_objlen(L, -1) > 0;
}

// The characters of a number as they are read, one looked at ahead, the
// stream locked meanwhile.
struct NumberText {
  lua_State* L;
  FILE* f;
  int c = 0;  // the character looked at
  int n = 0;
  char text[kMaxNumberLength + 1];

  // The next character; where the watch's signal ended a wait, after a look
  // at the job's stop (with the stream unlocked, as the stop leaves here).
  int get() {
    for (;;) {
      const int got = getc_unlocked(f);
      if (got != EOF || !ferror_unlocked(f) || errno != EINTR) return got;
      clearerr_unlocked(f);
      if (job_must_stop(L)) {
        funlockfile(f);
        stop_for_deadline(L);
      }
    }
  }

  // Keeps the character looked at and reads the next; false (and the text
  // made invalid) once the number would pass its longest.
  bool next() {
    if (n >= kMaxNumberLength) {
      text[0] = '\0';
      return false;
    }
    text[n++] = static_cast<char>(c);
    c = get();
    return true;
  }
  bool take_one_of(char a, char b) { return (c == a || c == b) && next(); }
  int digits(bool hex) {
    int count = 0;
    while ((hex ? std::isxdigit(c) : std::isdigit(c)) && next()) ++count;
    return count;
  }
};

// A number as the text of a numeral: blanks, a sign, digits (hexadecimal
// after "0x"), a point and more digits, an exponent; at most
// kMaxNumberLength characters, the character after them left to read.
// As in Lua 5.1, the number is the longest numeral the text begins with: an
// "e" (a "p" after "0x") and a sign that begin no exponent are read but not
// part of it ("12e+x" gives 12, "x" left), and "0x" alone is none.
// Pushes the number, or nil (false) when the text is none.
bool read_number(lua_State* L, FILE* f) {
  NumberText rn{L, f};
  const char point = std::localeconv()->decimal_point[0];
  flockfile(f);
  unsigned blanks = 0;
  do {
    if (++blanks % kBlanksPerLook == 0 && job_must_stop(L)) {
      funlockfile(f);
      stop_for_deadline(L);
    }
    rn.c = rn.get();
  } while (std::isspace(rn.c));
  const int sign = rn.take_one_of('-', '+') ? 1 : 0;
  int count = 0;
  bool hex = false;
  if (rn.take_one_of('0', '0')) {
    if (rn.take_one_of('x', 'X')) {
      hex = true;
    } else {
      count = 1;
    }
  }
  count += rn.digits(hex);
  if (rn.take_one_of(point, '.')) count += rn.digits(hex);
  if (count > 0 && rn.take_one_of(hex ? 'p' : 'e', hex ? 'P' : 'E')) {
    rn.take_one_of('-', '+');
    rn.digits(false);
  }
  std::ungetc(rn.c, f);
  funlockfile(f);
  rn.text[rn.n] = '\0';
  // The conversion of the library's tonumber: strtod, and a hexadecimal
  // integer where it stops at an "x".
  char* end = nullptr;
  lua_Number d = std::strtod(rn.text, &end);
  if (end != rn.text && (*end == 'x' || *end == 'X')) {
    char* hex_end = nullptr;
    const unsigned long h = std::strtoul(rn.text, &hex_end, 16);
    if (hex_end > end) {  // "-0x." stays -0
      d = static_cast<lua_Number>(h);
      end = hex_end;
    }
  }
  if (end != rn.text && !(hex && rn.n == 2 + sign)) {
    lua_pushnumber(L, d);
    return true;
  }
  lua_pushnil(L);
  return false;
}

// The library's read, formats by formats, for the file at `first` - 1 (the
// arguments from `first` on).
int read_formats(lua_State* L, FILE* f, int first) {
  int nargs = lua_gettop(L) - 1;
  bool success = true;
  int n = first;
  std::clearerr(f);
  if (nargs == 0) {
    success = read_line(L, f);
    n = first + 1;
  } else {
    luaL_checkstack(L, nargs + LUA_MINSTACK, "too many arguments");
    for (n = first; nargs-- && success; ++n) {
      if (lua_type(L, n) == LUA_TNUMBER) {
        const auto count = static_cast<std::size_t>(lua_tointeger(L, n));
        success = count == 0 ? test_eof(L, f) : read_chars(L, f, count);
      } else {
        const char* p = lua_tostring(L, n);
        luaL_argcheck(L, p && p[0] == '*', n, "invalid option");
        switch (p[1]) {
          case 'n': success = read_number(L, f); break;
          case 'l': success = read_line(L, f); break;
          case 'a':
            read_chars(L, f, ~std::size_t{0});
            success = true;
            break;
          default: return luaL_argerror(L, n, "invalid format");
        }
      }
    }
  }
  if (std::ferror(f)) {
    const int error = errno;
    lua_pushnil(L);
    lua_pushstring(L, std::strerror(error));
    lua_pushinteger(L, error);
    return 3;
  }
  if (!success) {
    lua_pop(L, 1);
    lua_pushnil(L);
  }
  return n - first;
}

int file_read(lua_State* L) {
  return read_formats(L, file_at(L, 1), 2);
}

int io_read(lua_State* L) {
  return read_formats(L, default_input(L), 1);
}

// The iterator of lines: upvalue 1 the file, 2 whether to close it at its
// end.
int next_line(lua_State* L) {
  FILE* f = *static_cast<FILE**>(lua_touserdata(L, lua_upvalueindex(1)));
  if (f == nullptr) return luaL_error(L, "file is already closed");
  const bool got = read_line(L, f);
  if (std::ferror(f)) return luaL_error(L, "%s", std::strerror(errno));
  if (got) return 1;
  if (lua_toboolean(L, lua_upvalueindex(2))) {
    lua_settop(L, 0);
    luaL_getmetafield(L, lua_upvalueindex(1), "close");
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_call(L, 1, 0);
  }
  return 0;
}

void push_lines(lua_State* L, int file, bool close_at_end) {
  lua_pushvalue(L, file);
  lua_pushboolean(L, close_at_end);
  lua_pushcclosure(L, next_line, 2);
}

int file_lines(lua_State* L) {
  file_at(L, 1);
  push_lines(L, 1, false);
  return 1;
}

// io.lines([name]): upvalue 1 the library's environment, 2 its io.open.
int io_lines(lua_State* L) {
  if (lua_isnoneornil(L, 1)) {
    lua_rawgeti(L, lua_upvalueindex(1), kDefaultInput);
    return file_lines(L);
  }
  luaL_checkstring(L, 1);
  lua_settop(L, 1);
  lua_pushvalue(L, lua_upvalueindex(2));
  lua_pushvalue(L, 1);
  lua_pushliteral(L, "r");
  lua_call(L, 2, 2);
  if (lua_isnil(L, -2)) return luaL_argerror(L, 1, lua_tostring(L, -1));
  lua_pop(L, 1);
  push_lines(L, lua_gettop(L), true);
  return 1;
}

// --- io that waits ----------------------------------------------------------------
//
// The streams scripts write through are guarded (guarded_stream.hpp): a
// write that waits on a pipe, a named pipe or a terminal goes on after the
// watch's signal while the job need not stop (a signal meant for a job that
// has just ended may reach the next one), and fails at once with
// kWriteGivenUp where the job is to stop, however steadily the reader
// drains; the io function then stops the job. A read or an open the signal
// ends fails with EINTR, and the readers and open_stream look at the job's
// stop there.

bool job_gives_up(const void* job) {
  return job_must_stop(*static_cast<const JobContext*>(job));
}

platform::WriteGuard job_guard(lua_State* L) {
  return {&job_gives_up, &job_of(L)};
}

// Calls the library's function (upvalue 1) in the frame of the one the script
// called, which has the library's environment: its errors name the function
// as the library's own do.
int call_library(lua_State* L) {
  return lua_tocfunction(L, lua_upvalueindex(1))(L);
}

// write, flush, close, seek and setvbuf (each may write what waits in the
// stream's buffer), of io and of files: a failure where the job is to stop
// is the job's stop (the write was given up for it); any other is the
// library's nil, message and number.
int stop_if_given_up(lua_State* L) {
  const int results = call_library(L);
  if (results == 3 && lua_isnil(L, -3)) stop_if_due(L);
  return results;
}

// A file's flush, io.flush and a file's setvbuf to "no" (which flushes):
// the stream then counts no position until its next seek, as the library's
// own streams do (on a device that keeps none, the next relative seek asks
// it).
int flush_of(lua_State* L, std::FILE* f) {
  const int results = stop_if_given_up(L);
  platform::forget_position(f);
  return results;
}

int file_flush(lua_State* L) {
  std::FILE* f = *static_cast<FILE**>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
  return f == nullptr ? stop_if_given_up(L) : flush_of(L, f);
}

int file_setvbuf(lua_State* L) {
  std::FILE* f = *static_cast<FILE**>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
  const char* mode = lua_tostring(L, 2);
  if (f == nullptr || mode == nullptr || std::strcmp(mode, "no") != 0) return stop_if_given_up(L);
  return flush_of(L, f);
}

int io_flush(lua_State* L) {
  lua_rawgeti(L, LUA_ENVIRONINDEX, kDefaultOutput);
  auto* pf = static_cast<FILE**>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return pf == nullptr || *pf == nullptr ? stop_if_given_up(L) : flush_of(L, *pf);
}

// The standard output and error of a state's scripts: guarded streams of
// their own over the process's descriptors 1 and 2, made on first use and
// shared by print and the io library. The C library's stdout and stderr
// stay the agent's: a script's write that waits holds only its own stream,
// and only until its job is to stop. The output is fully buffered (by lines
// on a terminal) as the C library's, the error unbuffered; both count in the
// job's memory while the state lives.
//
// Each job has its buffers of its own, all written to the same descriptors,
// and between two calls of a job others run. So the text of one call (a
// print, a write) goes out whole or not yet: where it does not fit beside
// what the buffer holds, the buffer is written first, and once the call has
// written part of its text (one larger than the buffer, or a line on a
// terminal) the rest follows before the call returns. A buffer is thus
// written only at the end of a call of its job, never in the middle of one
// where another job's text could come between: as with one stream that all
// jobs share, one at a time on the script thread.
struct StandardStream {
  std::FILE* f = nullptr;
  JobContext* job = nullptr;
  std::size_t charged = 0;
};

// The registry's keys for the two streams (their addresses), and for the
// mark of a job whose run has ended (see finish_standard_output).
char g_standard_keys[2];
char g_ended_key;
constexpr const char* kStandardStreamType = "va.standard_stream";

void* standard_key(int fd) {
  return &g_standard_keys[fd == 1 ? 0 : 1];
}

// The state's stream over `fd` (1 or 2), or null before its first use.
StandardStream* made_standard_stream(lua_State* L, int fd) {
  lua_pushlightuserdata(L, standard_key(fd));
  lua_rawget(L, LUA_REGISTRYINDEX);
  auto* s = static_cast<StandardStream*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return s;
}

bool is_standard_stream(lua_State* L, std::FILE* f) {
  for (const int fd : {1, 2}) {
    const StandardStream* s = made_standard_stream(L, fd);
    if (s != nullptr && s->f == f) return true;
  }
  return false;
}

// __gc of the streams, at the state's close: what the output's buffer still
// holds goes only as far as the descriptor takes it at once.
int close_standard_stream(lua_State* L) {
  auto* s = static_cast<StandardStream*>(lua_touserdata(L, 1));
  if (s->f != nullptr) (void)platform::close_without_waiting(s->f);
  s->f = nullptr;
  if (s->charged > 0) account_memory(*s->job, s->charged, 0);
  s->charged = 0;
  return 0;
}

// The state's stream over `fd` (1 or 2), made on first use. Raises.
std::FILE* standard_stream(lua_State* L, int fd) {
  if (const StandardStream* made = made_standard_stream(L, fd)) return made->f;
  auto* s = static_cast<StandardStream*>(lua_newuserdata(L, sizeof(StandardStream)));
  *s = StandardStream{nullptr, &job_of(L), 0};
  if (luaL_newmetatable(L, kStandardStreamType)) {
    lua_pushcfunction(L, close_standard_stream);
    lua_setfield(L, -2, "__gc");
  }
  lua_setmetatable(L, -2);
  const std::size_t bytes = fd == 1 ? kOpenFileBytes : kOpenFileBytes - BUFSIZ;
  if (!account_memory(*s->job, 0, bytes)) raise_memory_error(L);
  s->charged = bytes;
  s->f = platform::guarded_output_over(fd, job_guard(L));
  if (s->f == nullptr) raise_memory_error(L);
  if (fd == 2) std::setvbuf(s->f, nullptr, _IONBF, 0);
  lua_pushlightuserdata(L, standard_key(fd));
  lua_insert(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
  return s->f;
}

// One call's text of `size` bytes to a standard stream, whole (see
// StandardStream): made before the call writes anything, finished after.
class WholeCall {
 public:
  WholeCall(std::FILE* f, std::size_t size) : f_(f), size_(size), pending_(__fpending(f)) {
    if (pending_ > 0 && pending_ + size > __fbufsize(f)) {
      written_ = std::fflush(f) == 0;
      pending_ = __fpending(f);
    }
  }
  // Whether what the buffer held before the call was written where it had
  // to be; errno tells why not.
  bool ready() const { return written_; }
  // Writes the rest of the call's text where the call wrote part of it.
  // False with errno set where that write failed.
  bool finish() {
    const std::size_t now = __fpending(f_);
    return now == 0 || now == pending_ + size_ || std::fflush(f_) == 0;
  }

 private:
  std::FILE* f_;
  std::size_t size_;
  std::size_t pending_;
  bool written_ = true;
};

// The library's result of a failed write: nil, the system's text and the
// error's number; a write given up for the job's stop stops the job.
int write_failure(lua_State* L, int error) {
  stop_if_due(L);
  lua_pushnil(L);
  lua_pushstring(L, std::strerror(error));
  lua_pushinteger(L, error);
  return 3;
}

// The length of a number's text as LUA_NUMBER_FMT ("%.14g") writes it.
// Whole numbers below 10^14 are written digit for digit (scripts mostly
// write counters), so their digits are counted rather than formatted a
// second time; any other goes through the format itself.
std::size_t number_text_size(lua_Number n) {
  if (n > -1e14 && n < 1e14 && n == std::trunc(n) && !(n == 0 && std::signbit(n))) {
    auto whole = static_cast<long long>(n);
    std::size_t digits = whole < 0 ? 2 : 1;
    for (whole = whole < 0 ? -whole : whole; whole >= 10; whole /= 10) ++digits;
    return digits;
  }
  char text[LUAI_MAXNUMBER2STR];
  const int length = std::snprintf(text, sizeof text, LUA_NUMBER_FMT, n);
  return length > 0 ? static_cast<std::size_t>(length) : 0;
}

// The bytes the library's write gives its file for the arguments from
// `first` on (numbers as it formats them), up to the first one it refuses:
// it raises there, after writing those before.
std::size_t write_size(lua_State* L, int first) {
  std::size_t size = 0;
  for (int i = first, top = lua_gettop(L); i <= top; ++i) {
    if (lua_type(L, i) == LUA_TNUMBER) {
      size += number_text_size(lua_tonumber(L, i));
    } else if (lua_type(L, i) == LUA_TSTRING) {
      size += lua_objlen(L, i);
    } else {
      break;
    }
  }
  return size;
}

// The library's write (upvalue 1) of the arguments from `first` on to `f`:
// to a standard stream whole (see WholeCall).
int write_whole(lua_State* L, std::FILE* f, int first) {
  if (!is_standard_stream(L, f)) return stop_if_given_up(L);
  WholeCall call(f, write_size(L, first));
  if (!call.ready()) return write_failure(L, errno);
  const int results = stop_if_given_up(L);
  if (results == 3 && lua_isnil(L, -3)) return results;
  if (!call.finish()) {
    const int error = errno;
    lua_pop(L, results);
    return write_failure(L, error);
  }
  return results;
}

// io.write, to the default output (in the library's environment).
int io_write(lua_State* L) {
  lua_rawgeti(L, LUA_ENVIRONINDEX, kDefaultOutput);
  auto* pf = static_cast<FILE**>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  if (pf == nullptr || *pf == nullptr) return stop_if_given_up(L);  // the library's error
  return write_whole(L, *pf, 1);
}

// A file's write method.
int file_write(lua_State* L) {
  auto* pf = static_cast<FILE**>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
  if (*pf == nullptr) return stop_if_given_up(L);  // the library's error
  return write_whole(L, *pf, 2);
}

// print without the trace: Lua 5.1's, to the standard output, its line
// whole (see StandardStream). The arguments' texts are made first, each in
// the place of its argument (an error in a __tostring leaves nothing
// written), then written one after the other with no copy of the line, so
// any text io.write can write prints too. As in Lua 5.1 a text ends at a
// zero byte and a failed write is left, but one given up for the job's stop
// stops the job.
// Upvalue 1: the state's standard output (its StandardStream), once made;
// 2: the name "tostring", looked up as lua_getglobal does without making
// the name's string at every call.
int print_out(lua_State* L) {
  const int n = lua_gettop(L);
  luaL_checkstack(L, 3, "too many arguments to print");
  auto* stream = static_cast<StandardStream*>(lua_touserdata(L, lua_upvalueindex(1)));
  if (stream == nullptr) {
    standard_stream(L, 1);
    lua_pushlightuserdata(L, standard_key(1));
    lua_rawget(L, LUA_REGISTRYINDEX);
    stream = static_cast<StandardStream*>(lua_touserdata(L, -1));
    lua_replace(L, lua_upvalueindex(1));
  }
  std::FILE* out = stream->f;
  lua_pushvalue(L, lua_upvalueindex(2));
  lua_gettable(L, LUA_GLOBALSINDEX);
  // The texts and their lengths, up to a zero byte: the first ones kept,
  // any further one taken again when it is written. Each text stays on the
  // stack, in its argument's place.
  constexpr int kKept = 16;
  const char* texts[kKept];
  std::size_t lengths[kKept];
  std::size_t size = n > 0 ? static_cast<std::size_t>(n) : 1;  // the tabs and the line's end
  for (int i = 1; i <= n; ++i) {
    lua_pushvalue(L, -1);
    lua_pushvalue(L, i);
    lua_call(L, 1, 1);
    const char* text = lua_tostring(L, -1);
    if (text == nullptr) return luaL_error(L, "'tostring' must return a string to 'print'");
    const std::size_t length = std::strlen(text);
    if (i <= kKept) {
      texts[i - 1] = text;
      lengths[i - 1] = length;
    }
    size += length;
    lua_replace(L, i);
  }
  WholeCall call(out, size);
  bool written = call.ready();
  if (written) {
    flockfile(out);
    for (int i = 1; i <= n && written; ++i) {
      const char* text = i <= kKept ? texts[i - 1] : lua_tostring(L, i);
      const std::size_t length = i <= kKept ? lengths[i - 1] : std::strlen(text);
      written =
          (i == 1 || putc_unlocked('\t', out) != EOF) && fwrite_unlocked(text, 1, length, out) == length;
    }
    written = written && putc_unlocked('\n', out) != EOF;
    funlockfile(out);
  }
  if (!written || !call.finish()) stop_if_due(L);
  return 0;
}

// Whether the job's run has ended: its state is being closed.
bool job_has_ended(lua_State* L) {
  lua_pushlightuserdata(L, &g_ended_key);
  lua_rawget(L, LUA_REGISTRYINDEX);
  const bool ended = lua_toboolean(L, -1) != 0;
  lua_pop(L, 1);
  return ended;
}

// __gc of files. A file the collector closes while its job runs writes what
// its buffer holds under the job's deadline, as the standard output does at
// the job's end; one closed with the job's state at its end, or once the
// job is to stop, writes only as far as its file takes it at once: nothing
// watches that wait any more, and a pipe nobody reads would hold the script
// thread for good. A standard stream is not closed by its handle's
// collection: it stays the state's (print writes to it), written at the
// job's end.
int collect_file(lua_State* L) {
  std::FILE* f = *static_cast<FILE**>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
  if (f != nullptr && !is_standard_stream(L, f)) {
    if (job_has_ended(L) || job_must_stop(L)) {
      platform::flush_without_waiting(f);
    } else {
      // The watch of the job's deadline for this wait, also where the
      // collection runs outside the job's calls (at the state's close after
      // a failure of the job's run).
      RunningState running(L);
      (void)std::fflush(f);
    }
  }
  return call_library(L);
}

// Puts `fn`, with the library's function `name` of the table at `table` as
// its upvalue, in its place, with the library function's environment.
void wrap_library_function(lua_State* L, int table, const char* name, lua_CFunction fn) {
  lua_getfield(L, table, name);
  lua_pushcclosure(L, fn, 1);
  lua_getfield(L, table, name);
  lua_getfenv(L, -1);
  lua_setfenv(L, -3);
  lua_pop(L, 1);
  lua_setfield(L, table, name);
}

// The standard input scripts get: the null device, at its end at once, shared
// by every state and never closed. The agent's own standard input may be a
// terminal or a pipe nobody writes to, where a read would wait past the job's
// deadline.
FILE* null_input() {
  static FILE* const f = std::fopen("/dev/null", "r");
  return f;
}

// Puts a handle of `f` in place of the library's standard file `name` (and
// of the default file in `slot` of its environment `env`, when not 0). It
// keeps the environment of the standard files, so a script cannot close it.
// The library's own handle is emptied: it held the agent's stream, which
// its collection must not touch.
void replace_standard_file(lua_State* L, int io, int env, const char* name, FILE* f, int slot) {
  lua_getfield(L, io, name);
  auto** p = static_cast<FILE**>(lua_newuserdata(L, sizeof(FILE*)));
  *p = f;
  luaL_getmetatable(L, LUA_FILEHANDLE);
  lua_setmetatable(L, -2);
  lua_getfenv(L, -2);
  lua_setfenv(L, -2);
  if (slot != 0) {
    lua_pushvalue(L, -1);
    lua_rawseti(L, env, slot);
  }
  lua_setfield(L, io, name);
  *static_cast<FILE**>(lua_touserdata(L, -1)) = nullptr;
  lua_pop(L, 1);
}

// Format bytes a call of the library's os.date is given at most: a long
// format is made by such calls, with a look at the job's stop between them.
constexpr std::size_t kFormatPiece = 4096;

// os.date(format, time): the library's, called on pieces of a long format
// (never splitting a conversion), all for the same time, their texts joined
// in the job's counted memory. Upvalue 1: the library's os.date.
int bounded_date(lua_State* L) {
  const char* format = luaL_optstring(L, 1, "%c");
  std::size_t length = std::strlen(format);  // the library reads up to a zero byte
  // The arguments are checked here, so that a refusal names the function as
  // the script called it.
  if (!lua_isnoneornil(L, 2)) luaL_checknumber(L, 2);
  if (length <= kFormatPiece) {
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    return 1;
  }
  const bool utc = format[0] == '!';
  if (utc) {
    ++format;
    --length;
  }
  const lua_Number when =
      lua_isnoneornil(L, 2) ? static_cast<lua_Number>(std::time(nullptr)) : luaL_checknumber(L, 2);
  luaL_Buffer b;
  luaL_buffinit(L, &b);
  std::size_t at = 0;
  while (at < length) {
    stop_if_due(L);
    std::size_t end = at;
    while (end < length && end - at < kFormatPiece) end += format[end] == '%' && end + 1 < length ? 2 : 1;
    // A short last piece goes with this one: alone it could read "*t".
    if (length - end < 8) end = length;
    // Only the format's first "!" means UTC: a later piece that begins with
    // one is given to the library after a byte of text, taken off again.
    const bool text_first = !utc && format[at] == '!';
    lua_pushvalue(L, lua_upvalueindex(1));
    if (utc || text_first) {
      lua_pushstring(L, utc ? "!" : " ");
      lua_pushlstring(L, format + at, end - at);
      lua_concat(L, 2);
    } else {
      lua_pushlstring(L, format + at, end - at);
    }
    lua_pushnumber(L, when);
    lua_call(L, 2, 1);
    if (lua_isnil(L, -1)) {
      return 1;  // the time has no date: nil, as the library gives
    }
    if (text_first) {
      std::size_t size = 0;
      const char* text = lua_tolstring(L, -1, &size);
      lua_pushlstring(L, text + 1, size - 1);
      lua_remove(L, -2);
    }
    luaL_addvalue(&b);
    at = end;
  }
  luaL_pushresult(&b);
  return 1;
}

}  // namespace

void install_io_readers(lua_State* L) {
  luaL_checkstack(L, 8, "io readers");
  const int io = lua_gettop(L);
  lua_getfield(L, io, "read");
  lua_getfenv(L, -1);
  lua_replace(L, -2);
  const int env = lua_gettop(L);
  // The standard input scripts get is the null device (see null_input);
  // their standard output and error are their own (see standard_stream).
  replace_standard_file(L, io, env, "stdin", null_input(), kDefaultInput);
  replace_standard_file(L, io, env, "stdout", standard_stream(L, 1), kDefaultOutput);
  replace_standard_file(L, io, env, "stderr", standard_stream(L, 2), 0);
  // The mark of the job's end, made now so that setting it later takes no
  // memory.
  lua_pushlightuserdata(L, &g_ended_key);
  lua_pushboolean(L, 0);
  lua_rawset(L, LUA_REGISTRYINDEX);

  lua_pushvalue(L, env);
  lua_pushcclosure(L, io_read, 1);
  lua_setfield(L, io, "read");
  lua_pushvalue(L, env);
  lua_getfield(L, io, "open");
  lua_pushcclosure(L, io_lines, 2);
  lua_setfield(L, io, "lines");
  wrap_library_function(L, io, "write", io_write);
  wrap_library_function(L, io, "flush", io_flush);
  wrap_library_function(L, io, "close", stop_if_given_up);

  luaL_getmetatable(L, LUA_FILEHANDLE);
  const int methods = lua_gettop(L);
  lua_pushcfunction(L, file_read);
  lua_setfield(L, methods, "read");
  lua_pushcfunction(L, file_lines);
  lua_setfield(L, methods, "lines");
  wrap_library_function(L, methods, "write", file_write);
  for (const char* name : {"close", "seek"}) wrap_library_function(L, methods, name, stop_if_given_up);
  wrap_library_function(L, methods, "flush", file_flush);
  wrap_library_function(L, methods, "setvbuf", file_setvbuf);
  wrap_library_function(L, methods, "__gc", collect_file);
  lua_pop(L, 2);
}

void install_standard_print(lua_State* L) {
  lua_pushnil(L);
  lua_pushliteral(L, "tostring");
  lua_pushcclosure(L, print_out, 2);
  lua_setglobal(L, "print");
}

bool stream_interrupted(std::FILE* f) {
  if (!std::ferror(f) || errno != EINTR) return false;
  std::clearerr(f);
  return true;
}

std::FILE* open_stream(lua_State* L, const char* path, const char* mode) {
  for (;;) {
    if (std::FILE* f = platform::open_guarded_stream(path, mode, job_guard(L))) return f;
    if (errno != EINTR) return nullptr;
    stop_if_due(L);
  }
}

bool finish_standard_output(lua_State* L) {
  if (!lua_checkstack(L, 2)) return true;
  // From here on the files the script still holds are closed with the
  // state (see collect_file).
  lua_pushlightuserdata(L, &g_ended_key);
  lua_pushboolean(L, 1);
  lua_rawset(L, LUA_REGISTRYINDEX);
  bool written = true;
  for (const int fd : {1, 2}) {
    const StandardStream* s = made_standard_stream(L, fd);
    if (s == nullptr || s->f == nullptr || __fpending(s->f) == 0) continue;
    if (job_must_stop(L)) return false;
    RunningState running(L);
    if (std::fflush(s->f) != 0 && job_must_stop(L)) written = false;
  }
  return written;
}

void install_os_bounds(lua_State* L) {
  luaL_checkstack(L, 2, "os bounds");
  lua_getfield(L, -1, "date");
  lua_pushcclosure(L, bounded_date, 1);
  lua_setfield(L, -2, "date");
}

}  // namespace va::script
