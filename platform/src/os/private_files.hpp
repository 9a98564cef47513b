// The agent's data is for the account that runs it alone: the agent's
// identity, its cached events and its logs. Folders it creates are 0700 and
// files 0600, and a folder or file found with wider permissions is narrowed
// when the agent opens or rewrites it.
#pragma once

#include <filesystem>
#include <system_error>

namespace va::platform {

// Permission bits for the agent's own files.
inline constexpr unsigned kPrivateFileMode = 0600;

// Creates `dir` with every missing parent, each created folder 0700, and
// narrows `dir` itself to 0700 if it was there already. Folders above it
// that existed are left as they are.
std::error_code create_private_directories(const std::filesystem::path& dir);

// Narrows an open file to kPrivateFileMode.
std::error_code make_private(int fd);

}  // namespace va::platform
