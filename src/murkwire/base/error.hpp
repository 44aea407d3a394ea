// The error value every fallible operation returns beside its result.
// An absent error (default-constructed) means success; a present one carries a message text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace murkwire {

class Error {
 public:
  // What kind of failure an error stands for, where callers must tell them apart. notFound: a
  // file, or a directory on its path, that does not exist.
  enum class Kind { other, eof, unexpectedEof, timeout, closed, notFound };

  Error() = default;  // success
  explicit Error(std::string message, Kind kind = Kind::other);

  explicit operator bool() const { return rep_ != nullptr; }  // true when this is an error
  const std::string& message() const;                         // empty text on success
  Kind kind() const { return rep_ ? rep_->kind : Kind::other; }
  bool isTimeout() const { return kind() == Kind::timeout; }
  bool isEOF() const { return kind() == Kind::eof; }

  // Two errors are equal when both are success or both carry the same message.
  friend bool operator==(const Error& a, const Error& b) {
    if (!a.rep_ || !b.rep_) return a.rep_ == b.rep_;
    return a.rep_ == b.rep_ || a.rep_->message == b.rep_->message;
  }

 private:
  struct Rep {
    std::string message;
    Kind kind;
  };
  std::shared_ptr<const Rep> rep_;
};

// End of stream, and a message cut short by the end of stream.
extern const Error errEOF;
extern const Error errUnexpectedEOF;

// The cause text of a system error, in the one wording every message uses: the platform's text
// with its first letter in lower case, unless the text starts with an acronym ("connection
// refused", "no such file or directory", "RFS specific error"); "no such host" for a name the
// resolver says does not exist. The int form takes an errno value.
std::string sysErrorText(const std::error_code& ec);
std::string sysErrorText(int errnum);

// A result together with its error.
template <class T>
struct Result {
  T value{};
  Error err;
};

// The result of one read or write: a count and an error. A count above 0 may come with an error.
struct IoResult {
  size_t n = 0;
  Error err;
};

}  // namespace murkwire
