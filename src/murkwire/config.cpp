// The configuration record and its server list.
#include "murkwire/config.hpp"

#include "murkwire/log.hpp"

namespace murkwire {

std::optional<std::vector<std::string>> Config::GetServerArray() const {
  if (Server.is_null()) return std::nullopt;
  if (Server.is_string()) return std::vector<std::string>{Server.get<std::string>()};
  if (Server.is_array()) {
    std::vector<std::string> out;
    out.reserve(Server.size());
    for (const auto& item : Server) {
      if (!item.is_string()) LogFatal("Config.Server type error " + std::string(Server.type_name()));
      out.push_back(item.get<std::string>());
    }
    return out;
  }
  LogFatal("Config.Server type error " + std::string(Server.type_name()));
}

// Stand-ins until the configuration file reader lands.
ParseConfigResult ParseConfig(const std::string& path) {
  return {std::nullopt, Error("open " + path + ": no such file or directory")};
}
bool configFileMissing(const Error& err) { return true; }
void UpdateConfig(Config& old, const Config& newer) { old = newer; }

}  // namespace murkwire
