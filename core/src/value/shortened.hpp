// A long text shown by its start and its length, the way log records and
// error texts show a text of megabytes: xxx... (9437184 bytes). The start
// ends on a character boundary, so it holds no broken character; what is
// shown stays small whatever the text, so a record or an error that repeats
// a script's argument costs little to build and to keep.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace va {

// How much of a long text a record or an error text shows.
inline constexpr std::size_t kShownTextBytes = 1024;

// The length of the start of `text` that is shown: `text.size()` when it has
// at most `limit` bytes, else at most `limit` bytes, cut back to the start of
// a UTF-8 sequence.
std::size_t shown_start_length(std::string_view text, std::size_t limit = kShownTextBytes);

// "... (N bytes)", written after the start of a text of `bytes` bytes.
void append_length_note(std::string& out, std::size_t bytes);

// `text` whole when it has at most `limit` bytes, else its start and its
// length: "xxx... (9437184 bytes)".
void append_shortened(std::string& out, std::string_view text, std::size_t limit = kShownTextBytes);
std::string shortened(std::string_view text, std::size_t limit = kShownTextBytes);

}  // namespace va
