// The command-line option parser shared by both programs: one or two dashes, -name=value,
// "--" or the first non-option ends the options, switches never take the next argument, and the
// fixed error lines and usage layout.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "murkwire/base/error.hpp"
#include "murkwire/base/log.hpp"  // writeStderr, which PrintUsage writes with

namespace murkwire {

class FlagSet {
 public:
  explicit FlagSet(std::string program);  // program: argument zero, for "Usage of %s:"
  ~FlagSet();

  // Each registration stores the default in *p at once; parsing overwrites it when the option
  // is given. Registering a name twice is a programming error (std::logic_error).
  void String(std::string* p, const std::string& name, const std::string& def,
              const std::string& usage);
  void Int(int64_t* p, const std::string& name, int64_t def, const std::string& usage);
  void Bool(bool* p, const std::string& name, bool def, const std::string& usage);

  // Parses the arguments after argument zero. The error is the parser's line ("flag provided
  // but not defined: -x", ...); errHelp for -h or -help.
  Error parse(const std::vector<std::string>& args);
  // What a failed parse tells the user on standard error: the error's line and the usage text,
  // or the usage alone for help. The caller ends with it:
  // exitOnFault(FatalTo::console, fs.faultText(err), usageExitStatus).
  std::string faultText(const Error& err) const;

  bool wasSet(std::string_view name) const;  // the option appeared on the command line

  // Overwrites, in the process's own argument memory, the values given to the named options,
  // so that ps and /proc/PID/cmdline no longer show them (passwords). Call after a successful
  // parse of the same arguments: it walks them as the parser did.
  void hideValues(int argc, char** argv, std::initializer_list<std::string_view> names) const;
  std::string usage() const;  // the whole usage text
  void PrintUsage() const;    // the usage text to standard error

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

extern const Error errHelp;  // "flag: help requested"

// Reads an integer as options do: optional sign, then decimal, 0x/0X hexadecimal, 0o/0O or a
// leading 0 octal, or 0b/0B binary, with single '_' between digits or after a prefix, within
// the signed 64-bit range. The error is "parse error" or "value out of range".
Result<int64_t> parseInt64(std::string_view s);

}  // namespace murkwire
