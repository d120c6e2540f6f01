#include "tunnel/queues.h"

#include <exception>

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

bool unwrap_state(const std::string& sealed, RatchetCPP& state) {
  std::string text = Decrypt_L1(sealed, layer1Key);
  try {
    state.Deserialize(text);
  } catch (const std::exception& e) {
    err_printf("Cached ratchet state cannot be read: %s\n", e.what());
    wipe_string(text);
    return false;
  }
  wipe_string(text);
  return true;
}

bool load_cached_state(RatchetCache& cache, const std::string& key, RatchetCPP& state) {
  std::string sealed;
  return cache_read(cache, key, sealed) && unwrap_state(sealed, state);
}

std::string wrap_state(const RatchetCPP& state) {
  std::string text = state.Serialize();
  std::string sealed = Encrypt_L1(text, layer1Key);
  wipe_string(text);
  return sealed;
}
