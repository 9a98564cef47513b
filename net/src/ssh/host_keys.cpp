#include "net/src/ssh/host_keys.hpp"

#include <fstream>
#include <sstream>

#include "core/src/log/log.hpp"
#include "platform/src/files/files.hpp"
#include "platform/src/os/dirs.hpp"
#include "platform/src/os/private_files.hpp"

namespace va::net {

HostKeyStore::HostKeyStore(std::filesystem::path file) : file_(std::move(file)) {}

HostKeyStore& HostKeyStore::shared() {
  static HostKeyStore store(platform::agent_data_dir() / "ssh_known_hosts");
  return store;
}

void HostKeyStore::load() {
  loaded_ = true;
  if (file_.empty()) return;
  std::ifstream in(file_);
  std::string line;
  // Lines of "address port algorithm key"; anything else is skipped.
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string address, algorithm, key;
    unsigned port = 0;
    if (fields >> address >> port >> algorithm >> key && port <= 65535) {
      keys_.emplace(std::pair{address, static_cast<uint16_t>(port)}, HostKey{algorithm, key});
    }
  }
}

void HostKeyStore::save() const {
  if (file_.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  std::string text;
  for (const auto& [where, key] : keys_) {
    text += where.first + " " + std::to_string(where.second) + " " + key.algorithm + " " + key.key + "\n";
  }
  // Replaced whole, so a crash or a second writer never leaves a
  // half-written table.
  if (platform::replace_file(file_, platform::kPrivateFileMode, text)) {
    log::warn("source.ssh", "Failed to keep SSH host keys in {}", file_.string());
  }
}

HostKeyStore::Verdict HostKeyStore::check(const std::string& address, uint16_t port, const HostKey& key) {
  std::lock_guard lock(mutex_);
  if (!loaded_) load();
  auto [it, inserted] = keys_.emplace(std::pair{address, port}, key);
  if (inserted) {
    save();
    return Verdict::Recorded;
  }
  return it->second == key ? Verdict::Matches : Verdict::Mismatch;
}

}  // namespace va::net
