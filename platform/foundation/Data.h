#pragma once

#include <cstdint>
#include <vector>

namespace platform::foundation {

// Bytes, as NSData holds them.
using Data = std::vector<std::uint8_t>;

}  // namespace platform::foundation
