// The command-line option parser shared by both programs: one or two dashes, -name=value,
// "--" or the first non-option ends the options, switches never take the next argument, and the
// fixed error lines and usage layout.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "murkwire/error.hpp"

namespace murkwire {

class FlagSet {
 public:
  explicit FlagSet(std::string program);  // program: argument zero, for "Usage of %s:"
  ~FlagSet();

  void String(std::string* p, const std::string& name, const std::string& def,
              const std::string& usage);
  void Int(int64_t* p, const std::string& name, int64_t def, const std::string& usage);
  void Bool(bool* p, const std::string& name, bool def, const std::string& usage);

  // Parses the arguments after argument zero. The error is the parser's line ("flag provided
  // but not defined: -x", ...); errHelp for -h or -help.
  Error parse(const std::vector<std::string>& args);
  // parse(), and on failure the line and the usage text (usage alone for help) to standard
  // error, then exit status 2.
  void Parse(const std::vector<std::string>& args);

  bool wasSet(std::string_view name) const;  // the option appeared on the command line
  std::string usage() const;                 // the whole usage text
  void PrintUsage() const;                   // the usage text to standard error

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

extern const Error errHelp;  // "flag: help requested"

}  // namespace murkwire
