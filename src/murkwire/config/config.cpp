// The configuration record: reading a configuration file, filling the record from the values
// of its JSON text under the program's own rules (exact kinds, duplicate keys, case-insensitive
// keys), and the merge of the command line over the file.
#include "murkwire/config/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "murkwire/base/util.hpp"
#include "murkwire/config/jsonreader.hpp"
#include "murkwire/platform/platform.hpp"

namespace murkwire {

using json = nlohmann::json;

namespace {

// ---- Keys ----

enum class Field {
  none,
  server,
  serverPort,
  localPort,
  localAddress,
  password,
  method,
  portPassword,
  timeout,
  serverPassword,
  connectTimeout,  // murkwire-server's own keys from here on
  perSourceHandshakes,
  perSourceDials,
  shutdownTimeout,
  handshakeTimeout,
  maxHandshakes,
  perPortDials,
  maxDials,
  metrics,
  accessLog
};

struct FieldKey {
  std::string_view key;
  Field field;
};
constexpr FieldKey fieldKeys[] = {
    {"server", Field::server},
    {"server_port", Field::serverPort},
    {"local_port", Field::localPort},
    {"local_address", Field::localAddress},
    {"password", Field::password},
    {"method", Field::method},
    {"port_password", Field::portPassword},
    {"timeout", Field::timeout},
    {"server_password", Field::serverPassword},
    {"metrics", Field::metrics},
    {"access_log", Field::accessLog},
    {"connect_timeout", Field::connectTimeout},
    {"per_source_handshakes", Field::perSourceHandshakes},
    {"per_source_dials", Field::perSourceDials},
    {"shutdown_timeout", Field::shutdownTimeout},
    {"handshake_timeout", Field::handshakeTimeout},
    {"max_handshakes", Field::maxHandshakes},
    {"per_port_dials", Field::perPortDials},
    {"max_dials", Field::maxDials},
};

// Folds a key's letters for matching. Under Unicode simple case folding only two letters beyond
// ASCII fold onto ASCII ones: U+017F (long s) onto s and U+212A (Kelvin sign) onto k. Any other
// non-ASCII character means the key can name no field.
std::optional<std::string> foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else if (key.substr(i, 2) == "\xC5\xBF") {
      out += 's';
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

Field fieldFor(std::string_view key, ConfigKeys keys) {
  const auto known = [keys](Field f) {
    return keys == ConfigKeys::server || f < Field::connectTimeout;
  };
  for (const auto& f : fieldKeys) {
    if (key == f.key && known(f.field)) return f.field;
  }
  auto folded = foldKey(key);
  if (!folded) return Field::none;
  for (const auto& f : fieldKeys) {
    if (*folded == f.key && known(f.field)) return f.field;
  }
  return Field::none;
}

// ---- The decoder ----

enum class Kind { null, boolean, number, string, array, object };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return "boolean";
    case Kind::number:
      return "number";
    case Kind::string:
      return "string";
    case Kind::array:
      return "array";
    case Kind::object:
      return "object";
  }
  return "value";
}

// One value as the reader meets it: a scalar, or the start of an array or object.
struct Value {
  explicit Value(Kind k, json s = json()) : kind(k), scalar(std::move(s)) {}

  Kind kind;
  json scalar;                     // the scalar itself
  std::optional<int64_t> integer;  // a number written as an integer within int64
  bool integerOutOfRange = false;  // a number written as an integer beyond int64
  std::string literal;             // a number's text, when it is not an int64

  bool composite() const { return kind == Kind::array || kind == Kind::object; }
};

// A number from its literal, which the reader has checked against JSON's grammar. As a JSON
// value it keeps the exact integer where one of 64 bits holds it, else the nearest double
// (infinite beyond the range of a double: such a number is valid JSON all the same).
Value numberValue(std::string_view literal) {
  Value v{Kind::number};
  const char* const first = literal.data();
  const char* const last = first + literal.size();
  if (literal.find_first_of(".eE") == std::string_view::npos) {
    int64_t i = 0;
    if (std::from_chars(first, last, i).ec == std::errc()) {
      v.integer = i;
      v.scalar = literal.starts_with('-') ? json(i) : json(static_cast<uint64_t>(i));
      return v;
    }
    v.integerOutOfRange = true;
    v.literal = literal;
    uint64_t u = 0;
    if (!literal.starts_with('-') && std::from_chars(first, last, u).ec == std::errc()) {
      v.scalar = json(u);
      return v;
    }
  }
  v.literal = literal;
  v.scalar = json(std::strtod(v.literal.c_str(), nullptr));
  return v;
}

// Fills a Config from the values of a configuration text. It keeps only what the record holds;
// everything under keys it ignores is passed over by counting nesting. A value of the wrong
// kind is noted and reading goes on, so that a syntax fault further on, which refuses the text
// too, is the one reported.
class ConfigReader final : public JsonHandler {
 public:
  explicit ConfigReader(ConfigKeys keys) : keys_(keys) {}

  Config config;
  Error kindErr;  // the first value of a wrong kind

  void null() override { value(Value{Kind::null}); }
  void boolean(bool v) override { value(Value{Kind::boolean, json(v)}); }
  void number(std::string_view literal) override { value(numberValue(literal)); }
  void string(std::string&& v) override { value(Value{Kind::string, json(std::move(v))}); }
  void startObject() override { value(Value{Kind::object}); }
  void startArray() override { value(Value{Kind::array}); }
  void endObject() override { close(); }
  void endArray() override { close(); }

  void key(std::string&& k) override {
    if (ignoredDepth_ > 0) return;
    if (!openServerValues_.empty()) {
      serverMemberKey_ = std::move(k);
    } else if (next_ == Next::fieldKey) {
      field_ = fieldFor(k, keys_);
      if (field_ == Field::none && std::find(config.unknownKeys.begin(), config.unknownKeys.end(),
                                             k) == config.unknownKeys.end())
        config.unknownKeys.push_back(k);
      keyText_ = std::move(k);
      next_ = Next::fieldValue;
    } else if (next_ == Next::portPasswordName) {
      ++entry_;
      portName_ = std::move(k);
      config.portPasswordNames.push_back(portName_);
      next_ = Next::portPasswordText;
    }
  }

 private:
  // What the next value or key of the text is, outside ignored values and the "server" value.
  enum class Next {
    configuration,        // the whole text
    fieldKey,             // a key of the configuration object
    fieldValue,           // the value of the key keyText_
    portPasswordName,     // a name of "port_password"
    portPasswordText,     // the text for the name portName_
    serverPasswordEntry,  // an entry of "server_password"
    serverPasswordItem,   // a text of the current entry
    nothing               // the configuration has been read
  };

  void close() {
    if (ignoredDepth_ > 0) {
      --ignoredDepth_;
    } else if (!openServerValues_.empty()) {
      openServerValues_.pop_back();
    } else if (next_ == Next::fieldKey) {
      next_ = Next::nothing;
    } else if (next_ == Next::portPasswordName || next_ == Next::serverPasswordEntry) {
      next_ = Next::fieldKey;
    } else if (next_ == Next::serverPasswordItem) {
      next_ = Next::serverPasswordEntry;
    }
  }

  void value(Value v) {
    if (ignoredDepth_ > 0) {
      if (v.composite()) ++ignoredDepth_;
      return;
    }
    if (!openServerValues_.empty()) return addToServer(std::move(v));
    switch (next_) {
      case Next::configuration:
        next_ = Next::nothing;
        if (v.kind == Kind::object) {
          next_ = Next::fieldKey;
        } else if (v.kind != Kind::null) {  // null alone reads as an empty object
          wrongKind("for the configuration", v, "object");
        }
        break;
      case Next::fieldValue:
        next_ = Next::fieldKey;
        fieldValue(std::move(v));
        break;
      case Next::portPasswordText:
        next_ = Next::portPasswordName;
        if (v.kind == Kind::string) {
          config.PortPassword[portName_] = std::move(v.scalar.get_ref<std::string&>());
        } else {
          wrongKind(where() + ", entry " + std::to_string(entry_), v, "string");
        }
        break;
      case Next::serverPasswordEntry:
        ++entry_;
        if (v.kind == Kind::array) {
          config.ServerPassword.emplace_back();
          item_ = 0;
          next_ = Next::serverPasswordItem;
        } else {
          wrongKind(where() + ", entry " + std::to_string(entry_), v, "array of strings");
        }
        break;
      case Next::serverPasswordItem:
        ++item_;
        if (v.kind == Kind::string) {
          config.ServerPassword.back().push_back(std::move(v.scalar.get_ref<std::string&>()));
        } else {
          wrongKind(
              where() + ", entry " + std::to_string(entry_) + ", item " + std::to_string(item_), v,
              "string");
        }
        break;
      default:
        break;  // the reader hands over keys, not values, in the other places
    }
  }

  // The value of a configuration key. null leaves the field as it is.
  void fieldValue(Value v) {
    if (v.kind == Kind::null) return;
    switch (field_) {
      case Field::none:
        ignoreIfComposite(v);
        return;
      case Field::server:
        config.Server = v.kind == Kind::array    ? json::array()
                        : v.kind == Kind::object ? json::object()
                                                 : std::move(v.scalar);
        if (v.composite()) openServerValues_.push_back(&config.Server);
        return;
      case Field::serverPort:
        integerField(v, config.ServerPort);
        return;
      case Field::localPort:
        integerField(v, config.LocalPort);
        return;
      case Field::timeout:
        integerField(v, config.Timeout);
        config.timeoutGiven = true;
        return;
      case Field::localAddress:
        textField(v, config.LocalAddress);
        return;
      case Field::password:
        textField(v, config.Password);
        return;
      case Field::method:
        textField(v, config.Method);
        return;
      case Field::metrics:
        serverOnlyField(v, config.Metrics);
        return;
      case Field::accessLog:
        serverOnlyField(v, config.AccessLog);
        return;
      case Field::portPassword:
        // Later occurrences add their names to those of earlier ones.
        if (v.kind != Kind::object) return wrongKind(where(), v, "object of strings");
        entry_ = 0;
        next_ = Next::portPasswordName;
        return;
      case Field::connectTimeout:
        return optionalIntegerField(v, config.ConnectTimeout);
      case Field::perSourceHandshakes:
        return optionalIntegerField(v, config.PerSourceHandshakes);
      case Field::perSourceDials:
        return optionalIntegerField(v, config.PerSourceDials);
      case Field::shutdownTimeout:
        return optionalIntegerField(v, config.ShutdownTimeout);
      case Field::handshakeTimeout:
        return optionalIntegerField(v, config.HandshakeTimeout);
      case Field::maxHandshakes:
        return optionalIntegerField(v, config.MaxHandshakes);
      case Field::perPortDials:
        return optionalIntegerField(v, config.PerPortDials);
      case Field::maxDials:
        return optionalIntegerField(v, config.MaxDials);
      case Field::serverPassword:
        if (v.kind != Kind::array) return wrongKind(where(), v, "array of arrays of strings");
        config.ServerPassword.clear();  // the last occurrence wins
        entry_ = 0;
        next_ = Next::serverPasswordEntry;
        return;
    }
  }

  void integerField(const Value& v, int64_t& into) {
    if (v.integer) {
      into = *v.integer;
    } else if (v.integerOutOfRange) {
      noteKindError("number " + v.literal + " " + where() + " is out of the signed 64-bit range");
    } else if (v.kind == Kind::number) {
      // Only integer fields show the number: it cannot be a password.
      noteKindError("wrong kind of value " + where() + ": found number " + v.literal +
                    ", expected integer");
    } else {
      wrongKind(where(), v, "integer");
    }
  }

  void optionalIntegerField(const Value& v, std::optional<int64_t>& into) {
    int64_t n = 0;
    integerField(v, n);
    if (v.integer) into = n;
  }

  void textField(Value& v, std::string& into) {
    if (v.kind == Kind::string) {
      into = std::move(v.scalar.get_ref<std::string&>());
    } else {
      wrongKind(where(), v, "string");
    }
  }

  // Keeps a key that only murkwire-server reads as written, its kind checked there, so that
  // murkwire-local goes on taking a file whatever it holds under that key. A list or an object
  // is kept empty.
  void serverOnlyField(Value& v, json& into) {
    into = v.kind == Kind::array    ? json::array()
           : v.kind == Kind::object ? json::object()
                                    : std::move(v.scalar);
    ignoreIfComposite(v);
  }

  // Builds the "server" value, which keeps whatever the file holds.
  void addToServer(Value v) {
    json& parent = *openServerValues_.back();
    json* slot;
    if (parent.is_array()) {
      parent.push_back(json());
      slot = &parent.back();
    } else {
      slot = &parent[serverMemberKey_];
    }
    if (v.kind == Kind::array) {
      *slot = json::array();
    } else if (v.kind == Kind::object) {
      *slot = json::object();
    } else {
      *slot = std::move(v.scalar);
    }
    if (v.composite()) openServerValues_.push_back(slot);
  }

  std::string where() const { return "for key \"" + keyText_ + "\""; }

  // Names the kinds only: the value may be a password written as a number or a list.
  void wrongKind(const std::string& place, const Value& v, const char* expected) {
    noteKindError("wrong kind of value " + place + ": found " + kindName(v.kind) + ", expected " +
                  expected);
    ignoreIfComposite(v);
  }

  void noteKindError(std::string message) {
    if (!kindErr) kindErr = Error(std::move(message));
  }

  void ignoreIfComposite(const Value& v) {
    if (v.composite()) ignoredDepth_ = 1;
  }

  const ConfigKeys keys_;
  Next next_ = Next::configuration;
  Field field_ = Field::none;
  std::string keyText_;      // the key as the file writes it
  std::string portName_;     // the current name of "port_password"
  size_t entry_ = 0;         // entries of "port_password" or "server_password" so far, from 1
  size_t item_ = 0;          // items of the current "server_password" entry so far, from 1
  size_t ignoredDepth_ = 0;  // nesting inside a value that is passed over
  std::vector<json*> openServerValues_;  // the open arrays and objects of the "server" value
  std::string serverMemberKey_;          // the key of the next member of an open one of them
};

// ---- The file ----

// Closes a file descriptor on every way out.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// How long a pipe may stay silent before its reading is given up.
constexpr int pipeSilenceMs = 10'000;

Result<std::string> readFileText(const std::string& path) {
  const int fd = platform::openForReading(path);
  if (fd < 0) {
    // ENOTDIR: a component of the path is a file, so nothing can exist below it.
    const int e = errno;
    const auto kind = e == ENOENT || e == ENOTDIR ? Error::Kind::notFound : Error::Kind::other;
    return {"", Error("open " + path + ": " + sysErrorText(e), kind)};
  }
  FdCloser closer{fd};
  auto readError = [&](const std::string& cause) {
    return Result<std::string>{"", Error("read " + path + ": " + cause)};
  };
  const std::string tooLarge = "larger than " + std::to_string(maxConfigFileSize) +
                               " bytes, too large for a configuration file";

  struct stat st {};
  if (::fstat(fd, &st) != 0) return readError(sysErrorText(errno));
  if (S_ISDIR(st.st_mode)) return readError(sysErrorText(EISDIR));
  const bool pipe = S_ISFIFO(st.st_mode);
  // Devices could feed bytes for ever or wait for a terminal; only files and pipes are read.
  if (!S_ISREG(st.st_mode) && !pipe) return readError("not a regular file or pipe");
  if (st.st_size > static_cast<off_t>(maxConfigFileSize)) return readError(tooLarge);

  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (data.size() + static_cast<size_t>(n) > maxConfigFileSize) return readError(tooLarge);
      data.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN && pipe) {
      const int r = platform::waitReadable(fd, pipeSilenceMs);
      if (r == 0) return readError("i/o timeout");
      if (r < 0 && errno != EINTR) return readError(sysErrorText(errno));
      continue;
    }
    return readError(sysErrorText(errno));
  }
  return {std::move(data), Error()};
}

// The kind of a JSON value, in the words the decoder's errors use.
const char* kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return kindName(Kind::null);
    case json::value_t::boolean:
      return kindName(Kind::boolean);
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return kindName(Kind::number);
    case json::value_t::string:
      return kindName(Kind::string);
    case json::value_t::array:
      return kindName(Kind::array);
    case json::value_t::object:
      return kindName(Kind::object);
    default:
      return "value";  // never made from a JSON text
  }
}

}  // namespace

Config::ServerArray Config::GetServerArray() const {
  ServerArray out;
  if (Server.is_null()) return out;
  const auto typeError = [&] {
    out.err = Error("Config.Server type error " + std::string(kindName(Server)));
    return out;
  };
  if (Server.is_string()) {
    out.value.emplace({Server.get<std::string>()});
    return out;
  }
  if (!Server.is_array()) return typeError();
  std::vector<std::string> list;
  list.reserve(Server.size());
  for (const auto& item : Server) {
    if (!item.is_string()) return typeError();  // the kind of the list, not of the item
    list.push_back(item.get<std::string>());
  }
  out.value = std::move(list);
  return out;
}

Result<Config> decodeConfig(std::string_view text, ConfigKeys keys) {
  ConfigReader reader(keys);
  if (Error err = readJson(text, reader, maxConfigDepth)) return {Config(), err};
  if (reader.kindErr) return {Config(), reader.kindErr};
  return {std::move(reader.config), Error()};
}

Result<Config> loadConfig(const std::string& path, ConfigKeys keys) {
  auto [text, err] = readFileText(path);
  if (err) return {Config(), err};
  return decodeConfig(text, keys);
}

ParseConfigResult ParseConfig(const std::string& path, ConfigKeys keys) {
  auto [config, err] = loadConfig(path, keys);
  if (err) return {std::nullopt, err};
  return {std::move(config), Error()};
}

bool configFileMissing(const Error& err) { return err.kind() == Error::Kind::notFound; }

void UpdateConfig(Config& old, const Config& newer) {
  if (!(newer.Server.is_string() && newer.Server.get_ref<const std::string&>().empty())) {
    old.Server = newer.Server;
  }
  if (newer.ServerPort != 0) old.ServerPort = newer.ServerPort;
  if (newer.LocalPort != 0) old.LocalPort = newer.LocalPort;
  if (!newer.LocalAddress.empty()) old.LocalAddress = newer.LocalAddress;
  if (!newer.Password.empty()) old.Password = newer.Password;
  if (!newer.Method.empty()) old.Method = newer.Method;
  // A time-out the user wrote holds: the command line's when -t was given, else the file's
  // when it has one; only when neither names one does the -t default apply.
  if (newer.timeoutGiven || !old.timeoutGiven) old.Timeout = newer.Timeout;
  old.timeoutGiven = old.timeoutGiven || newer.timeoutGiven;
}

}  // namespace murkwire
