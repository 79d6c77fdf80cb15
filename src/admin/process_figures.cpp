/*
 * Reads the process's own figures from the kernel's status file and from glibc's mallinfo2, with
 * the first standing in for the second.
 */
#include "admin/process_figures.hpp"

#include <malloc.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/text.hpp"

namespace velmora::admin {

int64_t procStatus(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // atoll skips the blanks and stops at the unit: "VmRSS:  2048 kB" gives 2048.
  while (std::getline(in, line))
    if (startsWith(line, field)) return std::atoll(line.c_str() + field.size());
  return 0;
}

std::pair<double, double> memoryFigures() {
  struct mallinfo2 mi = mallinfo2();
  // Memory-mapped blocks are not part of `arena`, so both sums add them.
  double inUse = static_cast<double>(mi.uordblks + mi.hblkhd);
  double obtained = static_cast<double>(mi.arena + mi.hblkhd);
  if (inUse <= 0) inUse = static_cast<double>(procStatus("VmRSS:")) * 1024;
  if (obtained <= 0) obtained = static_cast<double>(procStatus("VmData:")) * 1024;
  return {inUse, obtained};
}

}  // namespace velmora::admin
