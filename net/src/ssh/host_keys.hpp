// The SSH host keys the agent has met: the key an (address, port) presented
// first is trusted from then on, and a different key later is refused before
// any password is sent. The table is kept in a file of the agent's data
// directory, so a device's key stays pinned across restarts.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace va::net {

struct HostKey {
  std::string algorithm;  // e.g. "ssh-ed25519"
  std::string key;        // the public key, base64
  friend bool operator==(const HostKey&, const HostKey&) = default;
};

class HostKeyStore {
 public:
  enum class Verdict { Recorded, Matches, Mismatch };

  // A store kept in `file` (created on the first record); an empty path keeps
  // the table in memory only.
  explicit HostKeyStore(std::filesystem::path file);

  // Looks the pair up and records the key on first contact.
  Verdict check(const std::string& address, uint16_t port, const HostKey& key);

  // The process-wide store, in "ssh_known_hosts" of the agent's data
  // directory.
  static HostKeyStore& shared();

 private:
  void load();
  void save() const;

  std::filesystem::path file_;
  std::mutex mutex_;
  bool loaded_ = false;
  std::map<std::pair<std::string, uint16_t>, HostKey> keys_;
};

}  // namespace va::net
