#pragma once
// Per-pair task queues and the layer-0 ratchet caches.
//
// Every piece of work that reads a ratchet state, advances it and writes it back is a task on the
// queue of its (pair, direction, layer). A queue runs one task at a time, in submission order; the
// submitter holds the table's mutex while the task runs, and tasks never take their own table's
// mutex. Each task ends, on every path, with its table's completion call. Lock order: task-table
// mutex, then cache mutex.
//
// A task is never destroyed while it runs: the completion call only marks the head finished, and
// the queue's runner pops the head after the task has returned, then runs the next one. With one
// thread a task normally finds its queue idle and runs in place, without being type-erased or
// copied; only a task that must wait is moved into the queue (after `detach()`, which makes it own
// any bytes it only borrowed).
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

class TaskTable {
 public:
  std::mutex mutex;

  // Runs `task` at once when the pair's queue is idle, else queues it. The caller holds `mutex`.
  template <class Task>
  void submit_locked(std::string_view outer, std::string_view inner, Task&& task) {
    Queue& q = queue(outer, inner);
    if (q.running || !q.tasks.empty()) {
      task.detach();
      q.tasks.emplace_back(std::forward<Task>(task));
      return;
    }
    q.running = true;
    task();
    drain(q);
  }

  template <class Task>
  void submit(std::string_view outer, std::string_view inner, Task&& task) {
    std::lock_guard<std::mutex> lock(mutex);
    submit_locked(outer, inner, std::forward<Task>(task));
  }

  // The completion call: the task at the head of [first][second] has finished.
  void complete(std::string_view first, std::string_view second);

 private:
  struct Queue {
    std::deque<std::function<void()>> tasks;
    bool running = false;
  };
  Queue& queue(std::string_view outer, std::string_view inner);
  void drain(Queue& q);

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Inner = std::unordered_map<std::string, Queue, Hash, std::equal_to<>>;
  std::unordered_map<std::string, Inner, Hash, std::equal_to<>> tables_;
};

extern TaskTable sending_layer0, sending_layer1, sending_layer2;
extern TaskTable receiving_layer0, receiving_layer1, receiving_layer2;

void on_db_read_complete_send_layer0(std::string_view local, std::string_view destination);
void on_db_read_complete_send_layer1(std::string_view local, std::string_view destination);
void on_db_read_complete_send_layer2(std::string_view local, std::string_view destination);
void on_db_read_complete_receive_layer0(std::string_view destination, std::string_view local);
void on_db_read_complete_receive_layer1(std::string_view destination, std::string_view local);
void on_db_read_complete_receive_layer2(std::string_view destination, std::string_view local);

// A ratchet cache: pair key (two address texts concatenated) -> the layer-0 state's text form
// sealed with Encrypt_L1 under layer1Key. Ten send caches mbs0..mbs9 and ten receive caches
// mbr0..mbr9, selected by a tunnel's store index.
// Looked up by string_view as well as by string, so a task's pair key can live on its stack.
struct PairKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

struct RatchetCache {
  std::mutex mutex;
  std::unordered_map<std::string, std::string, PairKeyHash, std::equal_to<>> map;
};

// The pair key of two address texts (each at most 45 characters), built without allocating.
class PairKey {
 public:
  PairKey(const char* first, const char* second);
  std::string_view view() const { return {text_, size_}; }

 private:
  char text_[96];
  std::size_t size_ = 0;
};
extern RatchetCache mbs[10];
extern RatchetCache mbr[10];

// The cache of a store index, or null (after printing "Invalid database index: %d\n" on standard
// error) for an index outside 0-9.
RatchetCache* send_cache(int db);
RatchetCache* receive_cache(int db);

// Reads the entry under `key` into `out`; false (after printing "Key not found in map") if absent.
bool cache_read(RatchetCache& cache, const std::string& key, std::string& out);
void cache_write(RatchetCache& cache, const std::string& key, std::string value);

struct RatchetCPP;
// Unwraps a cached value (Decrypt_L1 under layer1Key, then Deserialize) into `state`. False, with
// one line on standard error, when the value does not open or does not parse.
bool unwrap_state(const std::string& sealed, RatchetCPP& state);
// Reads the entry under `key` and unwraps it into `state`; false (with the messages above) when it
// is missing or unreadable.
bool load_cached_state(RatchetCache& cache, std::string_view key, RatchetCPP& state);
// Serializes and wraps a state under layer1Key.
std::string wrap_state(const RatchetCPP& state);
// cache_write(cache, key, wrap_state(state)) without allocating: the state is serialized into a
// reused text and sealed over the entry's old value.
void cache_rewrap(RatchetCache& cache, std::string_view key, const RatchetCPP& state);

// A record for a task's unwrapped state or for the state it advances to: one of the thread's
// reusable ones (their texts keep their capacity, so a cache round allocates nothing for them),
// wiped when the task lets it go. When both are held (a task started inside another), a fresh
// record is made instead.
class ScratchState {
 public:
  ScratchState();
  ~ScratchState();
  ScratchState(const ScratchState&) = delete;
  ScratchState& operator=(const ScratchState&) = delete;
  RatchetCPP& operator*() { return *record_; }

 private:
  RatchetCPP* record_ = nullptr;
  int slot_ = -1;
  std::unique_ptr<RatchetCPP> own_;
};
