// The version line, the regular-file test and system error texts.
#include "murkwire/util.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace murkwire {

void PrintVersion() {
  std::string line = std::string("murkwire version ") + kVersion + "\n";
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

Result<bool> IsFileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR: a component of the path is a file, so nothing can exist below it.
    if (errno == ENOENT || errno == ENOTDIR) return {false, Error()};
    return {false, Error("stat " + path + ": " + sysErrorText(errno))};
  }
  if (!S_ISREG(st.st_mode)) return {false, Error(path + " exists but is not regular file")};
  return {true, Error()};
}

}  // namespace murkwire
