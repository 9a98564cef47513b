// Finding one text in another in time that grows with their lengths added,
// never multiplied, and in slices, so that a caller working for a job can
// look at the job's stop while a search through a long text goes on.
//
// The search is the two-way one: the sought text is cut once, where its
// halves' periods allow it, and each try compares the right half forwards,
// then the left half backwards; a failed try moves on by as much as it
// compared, so no byte of the text is compared more than about twice. The
// first byte of the right half is looked for with memchr, which keeps
// ordinary searches (a separator whose first byte is rare) as fast as the
// plain library search. It needs no memory beyond the object.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

namespace va {

class TextSearch {
 public:
  static constexpr std::size_t npos = std::string_view::npos;
  // Bytes of work (bytes skipped or compared) between two asks whether the
  // search is to go on.
  static constexpr std::size_t kSliceBytes = std::size_t{1} << 18;

  // `needle` must outlive the search.
  explicit TextSearch(std::string_view needle) : needle_(needle) { cut(); }

  std::string_view needle() const { return needle_; }

  // Where the first occurrence of the needle at or after `from` starts
  // (npos: none; the empty needle is at `from` itself when `from` is within
  // the text). `go_on()` is asked after every slice of work, counted across
  // the calls on this object; false ends the search with nullopt.
  template <typename GoOn>
  std::optional<std::size_t> find(std::string_view text, std::size_t from, GoOn&& go_on);

  // The same, never stopped.
  std::size_t find(std::string_view text, std::size_t from = 0) {
    return *find(text, from, [] { return true; });
  }

 private:
  using Byte = unsigned char;

  const Byte* at(std::size_t i) const { return reinterpret_cast<const Byte*>(needle_.data()) + i; }

  // The start of the needle's greatest suffix in byte order (`reversed`:
  // the opposite order) and that suffix's period.
  void greatest_suffix(bool reversed, std::size_t& start, std::size_t& period) const;
  void cut();

  // Counts `bytes` of work; false when the slice is spent and `go_on` says
  // stop.
  template <typename GoOn>
  bool spend(std::size_t bytes, GoOn& go_on) {
    work_ += bytes;
    if (work_ < kSliceBytes) return true;
    work_ = 0;
    return go_on();
  }

  std::string_view needle_;
  // The right half starts at `cut_`; a try whose right half matched moves
  // on by `period_`.
  std::size_t cut_ = 0;
  std::size_t period_ = 1;
  // Whether the left half repeats within the period (the needle is
  // periodic): a try after a whole right half then keeps what it knows of
  // the bytes it compared.
  bool periodic_ = false;
  std::size_t work_ = 0;
};

inline void TextSearch::greatest_suffix(bool reversed, std::size_t& start, std::size_t& period) const {
  const std::size_t m = needle_.size();
  // The suffix at `start` is the greatest so far, with period `period`;
  // the one at `candidate` agrees with it for its first `k` bytes.
  start = 0;
  std::size_t candidate = 1;
  std::size_t k = 0;
  period = 1;
  while (candidate + k < m) {
    const Byte a = *at(start + k);
    const Byte b = *at(candidate + k);
    if (a == b) {
      if (++k == period) {
        candidate += period;
        k = 0;
      }
    } else if (reversed ? b < a : b > a) {
      // The candidate is greater: it starts the suffix from now on.
      start = candidate;
      candidate = start + 1;
      k = 0;
      period = 1;
    } else {
      // The candidate is smaller: every suffix up to where they differ is
      // too, and the greatest one's period grows to there.
      candidate += k + 1;
      k = 0;
      period = candidate - start;
    }
  }
}

inline void TextSearch::cut() {
  const std::size_t m = needle_.size();
  if (m == 0) return;
  std::size_t start = 0;
  std::size_t period = 1;
  std::size_t start_reversed = 0;
  std::size_t period_reversed = 1;
  greatest_suffix(false, start, period);
  greatest_suffix(true, start_reversed, period_reversed);
  // The later of the two cuts is a critical one.
  if (start_reversed > start) {
    start = start_reversed;
    period = period_reversed;
  }
  cut_ = start;
  if (period + cut_ <= m && std::memcmp(at(0), at(period), cut_) == 0) {
    periodic_ = true;
    period_ = period;
  } else {
    periodic_ = false;
    period_ = std::max(cut_, m - cut_) + 1;
  }
}

template <typename GoOn>
std::optional<std::size_t> TextSearch::find(std::string_view text, std::size_t from, GoOn&& go_on) {
  const std::size_t n = text.size();
  const std::size_t m = needle_.size();
  if (from > n || m > n - from) return npos;
  if (m == 0) return from;
  const Byte* t = reinterpret_cast<const Byte*>(text.data());
  const Byte first = *at(cut_);
  const std::size_t last = n - m;  // the last place a match may start
  std::size_t j = from;
  // Bytes at the start of the needle known to match at `j` (periodic only).
  std::size_t known = 0;
  for (;;) {
    if (known == 0) {
      // Any match has the right half's first byte at `j + cut_`: skip to
      // its next one, a slice at a time.
      for (;;) {
        const std::size_t begin = j + cut_;
        const std::size_t span = std::min(last + cut_ + 1 - begin, kSliceBytes);
        const void* hit = std::memchr(t + begin, first, span);
        if (hit != nullptr) {
          const std::size_t found = static_cast<std::size_t>(static_cast<const Byte*>(hit) - t);
          if (!spend(found - begin + 1, go_on)) return std::nullopt;
          j = found - cut_;
          break;
        }
        if (!spend(span, go_on)) return std::nullopt;
        j += span;
        if (j > last) return npos;
      }
    }
    // The right half, forwards (its first byte is known to match when
    // nothing else is), then the left half, backwards, down to what is
    // already known; a slice at a time, for a long needle.
    std::size_t i = std::max(cut_, known) + (known == 0 ? 1 : 0);
    for (;;) {
      const std::size_t end = std::min(m, i + kSliceBytes);
      const std::size_t begin = i;
      while (i < end && *at(i) == t[j + i]) ++i;
      if (!spend(i - begin + 1, go_on)) return std::nullopt;
      if (i < end || i == m) break;
    }
    if (i < m) {
      j += i - cut_ + 1;
      known = 0;
    } else {
      std::size_t l = cut_;
      for (;;) {
        const std::size_t end = std::max(known, l - std::min(l, kSliceBytes));
        const std::size_t begin = l;
        while (l > end && *at(l - 1) == t[j + l - 1]) --l;
        if (l <= known) return j;
        if (!spend(begin - l + 1, go_on)) return std::nullopt;
        if (l > end) break;
      }
      j += period_;
      known = periodic_ ? m - period_ : 0;
    }
    if (j > last) return npos;
  }
}

}  // namespace va
