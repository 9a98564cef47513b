#include "net/src/ssh/host_keys.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/src/log/log.hpp"
#include "platform/src/os/dirs.hpp"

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
  // Written beside the file and renamed over it, so a crash never leaves a
  // half-written table.
  auto temp = file_;
  temp += ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    log::warn("source.ssh", "Failed to keep SSH host keys in {}", file_.string());
    return;
  }
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), file_.c_str()) != 0) {
    ::unlink(temp.c_str());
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
