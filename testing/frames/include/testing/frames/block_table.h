// The invariants of a packet object's payload block table (netpkt/packets.h), for tests that edit
// packets: the blocks' lengths add up to the payload size; each buffer record in use counts the
// blocks that point into it, and each such block lies inside its buffer; free records have no
// blocks; owned buffers are distinct allocations; the count and capacities stay in bounds. Header
// only: it needs Gatrel's packet headers, which only tests linking Gatrel see.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "netpkt/packets.h"

namespace frames {

// Empty when the table holds, else what is wrong, one fault a line.
inline std::string block_table_faults(const PayloadBlockTable& table) {
  std::string faults;
  auto fault = [&faults](const std::string& text) { faults += text + "\n"; };
  if (table.block_capacity != kPayloadBlockCapacity || table.buffer_capacity != kPayloadBlockCapacity) {
    fault("capacities changed");
  }
  if (table.block_count > kPayloadBlockCapacity || table.buffer_count > kPayloadBlockCapacity) {
    fault("counts beyond the capacity");
    return faults;
  }
  ULONG64 sum = 0;
  ULONG references[kPayloadBlockCapacity] = {};
  for (ULONG64 i = 0; i < table.block_count; ++i) {
    const PayloadBlock& block = table.blocks[i];
    if (block.buffer == nullptr) continue;
    const ULONG64 index = static_cast<ULONG64>(block.buffer - table.buffers);
    if (index >= table.buffer_count) {
      fault("block " + std::to_string(i) + " points at no buffer record in use");
      continue;
    }
    ++references[index];
    sum += block.length;
    if (block.length == 0) fault("block " + std::to_string(i) + " is empty");
    if (block.data < block.buffer->base || block.data + block.length > block.buffer->base + block.buffer->size) {
      fault("block " + std::to_string(i) + " lies outside its buffer");
    }
  }
  for (ULONG64 i = table.block_count; i < kPayloadBlockCapacity; ++i) {
    if (table.blocks[i].buffer != nullptr) fault("block " + std::to_string(i) + " in use beyond the count");
  }
  if (sum != table.payload_size) {
    fault("lengths add up to " + std::to_string(sum) + ", the size is " + std::to_string(table.payload_size));
  }
  std::set<const UCHAR*> owned;
  for (ULONG64 i = 0; i < table.buffer_count; ++i) {
    const PayloadBuffer& buffer = table.buffers[i];
    const std::string name = "buffer " + std::to_string(i);
    if ((buffer.flags & kPayloadBufferFree) != 0) {
      if (references[i] != 0) fault(name + " is free with blocks in it");
      continue;
    }
    if (buffer.block_references != references[i]) {
      fault(name + " counts " + std::to_string(buffer.block_references) + " blocks, " + std::to_string(references[i]) +
            " point into it");
    }
    if (references[i] == 0) fault(name + " is in use without blocks");
    if ((buffer.flags & kPayloadBufferOwned) != 0 && !owned.insert(buffer.base).second) fault(name + " owned twice");
  }
  return faults;
}

// A test's check after every edit.
#define EXPECT_BLOCK_TABLE_HOLDS(table) EXPECT_EQ(frames::block_table_faults(table), "")

}  // namespace frames
