// How much memory a run may still take, and how a byte count reads in a message.
#pragma once

#include <cstdint>
#include <string>

namespace tavro {

// The least of: the memory the machine has available, the room left in the process's control
// group, and the room left under the process's address-space and data limits. UINT64_MAX when
// none of them can be read.
std::uint64_t availableMemoryBytes();

// Bytes with a binary unit and three significant digits: "512 B", "1.50 KiB", "20.4 GiB".
std::string formatBytes(double bytes);

}  // namespace tavro
