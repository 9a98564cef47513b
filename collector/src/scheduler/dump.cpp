// The schedule image and its dump to a file.
#include "collector/src/scheduler/scheduler.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

namespace va {

// Little-endian throughout: an 8-byte count of slot_of_, then for each live slot the item's 4-byte
// index, its 8-byte id only when it has one (no byte marks which), and next_run's RFC 3339 text
// behind its 8-byte length.
std::string Scheduler::schedule_image() const {
  std::string image;
  auto put_u64 = [&image](uint64_t v) {
    for (int i = 0; i < 8; ++i) image.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put_u64(slot_of_.size());
  for (const auto& slot : slots_) {
    if (!slot.live) continue;
    const ItemId& id = slot.entry.item_id;
    const uint32_t index = id.index();
    for (int i = 0; i < 4; ++i) image.push_back(static_cast<char>((index >> (8 * i)) & 0xFF));
    if (id.has_id()) put_u64(static_cast<uint64_t>(id.id));
    const std::string text = slot.entry.next_run.to_rfc3339();
    put_u64(text.size());
    image += text;
  }
  return image;
}

void Scheduler::on(command::DumpSchedule c) {
  // An empty schedule answers success without opening the path, so no file is created or
  // truncated.
  if (slot_of_.empty()) {
    (void)std::move(c.reply).send({});
    return;
  }
  const std::string image = schedule_image();
  auto os_error = [](int err) {
    const auto ec = std::error_code(err, std::system_category());
    return IoError{ec, fmt::format("{} (os error {})", ec.message(), err)};
  };
  std::FILE* file = std::fopen(c.path.c_str(), "wb");
  if (!file) {
    (void)std::move(c.reply).send(std::unexpected(os_error(errno)));
    return;
  }
  const bool written = std::fwrite(image.data(), 1, image.size(), file) == image.size();
  // Saved before fclose, which may overwrite errno; a failed close after a full write reports
  // fclose's errno instead.
  const int write_errno = errno;
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) {
    (void)std::move(c.reply).send(std::unexpected(os_error(written ? errno : write_errno)));
    return;
  }
  (void)std::move(c.reply).send({});
}

}  // namespace va
