// Wire forms of values and date-times.
//
// A Value is a two-element list: the count 0x02, a one-letter tag written as
// a character (0x01 and the letter), then the payload of its kind. The tags
// are s (String), i (Integer), f (Float), b (Boolean), t (Timestamp),
// o (Object), a (Array), n (Null) and y (Bytes, a byte string).
// A date-time is the text of its RFC 3339 form in UTC.
#pragma once

#include "core/src/value/datetime.hpp"
#include "core/src/value/value.hpp"
#include "protocol/src/wire/error.hpp"
#include "protocol/src/wire/reader.hpp"
#include "protocol/src/wire/writer.hpp"

namespace va::wire {

// Appends the wire form of `value`. Fails with TooDeep when the value nests
// deeper than kMaxValueDepth, so that nothing is written that no reader takes.
Result<void> encode_value(WireWriter& w, const Value& value);
// Reads one Value. Refuses (Rejected) values nested deeper than kMaxValueDepth.
Result<Value> decode_value(WireReader& r);

// An ordered map of text to Value: count, then key text and Value per entry.
Result<void> encode_object(WireWriter& w, const Object& object);
// Reads such a map; a key that comes twice keeps its later value.
Result<Object> decode_object(WireReader& r);

Result<void> encode_date_time(WireWriter& w, const DateTime& dt);
Result<DateTime> decode_date_time(WireReader& r);

// The RFC 3339 text that encode_date_time writes: "T" and "Z", a four-digit
// year (a signed one of at least five characters outside 0..9999), and a
// fraction of 0, 3, 6 or 9 digits chosen by the nanoseconds.
std::string date_time_text(const DateTime& dt);

// How many items of `item_size` bytes a reader reserves room for before
// reading a count it cannot trust (each item takes at least `min_encoded`
// bytes of input): none when the count exceeds what the bytes left can hold,
// and never more than fit in 1 MiB, or in 16 KiB for a container nested in a
// value, so that a frame of nested containers all claiming large counts
// cannot make the reader reserve far more memory than the frame's size.
std::size_t reserve_for_count(uint64_t count, std::size_t item_size, std::size_t bytes_left,
                              std::size_t min_encoded = 1, int depth = 1);

}  // namespace va::wire
