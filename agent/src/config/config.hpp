// The agent's configuration file "agent.cfg" (TOML) in its data directory.
// It keeps the agent's identity (`uuid`) and the node id of its server
// (`server_node_id`). `load_config` creates the directory and the file when
// they are missing, gives the agent a fresh version-4 uuid the first time and
// rewrites the file in canonical form on every load. Writes go through a
// temporary file and a rename, so the file is never left empty or half
// written.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace va::agent {

struct Config {
  std::optional<std::string> uuid;
  std::optional<std::string> server_node_id;

  bool operator==(const Config&) const = default;
};

class ConfigError {
 public:
  enum class Kind { Io, Deserialize, Serialize };

  static ConfigError io(std::error_code code);
  static ConfigError io(std::string text);
  static ConfigError deserialize(std::string text);
  static ConfigError serialize(std::string text);

  Kind kind() const { return kind_; }
  // The underlying error's own text, without the kind's prefix.
  const std::string& detail() const { return detail_; }
  // "I/O error: ...", "Deserialize error: ..." or "Serialize error: ...".
  std::string display() const;

 private:
  ConfigError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// The data directory's configuration file name.
inline constexpr std::string_view kConfigFileName = "agent.cfg";

// Prints "Creating dir: <dir>" to standard output (when it takes the line at
// once: console::write_line), creates the data directory, reads (or creates)
// agent.cfg, fills in a missing uuid and writes the record back. After success `uuid` is always present.
std::expected<Config, ConfigError> load_config();

// Parses the text of a configuration file: keys other than "uuid" and
// "server_node_id" are ignored; a key that is not a string, a key given twice
// or invalid TOML is a Deserialize error.
std::expected<Config, ConfigError> parse_config(std::string_view text);

// The canonical file text: one `key = "value"` line per present field, uuid
// first.
std::expected<std::string, ConfigError> serialize_config(const Config& config);

// Writes the record to `path` atomically (temporary file in the same folder,
// flushed to disk, renamed over the old file). A file without any write
// permission is refused as read-only and left untouched.
std::expected<void, ConfigError> save_config(const std::filesystem::path& path, const Config& config);

// A random version-4 uuid in lower-case hyphenated form (8-4-4-4-12).
std::expected<std::string, std::error_code> new_uuid_v4();

}  // namespace va::agent
