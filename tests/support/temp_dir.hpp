// A temporary directory for a test: made fresh under the system's temporary directory, removed
// with everything in it when the test is done; and a working directory set for a test's time.
#pragma once

#include <stdlib.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <filesystem>
#include <fstream>
#include <span>
#include <string>

namespace murkwire::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "murkwire-test-XXXXXX").string();
#ifdef _WIN32
    // No mkdtemp: a fresh name, and the directory made only if it was not there.
    if (_mktemp_s(tmpl.data(), tmpl.size() + 1) == 0 && std::filesystem::create_directory(tmpl))
      path_ = tmpl;
#else
    if (mkdtemp(tmpl.data())) path_ = tmpl;
#endif
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string write(const std::string& name, std::span<const uint8_t> data) const {
    std::ofstream f(file(name), std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return file(name);
  }
  std::string write(const std::string& name, const std::string& text) const {
    return write(name, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  }

 private:
  std::string path_;
};

// While it lives, the process works in dir; the directory it found gets it back when it goes,
// whatever ended the test.
class WorkIn {
 public:
  explicit WorkIn(const std::filesystem::path& dir) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkIn() {
    std::error_code ignored;  // a destructor has nowhere to report it
    std::filesystem::current_path(before_, ignored);
  }
  WorkIn(const WorkIn&) = delete;
  WorkIn& operator=(const WorkIn&) = delete;

 private:
  std::filesystem::path before_;
};

}  // namespace murkwire::testing
