// The SSH host keys the agent has met: the key an (address, port) presented
// first is trusted from then on, and a different key later is refused before
// any password is sent. The table is kept in a file of the agent's data
// directory, so a device's key stays pinned across restarts.
//
// That folder may be on a disk that stops answering (a network share whose
// server has gone, a disk that hangs). The table lives in memory, and the
// file is read and written by a thread of the store's own, never by the
// thread that checks a key: a check waits (without holding its thread) only
// for the first read of the file, and a write the disk holds delays only
// the later writes of the table. A key recorded is trusted at once.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace va::net {

struct HostKey {
  std::string algorithm;  // e.g. "ssh-ed25519"
  std::string key;        // the public key, base64
  friend bool operator==(const HostKey&, const HostKey&) = default;
};

// A check gives up on a table whose file has been read for this long: the
// disk is taken not to answer, and no key is trusted without the table.
inline constexpr auto kHostKeysReadPatience = std::chrono::milliseconds(2000);
// A file larger than this is not a table of keys: it is left alone, and
// the keys of this run are kept in memory only.
inline constexpr std::size_t kHostKeysFileLimit = 16 * 1024 * 1024;

class HostKeyStore {
 public:
  enum class Verdict { Recorded, Matches, Mismatch };

  // A store kept in `file`: its thread starts reading the file at once, and
  // writes the table (created on the first record) after every record. An
  // empty path keeps the table in memory only, without a thread.
  explicit HostKeyStore(std::filesystem::path file);
  // Leaves what is recorded and not yet written to the store's thread,
  // which writes it and ends; nothing waits for the disk.
  ~HostKeyStore();
  HostKeyStore(const HostKeyStore&) = delete;
  HostKeyStore& operator=(const HostKeyStore&) = delete;

  // Looks the pair up and records the key on first contact, once the table
  // has been read. Waits for that read on a timer of the caller's executor
  // (a cancellation ends the wait), and fails with the reason when the read
  // has taken longer than kHostKeysReadPatience.
  asio::awaitable<std::expected<Verdict, std::string>> check(std::string address, uint16_t port, HostKey key);

  // The same without waiting: nothing while the table is still being read.
  std::optional<Verdict> check_now(const std::string& address, uint16_t port, const HostKey& key);

  // Waits up to `bound` until every key recorded so far has been written
  // (or its write has failed); whether it was.
  bool flush(std::chrono::milliseconds bound);

  // The process-wide store, in "ssh_known_hosts" of the agent's data
  // directory. Made on first use (the agent's start makes it, so that the
  // file is read before any item runs) and never destroyed.
  static HostKeyStore& shared();

  // Tests: the next read (or write) of a table's file, by any store's
  // thread, throws std::bad_alloc, as it would with no memory left.
  enum class FileWork { Read, Write };
  static void throw_in_next_for_test(FileWork work);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace va::net
