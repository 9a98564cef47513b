// The room a buffer takes from its owner's memory budget, charged as the
// buffer grows. The owner (a script job) decides how much room there is and
// gives the charge back; the code that fills the buffer (an HTTP transfer on
// its own thread, a pipe or channel reader, a walk) only asks before each
// growth. Calls that fill buffers at the same time thus take the budget's
// room one chunk after another, never each the whole of it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace va {

// Thread-safe: the buffer may be filled on any thread.
class GrowthCharge {
 public:
  virtual ~GrowthCharge() = default;
  // Charges `bytes` more; false refuses them (nothing is charged) and the
  // buffer must not grow.
  virtual bool add(std::size_t bytes) noexcept = 0;
};

// Appends `data` to `buffer`, first charging to `charge` (none: nothing to
// charge) what the buffer's capacity grows by. The capacity doubles, as the
// string itself would grow, so a buffer is charged for what it holds in
// memory. False: refused, the buffer unchanged.
inline bool charged_append(std::string& buffer, std::string_view data, GrowthCharge* charge) {
  const std::size_t needed = buffer.size() + data.size();
  if (charge != nullptr && needed > buffer.capacity()) {
    const std::size_t had = buffer.capacity();
    const std::size_t want = std::max(needed, 2 * had);
    if (!charge->add(want - had)) return false;
    buffer.reserve(want);
  }
  buffer.append(data);
  return true;
}

}  // namespace va
