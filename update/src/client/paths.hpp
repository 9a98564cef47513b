// The files of a self-update sit beside the executable: the download
// "<executable>.update" and the backup "<executable>.bak". The name is the
// executable's path with its extension replaced, or added when it has none
// ("varagent" -> "varagent.update", "varagent.exe" -> "varagent.update").
#pragma once

#include <filesystem>
#include <string_view>

namespace va::update {

inline std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension) {
  auto out = path;
  out.replace_extension(extension);
  return out;
}

}  // namespace va::update
