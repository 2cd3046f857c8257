// An ordered worker pool: the one calling thread fills bands of an image in order and submits
// them, worker threads process them in any order, and the caller takes finished bands back in
// the order it submitted them, so that a plain sequential writer can write them. Memory stays
// at the number of slots times a band, whatever the size of the image.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class OrderedPool {
 public:
  // Runs work(slot, worker) on one of `workers` threads for every slot submitted; worker is
  // 0..workers-1, so that each thread can keep state of its own. Slots are 0..slots-1. When the
  // pool stops, each thread runs finish(worker) before it ends, for state that must be freed
  // on the thread that made it (a codec object hooked on that thread).
  using Work = std::function<void(int slot, int worker)>;
  using Finish = std::function<void(int worker)>;
  OrderedPool(int workers, int slots, Work work, Finish finish = nullptr);
  ~OrderedPool();
  OrderedPool(const OrderedPool &) = delete;
  OrderedPool &operator=(const OrderedPool &) = delete;

  // A slot that is neither submitted nor waiting to be taken back, or -1 when all are in use.
  int free_slot();
  // Queues the slot, which the caller has filled, for a worker.
  void submit(int slot);
  // The oldest submitted slot not yet taken back, once its work is done: with wait, waits for
  // it; without, returns -1 when it is not done yet. -1 when nothing is submitted.
  int next_finished(bool wait);
  // Makes a slot taken back by next_finished free again.
  void release(int slot);
  // Whether any submitted slot is still to be taken back.
  bool pending() const;
  // Whether stop() has begun: from then on nothing more that was queued is run.
  bool stopping() const;

  // Lets the workers finish what they are doing, runs nothing more that was queued, and joins
  // them. The destructor does this too.
  void stop();

 private:
  void run_worker(int worker);

  Work work_;
  Finish finish_;
  mutable std::mutex mutex_;
  std::condition_variable queued_;    // a slot was queued, or stop
  std::condition_variable finished_;  // a slot's work is done
  std::deque<int> queue_;             // submitted, not yet taken by a worker
  std::deque<int> order_;             // submitted, not yet taken back, oldest first
  std::vector<char> done_;            // per slot: its work is done
  std::vector<char> in_use_;          // per slot: submitted or being filled
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

struct jpeg_error_mgr;

// The error exit of a codec object whose work a pool runs: guard_error_exit makes err's
// error_exit stop the pool's threads before it exits the usual way, so that no worker runs
// while the program ends; unguard_error_exit puts the error exit back. One pool is guarded at
// a time. A caller that stops the pool itself and then ends the program calls
// forget_guarded_pool first.
void guard_error_exit(jpeg_error_mgr *err, OrderedPool *pool);
void forget_guarded_pool();
void unguard_error_exit(jpeg_error_mgr *err);
