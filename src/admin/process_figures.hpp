// Figures of this process read from the kernel and the allocator, for the monitoring routes and
// "/metrics".
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace velmora::admin {

// A numeric field of /proc/self/status ("Threads:", "VmRSS:" in kB); 0 when absent.
int64_t procStatus(std::string_view field);

// Heap bytes in use and bytes obtained from the system, from the allocator; when the
// allocator keeps no such figures (another malloc, a sanitizer's), the resident set and the
// data segment of the process stand in.
std::pair<double, double> memoryFigures();

}  // namespace velmora::admin
