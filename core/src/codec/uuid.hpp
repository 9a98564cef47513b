// The text form of a random (version 4) UUID made from 16 bytes the caller
// drew from its random source: the version and variant bits are set, the
// rest is kept, written as 8-4-4-4-12 lower-case hexadecimal digits.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace va::codec {

std::string uuid_v4_text(std::array<std::byte, 16> random);

}  // namespace va::codec
