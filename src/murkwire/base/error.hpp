// The error value every fallible operation returns beside its result.
// An absent error (default-constructed) means success; a present one carries a message text.
#pragma once

#include <exception>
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
  // An error that stands for a system error (an errno value, or an Asio error code): the code
  // is what it compares by. An errno value is kept in std::system_category, whichever category
  // it came in (Asio's own system category, or the generic one of std::errc values).
  Error(std::string message, std::error_code code, Kind kind = Kind::other);
  // cause's message and kind, standing for the system error code.
  Error(const Error& cause, std::error_code code);

  explicit operator bool() const { return rep_ != nullptr; }  // true when this is an error
  const std::string& message() const;                         // empty text on success
  Kind kind() const { return rep_ ? rep_->kind : Kind::other; }
  // The system error this stands for; none (a false code) on success and for errors that are
  // not system errors.
  std::error_code code() const { return rep_ ? rep_->code : std::error_code(); }
  bool isTimeout() const { return kind() == Kind::timeout; }
  bool isEOF() const { return kind() == Kind::eof; }

  // Two errors are equal when both are success, or both are of one kind and stand for one
  // thing: the same system error code, or, for errors without one, the same error made once
  // and copied since (a fixed error such as errEOF). The message text plays no part: two
  // errors made apart with the same text differ, and a system error is the same whatever the
  // operation and addresses its text names.
  friend bool operator==(const Error& a, const Error& b) {
    if (!a.rep_ || !b.rep_) return a.rep_ == b.rep_;
    if (a.rep_ == b.rep_) return true;
    return a.rep_->kind == b.rep_->kind && a.rep_->code && a.rep_->code == b.rep_->code;
  }

 private:
  struct Rep {
    std::string message;
    Kind kind;
    std::error_code code;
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

// The completion handler of a coroutine spawned on its own (asio::co_spawn): nothing in the
// library's coroutines catches a fault (an exception, such as running out of memory), and one
// that unwinds a coroutine is thrown again here, out of the event loop, and ends the process
// rather than leave a connection half served.
inline void endOnFault(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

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
