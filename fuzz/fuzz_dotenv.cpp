// The .env reader on arbitrary file contents: every line is read without overrunning, an
// over-long line ends the reading, and every variable it sets has a name without "=".
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/config.hpp"

extern char** environ;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/velmora_fuzz_dotenv_" + std::to_string(::getpid());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  ::clearenv();  // the environment only ever holds what this input set
  velmora::loadDotEnv(path);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    if (entry.find('=') == 0 || entry.find('=') == std::string::npos) std::abort();
  }
  ::clearenv();
  return 0;
}
