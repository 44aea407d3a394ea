// The cipher thread of a worker: a queue of pieces run in order, each handed back to its
// worker's event loop with an operation that lives in the piece's job.
#include "murkwire/tunnel/cipherthread.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace murkwire {

class CipherThread {
 public:
  CipherThread() : thread_([this] { loop(); }) {}
  ~CipherThread() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  CipherThread(const CipherThread&) = delete;
  CipherThread& operator=(const CipherThread&) = delete;

  // The calling worker's cipher thread, started on first use; it ends with the worker thread
  // once it has run every piece handed to it.
  static CipherThread& mine() {
    thread_local std::unique_ptr<CipherThread> t;
    if (!t) t = std::make_unique<CipherThread>();
    return *t;
  }

  void push(CipherJob* job) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      job->next_ = nullptr;
      if (tail_) {
        tail_->next_ = job;
      } else {
        head_ = job;
      }
      tail_ = job;
      wake = sleeping_;
    }
    if (wake) cv_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (!head_ && !stop_) {
        sleeping_ = true;
        cv_.wait(lock);
        sleeping_ = false;
      }
      if (!head_) return;
      CipherJob* job = head_;
      head_ = job->next_;
      if (!head_) tail_ = nullptr;
      lock.unlock();
      job->run();  // the job may be gone once it has handed back: nothing touches it after
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  CipherJob* head_ = nullptr;
  CipherJob* tail_ = nullptr;
  bool sleeping_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: it starts once everything it uses is there
};

struct CipherJob::Done {
  CipherJob* job;
  void operator()() const { job->finished(); }
};

CipherJob::~CipherJob() {
  // Only when the worker's event loop is torn down with the relay waiting: the cipher thread
  // must be done with the piece before its buffer goes.
  while (started_ && !done_ && !ran_.load(std::memory_order_acquire)) std::this_thread::yield();
}

void CipherJob::start(std::span<uint8_t> piece, Cipher* decipher, Cipher* encipher) {
  piece_ = piece;
  decipher_ = decipher;
  encipher_ = encipher;
  err_ = {};
  started_ = true;
  done_ = false;
  ran_.store(false, std::memory_order_relaxed);
  CipherThread::mine().push(this);
}

void CipherJob::run() {
  if (decipher_) err_ = decipher_->decrypt(piece_, piece_);
  if (!err_ && encipher_) err_ = encipher_->encrypt(piece_, piece_);
  // Said before the hand-back, after which the job may be gone.
  ran_.store(true, std::memory_order_release);
  auto handler = asio::bind_allocator(OpAllocator<void, opRoom>(&op_), Done{this});
  // Straight to the worker's io_context where it is one, so that the operation takes the
  // allocator above; any other executor gets the hand-back its own way.
  if (auto* io = ex_.target<asio::io_context::executor_type>()) {
    asio::post(*io, std::move(handler));
  } else {
    asio::post(ex_, std::move(handler));
  }
}

void CipherJob::finished() {
  done_ = true;
  if (waiter_) {
    Waiter w = std::move(*waiter_);
    waiter_.reset();
    std::move(w)(take());
  }
}

Error CipherJob::take() {
  started_ = false;
  return std::move(err_);
}

asio::awaitable<Error> CipherJob::wait() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Error)>(
      [this](auto h) { waiter_.emplace(std::move(h)); }, asio::use_awaitable);
}

}  // namespace murkwire
