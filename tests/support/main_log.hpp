// Captures the library's main log for a test: the log is pointed at a temporary file while the
// capture lives, and its lines are read back without their time stamps.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "murkwire/base/log.hpp"

namespace murkwire::testing {

class MainLogCapture {
 public:
  MainLogCapture() {
    char path[] = "/tmp/murkwire-log-XXXXXX";
    fd_ = mkstemp(path);
    path_ = path;
    SetLogOutput(fd_);
  }
  ~MainLogCapture() {
    SetLogOutput(STDOUT_FILENO);
    close(fd_);
    unlink(path_.c_str());
  }
  MainLogCapture(const MainLogCapture&) = delete;
  MainLogCapture& operator=(const MainLogCapture&) = delete;

  // The lines so far, each without its "YYYY/MM/DD HH:MM:SS " header.
  std::vector<std::string> lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l.size() > 20 ? l.substr(20) : l);
    return out;
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace murkwire::testing
