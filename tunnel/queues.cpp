#include "tunnel/queues.h"

#include <cstring>
#include <exception>
#include <memory>

#include "cipher/layer1.h"
#include "console/out.h"
#include "link/gateway.h"
#include "store/ratchet.h"

TaskTable sending_layer0, sending_layer1, sending_layer2;
TaskTable receiving_layer0, receiving_layer1, receiving_layer2;
RatchetCache mbs[10];
RatchetCache mbr[10];

TaskTable::Queue& TaskTable::queue(std::string_view outer, std::string_view inner) {
  auto o = tables_.find(outer);
  if (o == tables_.end()) o = tables_.emplace(std::string(outer), Inner{}).first;
  auto i = o->second.find(inner);
  if (i == o->second.end()) i = o->second.emplace(std::string(inner), Queue{}).first;
  return i->second;
}

void TaskTable::drain(Queue& q) {
  // The head has returned; only now is it popped, and the next one (if any) runs.
  while (!q.tasks.empty()) {
    std::function<void()> next = std::move(q.tasks.front());
    q.tasks.pop_front();
    next();
  }
  q.running = false;
}

void TaskTable::complete(std::string_view, std::string_view) {
  // Nothing to release here: the runner pops the finished head after the task has returned, so a
  // task is never destroyed under its own feet. The call stays the last act of every task.
}

void on_db_read_complete_send_layer0(std::string_view l, std::string_view d) { sending_layer0.complete(l, d); }
void on_db_read_complete_send_layer1(std::string_view l, std::string_view d) { sending_layer1.complete(l, d); }
void on_db_read_complete_send_layer2(std::string_view l, std::string_view d) { sending_layer2.complete(l, d); }
void on_db_read_complete_receive_layer0(std::string_view d, std::string_view l) { receiving_layer0.complete(d, l); }
void on_db_read_complete_receive_layer1(std::string_view d, std::string_view l) { receiving_layer1.complete(d, l); }
void on_db_read_complete_receive_layer2(std::string_view d, std::string_view l) { receiving_layer2.complete(d, l); }

RatchetCache* send_cache(int db) {
  if (db < 0 || db > 9) {
    err_printf("Invalid database index: %d\n", db);
    return nullptr;
  }
  return &mbs[db];
}

RatchetCache* receive_cache(int db) {
  if (db < 0 || db > 9) {
    err_printf("Invalid database index: %d\n", db);
    return nullptr;
  }
  return &mbr[db];
}

bool cache_read(RatchetCache& cache, const std::string& key, std::string& out) {
  std::lock_guard<std::mutex> lock(cache.mutex);
  auto it = cache.map.find(key);
  if (it == cache.map.end()) {
    err_puts("Key not found in map");
    return false;
  }
  out = it->second;
  return true;
}

void cache_write(RatchetCache& cache, const std::string& key, std::string value) {
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.map.insert_or_assign(key, std::move(value));
}

namespace {

// The text form of the state being worked on, reused by every cache round of the thread (its
// capacity stays; its contents are wiped after each use).
std::string& scratch_text() {
  thread_local std::string text;
  return text;
}

bool parse_state(const std::string& text, RatchetCPP& state) {
  try {
    state.Deserialize(text);
  } catch (const std::exception& e) {
    err_printf("Cached ratchet state cannot be read: %s\n", e.what());
    return false;
  }
  return true;
}

// A text that does not open parses as "error" did: the same refusal and the same message.
const std::string kUnopened = "error";

// The thread's reusable record and whether a task is using it (a task started from inside another
// one, such as a reset asked for by a refused message, gets a record of its own).
// Two per thread: a task's unwrapped state and the state it advances to.
constexpr int kScratchRecords = 2;
thread_local RatchetCPP scratch_records[kScratchRecords];
thread_local bool scratch_in_use[kScratchRecords] = {};

}  // namespace

ScratchState::ScratchState() {
  for (int i = 0; i < kScratchRecords; ++i) {
    if (!scratch_in_use[i]) {
      scratch_in_use[i] = true;
      slot_ = i;
      record_ = &scratch_records[i];
      return;
    }
  }
  own_ = std::make_unique<RatchetCPP>();
  record_ = own_.get();
}

ScratchState::~ScratchState() {
  if (own_) return;  // its own destructor wipes it
  record_->wipe_texts();
  scratch_in_use[slot_] = false;
}

bool unwrap_state(const std::string& sealed, RatchetCPP& state) {
  std::string& text = scratch_text();
  const bool opened = Decrypt_L1_into(sealed, layer1Key, text);
  const bool ok = parse_state(opened ? text : kUnopened, state);
  wipe_string(text);
  return ok;
}

bool load_cached_state(RatchetCache& cache, std::string_view key, RatchetCPP& state) {
  // The entry is opened where it lies, under the cache's mutex, instead of being copied out first.
  std::string& text = scratch_text();
  bool opened = false;
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    auto it = cache.map.find(key);
    if (it == cache.map.end()) {
      err_puts("Key not found in map");
      return false;
    }
    opened = Decrypt_L1_into(it->second, layer1Key, text);
  }
  const bool ok = parse_state(opened ? text : kUnopened, state);
  wipe_string(text);
  return ok;
}

std::string wrap_state(const RatchetCPP& state) {
  std::string text = state.Serialize();
  std::string sealed = Encrypt_L1(text, layer1Key);
  wipe_string(text);
  return sealed;
}

PairKey::PairKey(const char* first, const char* second) {
  const std::size_t a = ::strnlen(first, sizeof text_ / 2), b = ::strnlen(second, sizeof text_ / 2);
  std::memcpy(text_, first, a);
  std::memcpy(text_ + a, second, b);
  size_ = a + b;
}

void cache_rewrap(RatchetCache& cache, std::string_view key, const RatchetCPP& state) {
  struct WipeText {
    std::string& text;
    ~WipeText() { wipe_string(text); }  // also when sealing throws
  } scratch{scratch_text()};
  state.SerializeInto(scratch.text);
  // The new value is sealed over the old one's bytes (same entry, capacity reused).
  std::lock_guard<std::mutex> lock(cache.mutex);
  auto it = cache.map.find(key);
  if (it == cache.map.end()) it = cache.map.emplace(std::string(key), std::string()).first;
  Encrypt_L1_into(scratch.text, layer1Key, it->second);
}
