/*
 * Keeps the agent's executable up to date from an update server node reached through the transport
 * endpoint. Each session opens one bidirectional stream and repeats a turn: it sends a framed
 * request carrying the executable's file name, target triple and version, and reads one framed
 * reply. An offer is streamed into a sibling file with the "update" extension, checked by SHA-256,
 * and then either started as a detached hand-over process or deleted. The same frame decoder
 * serves the request loop and the download, so bytes it has already buffered stay with the stream.
 * update_client_loop races each session and each reconnect pause against the shutdown receiver.
 */
#include "update/src/client/client.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <cerrno>
#include <memory>
#include <utility>

#include "core/src/async/spawn_on.hpp"
#include "core/src/async/timer.hpp"
#include "core/src/log/log.hpp"
#include "core/src/value/utf8.hpp"
#include "core/src/value/value.hpp"
#include "platform/src/files/files.hpp"
#include "platform/src/process/process.hpp"
#include "protocol/src/wire/frame.hpp"
#include "protocol/src/wire/frame_io.hpp"
#include "update/src/client/message.hpp"

namespace va::update {
namespace {

// Log target for every message in this file.
constexpr std::string_view T = kClientTarget;
using Result = std::expected<void, UpdateClientError>;

std::expected<std::filesystem::path, std::error_code> executable_path(const ClientOptions& options) {
  // When set, this replaces the platform lookup. It is called again on every request turn.
  if (options.executable) return options.executable();
  return platform::current_executable();
}

// The file name as text; bytes that are not UTF-8 become U+FFFD.
std::string file_name_text(const std::filesystem::path& path) {
  // Only the last path component is sent, never the directory.
  return utf8_lossy(path.filename().string());
}

// One digest per object: update any number of times, then call finish once.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void update(std::span<const std::uint8_t> bytes) {
    EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
  }
  std::vector<std::uint8_t> finish() {
    // The buffer is sized for any digest, then cut to the length OpenSSL reports, which is 32 for
    // SHA-256.
    std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), out.data(), &n);
    out.resize(n);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

bool file_exists(const std::filesystem::path& path) {
  struct stat st;
  // lstat, so a symbolic link at the path counts as existing even when its target is missing.
  return ::lstat(path.c_str(), &st) == 0;
}

template <typename E>
std::string frame_error_text(const wire::FrameStreamError<E>& e) {
  return e.display();
}

asio::awaitable<Result> send_message(transport::SendStream& send, const UpdateMessage& message) {
  // The message is formatted only when debug logging is on for this target.
  if (log::enabled(log::Level::Debug, T)) log::debug(T, "Sending packet: {}", debug(message));
  auto bytes = encode_update_message(message);
  auto written = co_await wire::write_frame(send, std::span<const std::uint8_t>(bytes));
  if (!written) co_return std::unexpected(UpdateClientError::io(frame_error_text(written.error())));
  // The flush sends the request now instead of leaving it buffered while the reply is awaited.
  auto flushed = co_await send.flush();
  if (!flushed) co_return std::unexpected(UpdateClientError::io(flushed.error().display()));
  co_return Result();
}

// Streams the offered file into `target`, hashing each frame as it arrives,
// then starts the hand-over or deletes the file.
asio::awaitable<Result> download(transport::RecvStream& recv, wire::FrameDecoder& decoder,
                                 const UpdateStart& offer, const std::filesystem::path& target,
                                 const ClientOptions& options) {
  // Created (or truncated) with mode 0755, whatever the umask: the hand-over
  // must be able to run it. A symbolic link at that name is refused rather
  // than followed.
  auto file = platform::create_for_writing(target, 0755);
  if (!file) co_return std::unexpected(UpdateClientError::io(file.error()));
  Sha256 sha;
  std::uint64_t received = 0;
  // A do-while, so at least one frame is read even for an offer of size 0. A last frame that
  // overshoots the size is still written whole and hashed.
  do {
    auto frame = co_await wire::read_frame(recv, decoder);
    if (!frame) {
      // The digest check below decides; the cause must not be lost.
      log::error(T, "Failed to read update data after {} of {} bytes: {}", received, offer.size,
                 frame_error_text(frame.error()));
      break;
    }
    // The end of the stream stops the copy early; the digest check then fails unless every byte
    // arrived.
    if (!*frame) break;
    const auto& bytes = **frame;
    received += bytes.size();
    sha.update(bytes);
    if (auto ec = platform::write_all(file->get(), bytes))
      co_return std::unexpected(UpdateClientError::io(ec));
  } while (received < offer.size);
  auto digest = sha.finish();
  // The file is closed before the hand-over starts, so the process runs a complete file.
  if (auto ec = file->close()) co_return std::unexpected(UpdateClientError::io(ec));

  // A hash of any length other than 32 never matches, even when it is empty.
  if (offer.sha256_hash.size() == 32 && offer.sha256_hash == digest) {
    log::info(T, "Hashes match, initiating update");
    if (auto started = start_update_process(target, options.spawn); !started) {
      co_return std::unexpected(UpdateClientError::io(started.error()));
    }
    co_return Result();
  }
  log::error(T, "Hashes do not match, deleting file");
  std::error_code ec;
  // A mismatch still returns success after the delete, so the session goes on to request again;
  // only a failed delete ends it.
  std::filesystem::remove(target, ec);
  if (ec) co_return std::unexpected(UpdateClientError::io(ec));
  co_return Result();
}

// The receiver is taken by value, so each race waits on its own copy.
asio::awaitable<bool> shutdown_changed(async::ShutdownReceiver shutdown) {
  co_return co_await shutdown.changed();
}

template <typename V, typename A, typename B>
asio::awaitable<V> either_here(asio::awaitable<A> a, asio::awaitable<B> b) {
  using namespace asio::experimental::awaitable_operators;
  // Awaits whichever side ends first on the current executor and cancels the other; the result is
  // a variant indexed by side.
  co_return co_await (std::move(a) || std::move(b));
}

template <typename V, typename A, typename B>
asio::awaitable<V> either_on_strand(asio::awaitable<A> a, asio::awaitable<B> b) {
  // A new strand over the caller's executor, so both sides and the cancellation run on it one at a
  // time.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await async::spawn_on(strand, either_here<V>(std::move(a), std::move(b)));
}

// `a || b` with both sides on a strand of their own: the side that ends first
// cancels the other directly, which must never meet it running (or finishing)
// on another thread of the pool.
template <typename A, typename B>
auto either(asio::awaitable<A> a, asio::awaitable<B> b) {
  using namespace asio::experimental::awaitable_operators;
  using V = typename decltype(std::move(a) || std::move(b))::value_type;
  // V is the variant type that `a || b` produces.
  return either_on_strand<V>(std::move(a), std::move(b));
}

}  // namespace

asio::awaitable<std::expected<void, UpdateClientError>> update_session(transport::Endpoint endpoint,
                                                                       transport::NodeId server,
                                                                       std::string version,
                                                                       ClientOptions options) {
  auto exe = executable_path(options);
  if (!exe) co_return std::unexpected(UpdateClientError::io(exe.error()));
  // A leftover update file from an earlier run is removed before connecting. If the removal fails,
  // the session ends.
  const auto target = with_extension(*exe, "update");
  if (file_exists(target)) {
    std::error_code ec;
    std::filesystem::remove(target, ec);
    if (ec) co_return std::unexpected(UpdateClientError::io(ec));
  }

  const std::string server_hex = server.to_hex();
  log::info(T, "Client node id {}", endpoint.node_id().to_hex());
  log::info(T, "Connecting to node {}", server_hex);
  auto connection = co_await endpoint.connect(server, std::string(UPDATE_ALPN));
  if (!connection) co_return std::unexpected(UpdateClientError::connect(connection.error().display()));
  log::info(T, "Connected to node {}", server_hex);
  auto stream = co_await connection->open_bi();
  if (!stream) co_return std::unexpected(UpdateClientError::connection(stream.error().display()));
  auto& [send, recv] = *stream;
  // Lives across turns and is shared with download, so a frame split over reads is never lost.
  wire::FrameDecoder decoder(wire::kMaxFrameLength);

  for (;;) {
    // The path is looked up afresh each turn, so a changed executable location gives a new target.
    exe = executable_path(options);
    if (!exe) co_return std::unexpected(UpdateClientError::io(exe.error()));
    const auto current_target = with_extension(*exe, "update");
    // While an update file exists, no request is sent; the turn sleeps and checks again.
    if (file_exists(current_target)) {
      log::warn(T, "Target file already exists, waiting...");
      co_await async::sleep_for(options.pause);
      continue;
    }
    UpdateMessage request = RequestUpdate{file_name_text(*exe), target_triple(), version};
    if (auto sent = co_await send_message(send, request); !sent) co_return sent;

    auto frame = co_await wire::read_frame(recv, decoder);
    if (!frame) co_return std::unexpected(UpdateClientError::io(frame_error_text(frame.error())));
    // The stream ending before a reply counts as a closed connection rather than an I/O error.
    if (!*frame) co_return std::unexpected(UpdateClientError::connection_closed());
    auto message = decode_update_message(std::span<const std::uint8_t>(**frame));
    if (!message) co_return std::unexpected(UpdateClientError::encoding(message.error().display()));
    if (log::enabled(log::Level::Debug, T)) log::debug(T, "Received packet: {}", debug(*message));

    if (std::holds_alternative<NoUpdateAvailable>(*message)) {
      log::debug(T, "No update available");
    } else if (const auto* offer = std::get_if<UpdateStart>(&*message)) {
      // Only a failed download ends the session. A started hand-over or a deleted mismatch goes on
      // to the pause below.
      if (auto done = co_await download(recv, decoder, *offer, current_target, options); !done)
        co_return done;
    } else {
      log::warn(T, "Unexpected packet: {}", debug(*message));
    }
    // The pause follows every reply kind: no update, offer and unexpected packet.
    co_await async::sleep_for(options.pause);
  }
}

asio::awaitable<void> update_client_loop(transport::Endpoint endpoint, transport::NodeId server,
                                         std::string version, async::ShutdownReceiver shutdown,
                                         ClientOptions options) {
  for (;;) {
    // A fresh receiver each turn, starting from what `shutdown` has seen. The
    // losing branch is cancelled: a session dropped this way closes its
    // connection and its file wherever it was waiting.
    auto outcome =
        co_await either(shutdown_changed(shutdown), update_session(endpoint, server, version, options));
    // Index 0 is the shutdown side; the session is then cancelled and the loop ends.
    if (outcome.index() == 0) {
      log::info(T, "Termination signal received, exiting");
      break;
    }
    auto result = std::move(std::get<1>(outcome));
    // update_session returns only with an error; success is still logged, as a closed connection.
    auto error = result ? UpdateClientError::connection_closed() : std::move(result.error());
    log::error(T, "Update client error: {}", error.display());
    // The reconnect pause watches the signal too, so the loop ends as soon as
    // it is set and the agent run can wait for it before closing the endpoint.
    auto paused = co_await either(shutdown_changed(shutdown), async::sleep_for(options.reconnect));
    if (paused.index() == 0) {
      log::info(T, "Termination signal received, exiting");
      break;
    }
    log::info(T, "Reconnecting...");
  }
  // Drops this coroutine's copy of the endpoint once the loop ends.
  endpoint = transport::Endpoint();
  log::info(T, "Client connect loop terminated");
}

std::expected<void, std::error_code> start_update_process(const std::filesystem::path& target,
                                                          const SpawnFunction& spawn) {
  log::info(T, "Spawning update process: {}", target.string());
  std::string program = target.string();
  // An empty program name makes the spawn fail instead of running a mangled path.
  if (!is_valid_utf8(program)) program.clear();  // the start then fails
  const std::vector<std::string> args = {"update"};
  // An injected spawn function replaces the detached spawn.
  if (spawn) return spawn(program, args);
  return spawn_update_process(program, args);
}

std::expected<void, std::error_code> spawn_update_process(const std::string& program,
                                                          const std::vector<std::string>& args) {
  platform::DetachedOptions options;
  // The hand-over receives this process's id and executable path through the environment. EXE is
  // empty when the lookup fails.
  options.set_env["PID"] = std::to_string(platform::current_process_id());
  auto exe = platform::current_executable();
  options.set_env["EXE"] = exe ? exe->string() : std::string();
  // The hand-over is not the service's main process: it must not speak for it.
  options.remove_env.push_back("NOTIFY_SOCKET");
  // The program name goes first in argv, followed by "update".
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::spawn_detached(program, argv, options);
}

}  // namespace va::update
