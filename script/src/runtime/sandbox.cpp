#include "script/src/runtime/sandbox.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/src/lua/state.hpp"
#include "core/src/value/shortened.hpp"
#include "script/src/api/host.hpp"
#include "script/src/api/watch.hpp"
#include "script/src/runtime/io_readers.hpp"
#include "script/src/runtime/library_bounds.hpp"
#include "script/src/runtime/open_files.hpp"
#include "script/src/runtime/pattern.hpp"

namespace va::script {

namespace {

constexpr std::string_view kBinaryRefused = "binary chunks are not accepted";

bool is_binary(std::string_view code) {
  return !code.empty() && code[0] == LUA_SIGNATURE[0];
}

// Compiles text only; pushes the function, or nil and the message.
int load_text(lua_State* L, std::string_view code, const char* chunkname) {
  if (is_binary(code)) {
    lua_pushnil(L);
    lua_pushlstring(L, kBinaryRefused.data(), kBinaryRefused.size());
    return 2;
  }
  if (luaL_loadbuffer(L, code.data(), code.size(), chunkname) != 0) {
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
  }
  return 1;
}

// The library's text for a file it cannot open or read: what failed, the
// path and the system's reason.
std::string file_error(const char* what, const char* path, int error) {
  return std::string("cannot ") + what + " " + path + ": " + std::strerror(error);
}

int safe_loadstring(lua_State* L) {
  size_t len = 0;
  const char* s = luaL_checklstring(L, 1, &len);
  const char* name = luaL_optstring(L, 2, s);
  return load_text(L, std::string_view(s, len), name);
}

// The reader lua_load calls for load(f [, name]): each piece the script's
// function gives, pulled only when the parser needs it, so that a syntax
// error ends the reading there. The piece is kept in stack slot 3 while the
// parser reads it; it counts in the job's memory like any text. A reader in
// C (os.clock, say) runs no Lua instruction and may never end, so each call
// looks at the job's stop first. An error here ends lua_load, which returns
// it; the first piece of a binary chunk is refused this way.
const char* script_reader(lua_State* L, void* ud, std::size_t* size) {
  bool& first = *static_cast<bool*>(ud);
  stop_if_due(L);
  luaL_checkstack(L, 2, "too many nested functions");
  lua_pushvalue(L, 1);
  lua_call(L, 0, 1);
  if (lua_isnil(L, -1)) {
    *size = 0;
    return nullptr;
  }
  if (!lua_isstring(L, -1)) luaL_error(L, "reader function must return a string");
  lua_replace(L, 3);
  const char* piece = lua_tolstring(L, 3, size);
  if (first && *size > 0) {
    first = false;
    if (is_binary(std::string_view(piece, *size))) {
      lua_pushlstring(L, kBinaryRefused.data(), kBinaryRefused.size());
      lua_error(L);
    }
  }
  return piece;
}

// load(f [, name]): Lua 5.1's, text only. An error in the reader gives nil
// and the message, as a syntax error does; the job's stop inside it still
// stops the job.
int safe_load(lua_State* L) {
  const char* name = luaL_optstring(L, 2, "=(load)");
  luaL_checktype(L, 1, LUA_TFUNCTION);
  lua_settop(L, 3);  // the function, the name, and the slot of the piece being read
  bool first = true;
  const int status = lua_load(L, script_reader, &first, name);
  if (job_of(L).killed) stop_for_deadline(L);
  if (status != 0) {
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
  }
  return 1;
}

// A file given to the parser piece by piece, as the parser asks for them:
// nothing is read ahead, so a syntax error ends the reading there. The piece
// is a buffer counted in the job's memory, and each call looks at the job's
// stop first (a file may be endless, or so large that the parser's pass
// over it runs past the deadline), as does a read the watch's signal ended
// (a pipe that is slow to deliver). A first line starting with "#" is left
// out but for its end, so that the lines keep their numbers; a binary chunk
// is refused at its first byte.
struct ChunkFile {
  std::FILE* file;
  char* piece;
  bool started = false;
  bool skipping_first_line = false;
  int read_error = 0;
};

constexpr std::size_t kChunkPiece = LUAL_BUFFERSIZE;

const char* chunk_file_reader(lua_State* L, void* ud, std::size_t* size) {
  auto& chunk = *static_cast<ChunkFile*>(ud);
  for (;;) {
    stop_if_due(L);
    const std::size_t n = std::fread(chunk.piece, 1, kChunkPiece, chunk.file);
    const bool interrupted = n < kChunkPiece && stream_interrupted(chunk.file);
    if (n == 0) {
      if (interrupted) continue;
      if (std::ferror(chunk.file)) chunk.read_error = errno;
      *size = 0;
      return nullptr;
    }
    std::string_view piece(chunk.piece, n);
    if (!chunk.started) {
      chunk.started = true;
      chunk.skipping_first_line = piece[0] == '#';
      if (is_binary(piece)) {
        lua_pushlstring(L, kBinaryRefused.data(), kBinaryRefused.size());
        lua_error(L);
      }
    }
    if (chunk.skipping_first_line) {
      const std::size_t eol = piece.find('\n');
      if (eol == std::string_view::npos) continue;
      chunk.skipping_first_line = false;
      piece.remove_prefix(eol);
    }
    *size = piece.size();
    return piece.data();
  }
}

// loadfile's work: pushes the function, or nil and the message (Lua 5.1's
// "cannot open PATH: reason" and "cannot read PATH: reason" among them).
int load_file_at(lua_State* L, const char* path) {
  // The stream is a file the script holds open while it is parsed: past the
  // bound of open files it cannot be opened, as past the system's.
  FileSlot slot(L);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(slot.taken() ? open_stream(L, path, "rb") : nullptr,
                                                       &std::fclose);
  if (!file) {
    const std::string why = file_error("open", path, slot.taken() ? errno : EMFILE);
    lua_pushnil(L);
    lua_pushlstring(L, why.data(), why.size());
    return 2;
  }
  MemoryCharge charge(job_of(L));
  charge.add_or_raise(L, kChunkPiece);
  const auto piece = std::make_unique<char[]>(kChunkPiece);
  ChunkFile chunk{file.get(), piece.get()};
  const std::string chunkname = std::string("@") + path;
  const int status = lua_load(L, chunk_file_reader, &chunk, chunkname.c_str());
  if (job_of(L).killed) stop_for_deadline(L);
  if (chunk.read_error != 0) {
    const std::string why = file_error("read", path, chunk.read_error);
    lua_pop(L, 1);
    lua_pushnil(L);
    lua_pushlstring(L, why.data(), why.size());
    return 2;
  }
  if (status != 0) {
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
  }
  return 1;
}

int safe_loadfile(lua_State* L) {
  if (lua_isnoneornil(L, 1)) {
    lua_pushnil(L);
    lua_pushliteral(L, "reading standard input is not supported");
    return 2;
  }
  return load_file_at(L, luaL_checkstring(L, 1));
}

int safe_dofile(lua_State* L) {
  if (lua_isnoneornil(L, 1)) return luaL_error(L, "reading standard input is not supported");
  const char* path = luaL_checkstring(L, 1);
  lua_settop(L, 1);
  if (load_file_at(L, path) != 1) return lua_error(L);
  lua_call(L, 0, LUA_MULTRET);
  return lua_gettop(L) - 1;
}

// The file a template of package.path names for `name`: every "?" replaced
// by it. A path longer than the system opens names no file, and one made of
// a long name and many "?" could be gigabytes: only its start is made then.
struct Candidate {
  std::string text;  // the path, or its start when it is too long
  std::size_t size;  // the path's full length
  bool whole() const { return text.size() == size; }
};

Candidate candidate_for(std::string_view tmpl, std::string_view name) {
  const auto marks = static_cast<std::size_t>(std::count(tmpl.begin(), tmpl.end(), '?'));
  std::size_t size = tmpl.size() - marks;
  for (std::size_t k = 0; k < marks; ++k) size = size + name.size() < size ? SIZE_MAX : size + name.size();
  // Room for the shown start and the byte after it (where a character may
  // go on).
  const std::size_t limit = size > PATH_MAX ? kShownTextBytes + 4 : size;
  Candidate c{{}, size};
  for (char ch : tmpl) {
    if (c.text.size() >= limit) break;
    if (ch == '?') {
      c.text.append(name.substr(0, limit - c.text.size()));
    } else {
      c.text += ch;
    }
  }
  return c;
}

// Whether a file can be opened for reading, as the library tries a
// candidate. Past the bound of open files none can, as past the system's.
bool readable(lua_State* L, const char* path) {
  FileSlot slot(L);
  if (!slot.taken()) return false;
  FILE* f = open_stream(L, path, "r");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

// package.loaders[2]: Lua files along package.path, compiled as text only.
// The list of the files tried, which repeats the name for every template, is
// made in Lua, so that it counts as the job's memory, and a long path in it
// shows its start and its length.
int lua_file_searcher(lua_State* L) {
  std::string name = luaL_checkstring(L, 1);
  for (char& c : name) {
    if (c == '.') c = '/';
  }
  lua_getglobal(L, "package");
  std::string path;
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "path");
    if (lua_isstring(L, -1)) path = lua_tostring(L, -1);
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  luaL_Buffer tried;
  luaL_buffinit(L, &tried);
  std::size_t start = 0;
  while (start <= path.size()) {
    // Many templates take long: the job stops at its deadline here too.
    stop_if_due(L);
    std::size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view tmpl = std::string_view(path).substr(start, end - start);
    start = end + 1;
    if (tmpl.empty()) continue;
    const Candidate candidate = candidate_for(tmpl, name);
    if (candidate.whole() && readable(L, candidate.text.c_str())) {
      if (load_file_at(L, candidate.text.c_str()) != 1) {
        return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", lua_tostring(L, 1),
                          candidate.text.c_str(), lua_tostring(L, -1));
      }
      return 1;
    }
    std::string line = "\n\tno file '";
    line.append(candidate.text, 0, shown_start_length(candidate.text));
    if (candidate.size > kShownTextBytes) append_length_note(line, candidate.size);
    line += "'";
    luaL_addlstring(&tried, line.data(), line.size());
  }
  luaL_pushresult(&tried);
  return 1;
}

int c_searcher(lua_State* L) {
  lua_pushliteral(L, "\n\tcan't load C modules in safe mode");
  return 1;
}

int loadlib_refused(lua_State* L) {
  return luaL_error(L, "package.loadlib is disabled in safe mode");
}

// A matching call stops where busy Lua code stops (the job's deadline, the
// runner's stop), and stops the job the same way.
MatchLimits job_match_limits(lua_State*) {
  return MatchLimits{kMaxMatchSteps, &job_must_stop, &stop_for_deadline};
}

int exit_refused(lua_State* L) {
  return luaL_error(L, "os.exit is disabled: a script cannot end the agent");
}

// The coroutine library's resume and wrap, built on lua_resume here so that
// the coroutine they run is published as the state this thread runs (the
// watch over busy code signals the running state), and so that a job
// stopped inside the coroutine stops its resumer too at once. A new
// coroutine counts its instructions from zero, so creating and resuming
// one look at the job's deadline themselves: work spread over many short
// coroutines is stopped there.

// Whether `co` can be resumed from `L`: suspended, or new with its function.
bool resumable(lua_State* L, lua_State* co) {
  if (L == co) return false;
  switch (lua_status(co)) {
    case LUA_YIELD: return true;
    case 0: {
      lua_Debug ar;
      return lua_getstack(co, 0, &ar) == 0 && lua_gettop(co) > 0;
    }
    default: return false;
  }
}

const char* status_name(lua_State* L, lua_State* co) {
  if (L == co) return "running";
  if (lua_status(co) == 0) {
    lua_Debug ar;
    if (lua_getstack(co, 0, &ar) > 0) return "normal";
  }
  return "dead";
}

// Moves `narg` values from `L` to `co` and resumes it. Its results (or its
// error object) are moved to `L`; their count, or -1 for an error.
int resume_coroutine(lua_State* L, lua_State* co, int narg) {
  stop_if_due(L);
  if (!lua_checkstack(co, narg)) luaL_error(L, "too many arguments to resume");
  if (!resumable(L, co)) {
    lua_pushfstring(L, "cannot resume %s coroutine", status_name(L, co));
    return -1;
  }
  lua_xmove(L, co, narg);
  lua_setlevel(L, co);
  int status = 0;
  {
    RunningState running(co);
    status = lua_resume(co, narg);
  }
  if (job_of(L).killed) stop_for_deadline(L);
  if (status == 0 || status == LUA_YIELD) {
    const int nres = lua_gettop(co);
    if (!lua_checkstack(L, nres + 1)) luaL_error(L, "too many results to resume");
    lua_xmove(co, L, nres);
    return nres;
  }
  lua_xmove(co, L, 1);
  return -1;
}

// coroutine.resume, refusing the coroutines the host drives: resuming one
// from a script would take it out of its driver's hands.
int guarded_resume(lua_State* L) {
  lua_State* co = lua_tothread(L, 1);
  luaL_argcheck(L, co != nullptr, 1, "coroutine expected");
  if (job_of(L).driver_for(co) != nullptr) {
    lua_pushboolean(L, 0);
    lua_pushliteral(L, "cannot resume non-suspended coroutine");
    return 2;
  }
  const int r = resume_coroutine(L, co, lua_gettop(L) - 1);
  if (r < 0) {
    lua_pushboolean(L, 0);
    lua_insert(L, -2);
    return 2;
  }
  lua_pushboolean(L, 1);
  lua_insert(L, -(r + 1));
  return r + 1;
}

// coroutine.create: Lua 5.1's, after a look at the job's stop. Its check
// is made here, in the function the script called, so that the error names
// it ('create', or 'wrap' for the wrap that calls this) and the script's
// position, as the library's does.
int guarded_create(lua_State* L) {
  stop_if_due(L);
  lua_State* co = lua_newthread(L);
  luaL_argcheck(L, lua_isfunction(L, 1) && !lua_iscfunction(L, 1), 1, "Lua function expected");
  lua_pushvalue(L, 1);
  lua_xmove(L, co, 1);
  return 1;
}

int wrapped_call(lua_State* L) {
  lua_State* co = lua_tothread(L, lua_upvalueindex(1));
  const int r = resume_coroutine(L, co, lua_gettop(L));
  if (r < 0) {
    if (lua_isstring(L, -1)) {  // the position of the call, as the library adds
      luaL_where(L, 1);
      lua_insert(L, -2);
      lua_concat(L, 2);
    }
    return lua_error(L);
  }
  return r;
}

// coroutine.wrap: the coroutine guarded_create makes, called through
// wrapped_call.
int guarded_wrap(lua_State* L) {
  guarded_create(L);
  lua_pushcclosure(L, wrapped_call, 1);
  return 1;
}

// The handler given to xpcall runs only while the job may still run: once
// the deadline has stopped the job, Lua runs error handlers with its hooks
// off, so a handler could otherwise loop for ever.
int guarded_handler(lua_State* L) {
  if (job_of(L).killed) {
    lua_settop(L, 1);
    return 1;
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

// xpcall(f, handler): Lua 5.1's own few lines, with the handler guarded.
// Calling f from here, not through the library's xpcall, keeps one C level
// a call, so xpcall inside xpcall nests as deep as with the library.
// A handler that is not a function (a table with __call, say) is never
// called: Lua 5.1 calls only functions there, and an error under it gives
// "error in error handling" (a memory error, which no handler sees, and the
// job's stop stay what they are).
int guarded_xpcall(lua_State* L) {
  luaL_checkany(L, 2);
  lua_settop(L, 2);
  if (!lua_isfunction(L, 2)) {
    lua_insert(L, 1);  // the handler below f, where the result goes
    const int status = lua_pcall(L, 0, LUA_MULTRET, 0);
    if (status == LUA_ERRRUN && !job_of(L).killed) {
      lua_settop(L, 1);
      lua_pushliteral(L, "error in error handling");
    }
    lua_pushboolean(L, status == 0);
    lua_replace(L, 1);
    return lua_gettop(L);
  }
  lua_pushcclosure(L, guarded_handler, 1);
  lua_insert(L, 1);  // the handler below f
  const int status = lua_pcall(L, 0, LUA_MULTRET, 1);
  lua_pushboolean(L, status == 0);
  lua_replace(L, 1);
  return lua_gettop(L);
}

void open(lua_State* L, lua_CFunction fn, const char* name) {
  lua_pushcfunction(L, fn);
  lua_pushstring(L, name);
  lua_call(L, 1, 0);
}

void set_field(lua_State* L, const char* table, const char* key, lua_CFunction fn) {
  lua_getglobal(L, table);
  if (fn == nullptr) {
    lua_pushnil(L);
  } else {
    lua_pushcfunction(L, fn);
  }
  lua_setfield(L, -2, key);
  lua_pop(L, 1);
}

// The libraries a state builds on first use (see add_sandboxed_lazy_libs);
// each pushes its table.
void build_io(lua_State* L, const void*) {
  lua_pushcfunction(L, luaopen_io);
  lua_pushstring(L, LUA_IOLIBNAME);
  lua_call(L, 1, 1);
  lua_pushnil(L);
  lua_setfield(L, -2, "popen");
  luaL_getmetatable(L, "FILE*");
  if (lua_istable(L, -1)) {
    lua_pushboolean(L, 0);
    lua_setfield(L, -2, "__metatable");
  }
  lua_pop(L, 1);
  install_open_file_bounds(L);
  install_io_readers(L);
}

void build_os(lua_State* L, const void*) {
  lua_pushcfunction(L, luaopen_os);
  lua_pushstring(L, LUA_OSLIBNAME);
  lua_call(L, 1, 1);
  lua_pushcfunction(L, exit_refused);
  lua_setfield(L, -2, "exit");
  lua_pushnil(L);
  lua_setfield(L, -2, "execute");
  install_os_bounds(L);
}

void build_math(lua_State* L, const void*) {
  lua_pushcfunction(L, luaopen_math);
  lua_pushstring(L, LUA_MATHLIBNAME);
  lua_call(L, 1, 1);
  install_math_bounds(L);
}

}  // namespace

void add_sandboxed_lazy_libs(LazyGlobals& lazy) {
  lazy.add(LUA_IOLIBNAME, build_io, nullptr, true);
  lazy.add(LUA_OSLIBNAME, build_os, nullptr, true);
  lazy.add(LUA_MATHLIBNAME, build_math, nullptr, true);
}

void open_sandboxed_libs(lua_State* L) {
  open(L, luaopen_base, "");
  install_standard_print(L);
  open(L, luaopen_package, LUA_LOADLIBNAME);
  open(L, luaopen_table, LUA_TABLIBNAME);
  open(L, luaopen_string, LUA_STRLIBNAME);
  install_library_bounds(L);

  lua_pushcfunction(L, safe_load);
  lua_setglobal(L, "load");
  lua_pushcfunction(L, safe_loadstring);
  lua_setglobal(L, "loadstring");
  lua_pushcfunction(L, safe_loadfile);
  lua_setglobal(L, "loadfile");
  lua_pushcfunction(L, safe_dofile);
  lua_setglobal(L, "dofile");

  set_field(L, "package", "loadlib", loadlib_refused);

  lua_getglobal(L, "package");
  lua_getfield(L, -1, "loaders");
  if (lua_istable(L, -1)) {
    lua_pushcfunction(L, lua_file_searcher);
    lua_rawseti(L, -2, 2);
    lua_pushcfunction(L, c_searcher);
    lua_rawseti(L, -2, 3);
    lua_pushnil(L);
    lua_rawseti(L, -2, 4);
  }
  lua_pop(L, 2);

  // Every pattern function, by every name: the string table is also the
  // strings' __index, so ("x"):gfind reaches the same entries.
  lua_getglobal(L, "string");
  install_pattern_functions(L, job_match_limits);
  lua_pop(L, 1);

  lua_pushcfunction(L, guarded_xpcall);
  lua_setglobal(L, "xpcall");

  // Lua runs __gc metamethods with its hooks off: a script that could give
  // a userdata one could stop the script thread for good. newproxy is the
  // only way to make such a userdata, and the metatables of the others are
  // locked against getmetatable.
  lua_pushnil(L);
  lua_setglobal(L, "newproxy");

  lua_getglobal(L, "coroutine");
  lua_pushcfunction(L, guarded_resume);
  lua_setfield(L, -2, "resume");
  lua_pushcfunction(L, guarded_create);
  lua_setfield(L, -2, "create");
  lua_pushcfunction(L, guarded_wrap);
  lua_setfield(L, -2, "wrap");
  lua_pop(L, 1);
}

}  // namespace va::script
