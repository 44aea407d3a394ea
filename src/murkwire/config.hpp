// The configuration record, the configuration file reader and the merge of the command line
// over the file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "murkwire/error.hpp"

namespace murkwire {

struct Config {
  nlohmann::json Server;  // any JSON value; null means no value
  int64_t ServerPort = 0;
  int64_t LocalPort = 0;
  std::string LocalAddress;
  std::string Password;
  std::string Method;
  std::map<std::string, std::string> PortPassword;
  int64_t Timeout = 0;
  std::vector<std::vector<std::string>> ServerPassword;

  // Not a file key: true when the record's source named a time-out (-t on the command line, or
  // "timeout" in the file), so that the merge keeps a time-out the user wrote.
  bool timeoutGiven = false;

  // The Server setting as a list of address texts: no list when it holds no value. A value of
  // any other kind than a text or a list of texts is fatal ("Config.Server type error %v").
  std::optional<std::vector<std::string>> GetServerArray() const;
};

// Reads and decodes a configuration file. Exactly one of the two results is present. A file
// that does not exist gives an error whose kind() tells it apart (see configFileMissing).
struct ParseConfigResult {
  std::optional<Config> config;
  Error err;
};
ParseConfigResult ParseConfig(const std::string& path);

// True when a ParseConfig error means the file (or a directory on its path) does not exist.
bool configFileMissing(const Error& err);

// Lays the values of newer (the command line) over old (the file's record), in place.
void UpdateConfig(Config& old, const Config& newer);

}  // namespace murkwire
