// The ordered worker pool: one mutex over two queues, the work queue that the workers take
// from and the submission order that the caller takes finished slots back in.
#include "bandpool.h"

#include <jpeglib.h>

namespace {

OrderedPool *guarded_pool = nullptr;
void (*unguarded_error_exit)(j_common_ptr) = nullptr;

void stop_workers_then_exit(j_common_ptr cinfo) {
  if (guarded_pool != nullptr) guarded_pool->stop();
  guarded_pool = nullptr;
  (*unguarded_error_exit)(cinfo);
}

}  // namespace

void guard_error_exit(jpeg_error_mgr *err, OrderedPool *pool) {
  // The original exit is saved in a single variable, so err must be unguarded before it is guarded
  // again; otherwise the wrapper would be saved as its own target and call itself without end.
  guarded_pool = pool;
  unguarded_error_exit = err->error_exit;
  err->error_exit = stop_workers_then_exit;
}

void forget_guarded_pool() { guarded_pool = nullptr; }

void unguard_error_exit(jpeg_error_mgr *err) {
  guarded_pool = nullptr;
  err->error_exit = unguarded_error_exit;
}

OrderedPool::OrderedPool(int workers, int slots, Work work, Finish finish)
    : work_(std::move(work)), finish_(std::move(finish)), done_(slots, 0), in_use_(slots, 0) {
  threads_.reserve(workers);
  for (int w = 0; w < workers; w++) threads_.emplace_back(&OrderedPool::run_worker, this, w);
}

OrderedPool::~OrderedPool() { stop(); }

int OrderedPool::free_slot() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t slot = 0; slot < in_use_.size(); slot++) {
    if (!in_use_[slot]) {
      in_use_[slot] = 1;
      // Clears the mark left by the slot's previous round; otherwise next_finished would hand the
      // slot back before its new work had run.
      done_[slot] = 0;
      return static_cast<int>(slot);
    }
  }
  return -1;
}

void OrderedPool::submit(int slot) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(slot);
    order_.push_back(slot);
  }
  queued_.notify_one();
}

// Only the front of order_ is looked at: with slots 0, 1, 2 submitted and 1 done first, a call
// without wait returns -1 until 0 is done. A slot that stop() dropped from queue_ is never marked
// done, so waiting for it would not end.
int OrderedPool::next_finished(bool wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (order_.empty()) return -1;
  if (wait) {
    finished_.wait(lock, [this] { return done_[order_.front()] != 0; });
  } else if (!done_[order_.front()]) {
    return -1;
  }
  const int slot = order_.front();
  order_.pop_front();
  return slot;
}

void OrderedPool::release(int slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  in_use_[slot] = 0;
}

bool OrderedPool::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !order_.empty();
}

bool OrderedPool::stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

void OrderedPool::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // The dropped slots stay in order_, so pending() can still be true after a stop.
    queue_.clear();
  }
  queued_.notify_all();
  for (std::thread &t : threads_)
    if (t.joinable()) t.join();
  // With the list empty, a second call, such as the destructor's, has nothing left to join.
  threads_.clear();
}

void OrderedPool::run_worker(int worker) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) {
      lock.unlock();
      if (finish_) finish_(worker);
      return;
    }
    const int slot = queue_.front();
    queue_.pop_front();
    // The work runs unlocked so that other workers and the caller can use the queues meanwhile.
    lock.unlock();
    work_(slot, worker);
    lock.lock();
    done_[slot] = 1;
    finished_.notify_all();
  }
}
