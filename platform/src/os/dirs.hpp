// Where the agent keeps its files. The agent data directory holds the
// configuration file and the "logs" and "cache" folders. On Linux the data
// root is the user's configuration folder ($XDG_CONFIG_HOME when absolute,
// else $HOME/.config, else the account's home from the password database +
// "/.config"); when none can be found it is "." so the agent still works from
// its current folder. The installed service unit sets XDG_CONFIG_HOME to
// /var/lib, so the service keeps its data in /var/lib/varagent.
#pragma once

#include <filesystem>

namespace va::platform {

// The per-account folder under which the agent's data directory lives.
// Never fails; falls back to the relative path ".".
std::filesystem::path data_root();

// data_root() joined with "varagent". Creates nothing.
std::filesystem::path agent_data_dir();

}  // namespace va::platform
