#include "script/src/runtime/open_files.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "script/src/runtime/io_readers.hpp"

namespace va::script {

namespace {

// The io library's slots in its environment for the default files.
constexpr int kInputSlot = 1;
constexpr int kOutputSlot = 2;

std::atomic<int> g_files_open{0};

bool take_slot() {
  int n = g_files_open.load(std::memory_order_relaxed);
  do {
    if (n >= kScriptFilesLimit) return false;
  } while (!g_files_open.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

void give_back(JobContext& job) {
  g_files_open.fetch_sub(1, std::memory_order_relaxed);
  account_memory(job, kOpenFileBytes, 0);
}

// The library's result of a file function: true, or nil, the system's text
// (after the file's name when there is one) and the error's number.
int push_result(lua_State* L, bool ok, int error, const char* filename) {
  if (ok) {
    lua_pushboolean(L, 1);
    return 1;
  }
  lua_pushnil(L);
  if (filename != nullptr) {
    lua_pushfstring(L, "%s: %s", filename, std::strerror(error));
  } else {
    lua_pushstring(L, std::strerror(error));
  }
  lua_pushinteger(L, error);
  return 3;
}

// A closed file handle, as the library makes one. The functions below run
// with the library's environment, which the handle takes as its own: its
// close is the library's close of files (see close_file).
FILE** new_file(lua_State* L) {
  auto** pf = static_cast<FILE**>(lua_newuserdata(L, sizeof(FILE*)));
  *pf = nullptr;
  luaL_getmetatable(L, LUA_FILEHANDLE);
  lua_setmetatable(L, -2);
  return pf;
}

// io.open(name [, mode]), as the library's. The open of a named pipe waits
// for its other end: it ends at the job's stop (open_stream).
int open_file(lua_State* L) {
  const char* filename = luaL_checkstring(L, 1);
  const char* mode = luaL_optstring(L, 2, "r");
  FileSlot slot(L);
  if (!slot.taken()) return push_result(L, false, EMFILE, filename);
  FILE** pf = new_file(L);
  *pf = open_stream(L, filename, mode);
  if (*pf == nullptr) return push_result(L, false, errno, filename);
  slot.keep();
  return 1;
}

// io.tmpfile(), as the library's.
int open_tmpfile(lua_State* L) {
  FileSlot slot(L);
  if (!slot.taken()) return push_result(L, false, EMFILE, nullptr);
  FILE** pf = new_file(L);
  *pf = std::tmpfile();
  if (*pf == nullptr) return push_result(L, false, errno, nullptr);
  slot.keep();
  return 1;
}

[[noreturn]] void file_error(lua_State* L, const char* filename, int error) {
  lua_pushfstring(L, "%s: %s", filename, std::strerror(error));
  luaL_argerror(L, 1, lua_tostring(L, -1));
  __builtin_unreachable();
}

// io.input and io.output, as the library's: a name opens the file and makes
// it the default, a file handle becomes the default, and either way the
// default is returned.
int default_file(lua_State* L, int which, const char* mode) {
  if (!lua_isnoneornil(L, 1)) {
    if (const char* filename = lua_tostring(L, 1)) {
      FileSlot slot(L);
      if (!slot.taken()) file_error(L, filename, EMFILE);
      FILE** pf = new_file(L);
      *pf = open_stream(L, filename, mode);
      if (*pf == nullptr) file_error(L, filename, errno);
      slot.keep();
    } else {
      if (*static_cast<FILE**>(luaL_checkudata(L, 1, LUA_FILEHANDLE)) == nullptr) {
        luaL_error(L, "attempt to use a closed file");
      }
      lua_pushvalue(L, 1);
    }
    lua_rawseti(L, LUA_ENVIRONINDEX, which);
  }
  lua_rawgeti(L, LUA_ENVIRONINDEX, which);
  return 1;
}

int input_file(lua_State* L) {
  return default_file(L, kInputSlot, "r");
}

int output_file(lua_State* L) {
  return default_file(L, kOutputSlot, "w");
}

// The close of every file the functions above open. The library calls it
// for io.close, the file's close and its collection (also at the state's
// end), and only while the file is open: its slot goes back exactly once.
// The library calls it as a plain C function with the file at index 1.
int close_file(lua_State* L) {
  FILE** pf = static_cast<FILE**>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
  const bool ok = std::fclose(*pf) == 0;
  const int error = errno;
  *pf = nullptr;
  give_back(job_of(L));
  return push_result(L, ok, error, nullptr);
}

void set_function(lua_State* L, int io, int env, const char* name, lua_CFunction fn) {
  lua_pushcfunction(L, fn);
  lua_pushvalue(L, env);
  lua_setfenv(L, -2);
  lua_setfield(L, io, name);
}

}  // namespace

int script_files_open() {
  return g_files_open.load(std::memory_order_relaxed);
}

FileSlot::FileSlot(lua_State* L) {
  if (!take_slot()) {
    // A collection takes as long as the state is large: not once the job
    // is to stop.
    stop_if_due(L);
    lua_gc(L, LUA_GCCOLLECT, 0);
    if (!take_slot()) return;
  }
  JobContext& job = job_of(L);
  if (!account_memory(job, 0, kOpenFileBytes)) {
    g_files_open.fetch_sub(1, std::memory_order_relaxed);
    raise_memory_error(L);
  }
  job_ = &job;
}

FileSlot::~FileSlot() {
  if (job_ != nullptr) give_back(*job_);
}

void install_open_file_bounds(lua_State* L) {
  luaL_checkstack(L, 4, "open file bounds");
  const int io = lua_gettop(L);
  // The library's environment: its default files, and the close of the
  // files its functions open.
  lua_getfield(L, io, "open");
  lua_getfenv(L, -1);
  lua_replace(L, -2);
  const int env = lua_gettop(L);
  lua_pushcfunction(L, close_file);
  lua_setfield(L, env, "__close");
  set_function(L, io, env, "open", open_file);
  set_function(L, io, env, "tmpfile", open_tmpfile);
  set_function(L, io, env, "input", input_file);
  set_function(L, io, env, "output", output_file);
  lua_pop(L, 1);
}

}  // namespace va::script
