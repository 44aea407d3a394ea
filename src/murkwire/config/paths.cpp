// Lexical path cleaning and the configuration file beside the program: text operations only,
// the file system is asked nothing here.
#include "murkwire/config/paths.hpp"

#include <vector>

namespace murkwire {

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> elems;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!elems.empty() && elems.back() != "..") {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);  // a relative path may climb above its start
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out += '/';
    out += elems[k];
  }
  return out.empty() ? "." : out;
}

std::string dirOf(std::string_view argv0) {
  size_t slash = argv0.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keep the slash itself so that a program in the root directory has "/" as its directory.
  return cleanPath(argv0.substr(0, slash + 1));
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return cleanPath(name);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return cleanPath(joined);
}

std::optional<std::string> fallbackConfigPath(std::string_view argv0) {
  std::string dir = dirOf(argv0);
  if (dir.empty() || dir == ".") return std::nullopt;
  return joinPath(dir, "config.json");
}

}  // namespace murkwire
