// Net buffer lists of any shape, as the network stack hands them to callouts: several lists
// chained, several net buffers per list, each net buffer's bytes split over MDLs at chosen offsets,
// with headers before the data offset. For tests and the host simulator (namespace ndis::control);
// not for driver code.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "ndis/ndis.h"

namespace ndis::control {

// One net buffer: the bytes its MDL chain describes, of which the first `data_offset` lie before
// the data (headers a callout may retreat over); a new MDL begins at each offset of `mdl_splits`
// (increasing, inside the bytes). `mapped` false gives MDLs over locked pages that are not mapped
// yet, so reading them maps them and km::control::fail_mdl_mappings makes that fail.
struct NetBufferShape {
  std::vector<UCHAR> bytes;
  ULONG data_offset = 0;
  std::vector<ULONG> mdl_splits;
  bool mapped = true;
};

// A net buffer of `headers` then `data`, its MDLs split at the given offsets of the whole.
NetBufferShape net_buffer(std::string_view data, std::string_view headers = {}, std::vector<ULONG> mdl_splits = {});

struct NetBufferListShape {
  std::vector<NetBufferShape> net_buffers;
};

// Lists built to a shape, chained through Next in order, owned as the stack owns what it indicates:
// the destructor frees the lists, net buffers, MDLs and bytes (the platform's rules hold: a list
// still pinned by a clone or a reference is a bug check). The stand-in's own generic object and
// pools (tag "NdsB") hold them, so the ledger counts them while they live.
class BuiltLists {
 public:
  // Throws std::invalid_argument for a shape it cannot build (no list, a list without net buffers,
  // a data offset beyond the bytes, splits out of order or outside the bytes) and std::bad_alloc
  // when the kernel's pool refuses.
  explicit BuiltLists(const std::vector<NetBufferListShape>& shape);
  ~BuiltLists();
  BuiltLists(BuiltLists&&) noexcept;
  BuiltLists& operator=(BuiltLists&&) noexcept;
  BuiltLists(const BuiltLists&) = delete;
  BuiltLists& operator=(const BuiltLists&) = delete;

  PNET_BUFFER_LIST first() const;
  PNET_BUFFER_LIST list(size_t index) const;
  size_t size() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One list of one net buffer over `data` (no headers, one MDL).
BuiltLists single_list(std::string_view data);

// The data bytes of a net buffer (DataLength bytes from DataOffset, across its MDLs), of a list
// (its net buffers in order) and of a chain of lists, read without mapping anything.
std::vector<UCHAR> data_of(const NET_BUFFER* net_buffer);
std::vector<UCHAR> data_of(const NET_BUFFER_LIST* list);
std::vector<UCHAR> data_of_chain(const NET_BUFFER_LIST* first);
// The ByteCount of each MDL of the net buffer's chain, from MdlChain.
std::vector<ULONG> mdl_lengths(const NET_BUFFER* net_buffer);

}  // namespace ndis::control
