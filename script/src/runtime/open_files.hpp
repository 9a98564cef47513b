// The files scripts open, bounded for the whole process. Each open file holds
// a descriptor of the agent's and the C library's stream with its buffer,
// none of which a Lua allocation shows: without a bound, a script opening
// files in a loop takes every descriptor the agent has (its cache file, its
// connections) and memory outside its job's count.
#pragma once

#include <lua.hpp>

#include <cstddef>
#include <cstdio>

#include "script/src/api/host.hpp"

namespace va::script {

// The most files the scripts of all jobs hold open at once. The agent runs
// under systemd's default limit of 1,024 descriptors: a quarter of them goes
// to scripts, the other three quarters stay the agent's, for its libraries,
// log and cache files, its server link and the sockets and pipes of the
// items that run at once.
inline constexpr int kScriptFilesLimit = 256;

// What an open file holds beside its descriptor, counted in its job's memory
// while it is open: the C library's stream with its lock and wide-character
// state (1,136 bytes as the C library allocates them) and its buffer, the
// size of the file's block but at most BUFSIZ.
inline constexpr std::size_t kOpenFileBytes = BUFSIZ + 1152;

// Files the scripts of all jobs hold open now (a stream loadfile reads
// included).
int script_files_open();

// One file a script opens: a slot of the bound, and the file's bytes in the
// job's memory, held while the slot lives or, once kept, until the file's
// handle is closed. The bound is shared by every thread that runs states.
class FileSlot {
 public:
  // Takes a slot for the job of `L`. When every slot is taken, the job's
  // garbage is collected first, which closes the files it dropped; taken()
  // is false when none is free even then. Past the job's memory room: the
  // memory error. Raises.
  explicit FileSlot(lua_State* L);
  ~FileSlot();
  FileSlot(const FileSlot&) = delete;
  FileSlot& operator=(const FileSlot&) = delete;

  bool taken() const { return job_ != nullptr; }
  // The file is open in a handle of the io library: the handle's close (by
  // the script, the collector or the state's end) gives the slot back.
  void keep() { job_ = nullptr; }

 private:
  JobContext* job_ = nullptr;
};

// In the io table at the top of the stack: every function that opens a file
// (open, input and output with a name, tmpfile) takes a slot for it, and the
// files' close gives it back. Past the bound a file is refused as the system
// refuses one when the process has no descriptor left: nil, "NAME: Too many
// open files" and its number (EMFILE), or for io.input and io.output the
// argument error with that text. Call before install_io_readers, whose
// io.lines opens through io.open. Protected context.
void install_open_file_bounds(lua_State* L);

}  // namespace va::script
