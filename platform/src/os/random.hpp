// Bytes from the operating system's cryptographic random source.
#pragma once

#include <cstddef>
#include <span>
#include <system_error>

namespace va::platform {

// Fills `out` completely or returns the error of the random source.
std::error_code random_bytes(std::span<std::byte> out);

}  // namespace va::platform
