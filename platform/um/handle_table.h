// The handles the user-mode stand-in hands out: each kind of object keeps its own table, and the
// values come from one counter, so no value ever names two objects, nor is it null or
// INVALID_HANDLE_VALUE.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "um/types.h"

namespace um {

ULONG_PTR next_handle_value();

template <typename Entry>
class HandleTable {
 public:
  ULONG_PTR insert(Entry entry) {
    const ULONG_PTR value = next_handle_value();
    std::lock_guard lock(mutex_);
    entries_.emplace(value, std::move(entry));
    return value;
  }

  std::optional<Entry> find(ULONG_PTR value) const {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(value);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
  }

  std::optional<Entry> remove(ULONG_PTR value) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(value);
    if (found == entries_.end()) return std::nullopt;
    Entry entry = std::move(found->second);
    entries_.erase(found);
    return entry;
  }

  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    std::vector<Entry> all;
    for (const auto& [value, entry] : entries_) all.push_back(entry);
    return all;
  }

  std::vector<Entry> remove_all() {
    std::lock_guard lock(mutex_);
    std::vector<Entry> all;
    for (auto& [value, entry] : entries_) all.push_back(std::move(entry));
    entries_.clear();
    return all;
  }

 private:
  mutable std::mutex mutex_;
  std::map<ULONG_PTR, Entry> entries_;
};

// The descriptor of a file CreateFileW opened (files.cpp); nullopt for any other handle.
std::optional<int> file_descriptor(HANDLE handle);
// Drops the locked ranges recorded for a descriptor that closes (file_locks.cpp).
void forget_file_locks(int fd);

// Each table's part of um::control::describe_open_handles and close_all_handles.
std::vector<std::string> describe_open_keys();
void close_open_keys();
std::vector<std::string> describe_open_files();
void close_open_files();
// Modules loaded as data and FormatMessageW's buffers (messages.cpp).
std::vector<std::string> describe_message_resources();
void free_message_resources();

}  // namespace um
