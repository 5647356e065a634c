// Lists built to a shape: the stand-in's own generic object and pools, MDLs over bytes the builder
// keeps, freed in the reverse order by the destructor.

#include "ndis/control/shapes.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>

#include "km/pool.h"

namespace ndis::control {
namespace {

// Builds chains of lists to a given shape and reads their data back. BuiltLists checks the shape
// first. Its State then opens a generic object, a list pool and a net buffer pool under one tag,
// copies each net buffer's bytes, and cuts MDL chains over them. Lists are linked through Next,
// and extra net buffers hang behind each list's own. State records each allocation as it is made,
// so its destructor frees whatever exists in reverse order, whether construction finished or
// threw. The data_of functions walk MDL chains to return the bytes a net buffer, list or chain
// holds.
constexpr ULONG kBuilderTag = km::pool_tag("NdsB");

// A shape needs at least one list, each with at least one net buffer. The data offset may not
// exceed the bytes; an offset equal to the size gives empty data. Splits must rise strictly inside
// (0, size): for 10 bytes, {4, 7} passes while {0}, {10} or {7, 4} throws.
void check_shape(const std::vector<NetBufferListShape>& shape) {
  if (shape.empty()) throw std::invalid_argument("a shape of no lists");
  for (const NetBufferListShape& list : shape) {
    if (list.net_buffers.empty()) throw std::invalid_argument("a list of no net buffers");
    for (const NetBufferShape& nb : list.net_buffers) {
      if (nb.data_offset > nb.bytes.size()) throw std::invalid_argument("a data offset beyond the bytes");
      ULONG previous = 0;
      for (ULONG split : nb.mdl_splits) {
        if (split <= previous || split >= nb.bytes.size())
          throw std::invalid_argument("MDL split " + std::to_string(split) + " out of order or outside the bytes");
        previous = split;
      }
    }
  }
}

}  // namespace

struct BuiltLists::State {
  PNDIS_GENERIC_OBJECT object = nullptr;
  NDIS_HANDLE list_pool = nullptr;
  NDIS_HANDLE buffer_pool = nullptr;
  // Stable addresses: the MDLs point into them.
  std::vector<std::unique_ptr<std::vector<UCHAR>>> bytes;
  std::vector<PMDL> mdls;
  std::vector<PNET_BUFFER_LIST> lists;
  std::vector<PNET_BUFFER> extra_net_buffers;  // beyond each list's own

  ~State() {
    // Net buffers go before the lists they hang from, MDLs after every net buffer over them, and
    // the pools before their object, which cannot be freed while its pools are allocated.
    for (PNET_BUFFER nb : extra_net_buffers) NdisFreeNetBuffer(nb);
    for (PNET_BUFFER_LIST list : lists) {
      list->FirstNetBuffer = nullptr;
      NdisFreeNetBufferList(list);
    }
    for (PMDL mdl : mdls) IoFreeMdl(mdl);
    if (buffer_pool != nullptr) NdisFreeNetBufferPool(buffer_pool);
    if (list_pool != nullptr) NdisFreeNetBufferListPool(list_pool);
    if (object != nullptr) NdisFreeGenericObject(object);
  }

  // Turns a null allocation into bad_alloc. The partly built State is already owned by the
  // BuiltLists member, so unwinding runs its destructor.
  template <typename T>
  static T need(T allocated) {
    if (allocated == nullptr) throw std::bad_alloc();
    return allocated;
  }

  void open_pools() {
    object = need(NdisAllocateGenericObject(nullptr, kBuilderTag, 0));
    NET_BUFFER_LIST_POOL_PARAMETERS lists_parameters{};
    lists_parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                               NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
    // Each list comes with its own net buffer, which build_list uses as the first.
    lists_parameters.fAllocateNetBuffer = TRUE;
    lists_parameters.PoolTag = kBuilderTag;
    list_pool = need(NdisAllocateNetBufferListPool(object, &lists_parameters));
    NET_BUFFER_POOL_PARAMETERS buffers_parameters{};
    buffers_parameters.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_POOL_PARAMETERS_REVISION_1,
                                 NDIS_SIZEOF_NET_BUFFER_POOL_PARAMETERS_REVISION_1};
    buffers_parameters.PoolTag = kBuilderTag;
    buffer_pool = need(NdisAllocateNetBufferPool(object, &buffers_parameters));
  }

  // The MDL chain over one net buffer's bytes, cut at its splits.
  PMDL chain_for(const NetBufferShape& shape) {
    // The shape's bytes are copied, so the built lists do not depend on the shape outliving them.
    bytes.push_back(std::make_unique<std::vector<UCHAR>>(shape.bytes));
    std::vector<UCHAR>& kept = *bytes.back();
    // Each MDL starts at 0 or at a split and ends at the next split or at the end. For example, 10
    // bytes with splits {4, 7} give MDLs of 4, 3 and 3 bytes.
    std::vector<ULONG> starts{0};
    starts.insert(starts.end(), shape.mdl_splits.begin(), shape.mdl_splits.end());
    PMDL head = nullptr;
    PMDL* tail = &head;
    for (size_t i = 0; i < starts.size(); ++i) {
      const ULONG end = i + 1 < starts.size() ? starts[i + 1] : static_cast<ULONG>(kept.size());
      // Recorded as soon as allocated, so a later failure still frees it.
      PMDL mdl = need(IoAllocateMdl(kept.data() + starts[i], end - starts[i], FALSE, FALSE, nullptr));
      mdls.push_back(mdl);
      if (shape.mapped) {
        MmBuildMdlForNonPagedPool(mdl);
      } else {
        // Only the locked flag is set and no system address is built, so reading its data needs a
        // mapping.
        mdl->MdlFlags = static_cast<CSHORT>(mdl->MdlFlags | MDL_PAGES_LOCKED);
      }
      *tail = mdl;
      tail = &mdl->Next;
    }
    return head;
  }

  PNET_BUFFER_LIST build_list(const NetBufferListShape& shape) {
    PNET_BUFFER_LIST list = nullptr;
    PNET_BUFFER* tail = nullptr;
    for (const NetBufferShape& nb_shape : shape.net_buffers) {
      PMDL chain = chain_for(nb_shape);
      // The data runs from the offset to the end of the bytes, leaving the headers before it
      // outside the data.
      const SIZE_T length = nb_shape.bytes.size() - nb_shape.data_offset;
      if (list == nullptr) {
        // The first net buffer comes with the list; later ones come from the net buffer pool and
        // are appended behind it.
        list = need(NdisAllocateNetBufferAndNetBufferList(list_pool, 0, 0, chain, nb_shape.data_offset, length));
        lists.push_back(list);
        tail = &list->FirstNetBuffer->Next;
        continue;
      }
      PNET_BUFFER nb = need(NdisAllocateNetBuffer(buffer_pool, chain, nb_shape.data_offset, length));
      extra_net_buffers.push_back(nb);
      *tail = nb;
      tail = &nb->Next;
    }
    return list;
  }
};

BuiltLists::BuiltLists(const std::vector<NetBufferListShape>& shape) : state_(std::make_unique<State>()) {
  // Checked before any pool is opened, so a bad shape allocates nothing.
  check_shape(shape);
  state_->open_pools();
  PNET_BUFFER_LIST* tail = nullptr;
  for (const NetBufferListShape& list_shape : shape) {
    PNET_BUFFER_LIST list = state_->build_list(list_shape);
    // Each list after the first is linked from the previous one's Next.
    if (tail != nullptr) *tail = list;
    tail = &list->Next;
  }
}

// Defined here, where State is complete, as destroying the unique_ptr requires.
BuiltLists::~BuiltLists() = default;
BuiltLists::BuiltLists(BuiltLists&&) noexcept = default;
BuiltLists& BuiltLists::operator=(BuiltLists&&) noexcept = default;

PNET_BUFFER_LIST BuiltLists::first() const { return state_->lists.front(); }
// at throws out_of_range for an index past the lists.
PNET_BUFFER_LIST BuiltLists::list(size_t index) const { return state_->lists.at(index); }
size_t BuiltLists::size() const { return state_->lists.size(); }

// The headers go before the data and the data offset skips them. Headers "ab" and data "xyz" give
// bytes "abxyz" with offset 2.
NetBufferShape net_buffer(std::string_view data, std::string_view headers, std::vector<ULONG> mdl_splits) {
  NetBufferShape shape;
  shape.bytes.assign(headers.begin(), headers.end());
  shape.bytes.insert(shape.bytes.end(), data.begin(), data.end());
  shape.data_offset = static_cast<ULONG>(headers.size());
  shape.mdl_splits = std::move(mdl_splits);
  return shape;
}

// One list with one net buffer over the data, taking net_buffer's defaults for headers and splits.
BuiltLists single_list(std::string_view data) { return BuiltLists({NetBufferListShape{{net_buffer(data)}}}); }

std::vector<UCHAR> data_of(const NET_BUFFER* net_buffer) {
  std::vector<UCHAR> out;
  SIZE_T skip = net_buffer->DataOffset;
  SIZE_T left = net_buffer->stDataLength;
  // MDLs wholly before the offset are skipped, then bytes are taken until the length is met. For
  // MDLs of 4, 3 and 3 bytes with offset 5 and length 4, the first is skipped leaving skip 1, the
  // second gives 2 bytes, and the third gives the last 2.
  for (const MDL* mdl = net_buffer->MdlChain; mdl != nullptr && left != 0; mdl = mdl->Next) {
    if (skip >= mdl->ByteCount) {
      skip -= mdl->ByteCount;
      continue;
    }
    const auto* start = static_cast<const UCHAR*>(MmGetMdlVirtualAddress(mdl)) + skip;
    const SIZE_T take = std::min<SIZE_T>(left, mdl->ByteCount - skip);
    out.insert(out.end(), start, start + take);
    left -= take;
    skip = 0;
  }
  return out;
}

// The data of each net buffer, concatenated in chain order.
std::vector<UCHAR> data_of(const NET_BUFFER_LIST* list) {
  std::vector<UCHAR> out;
  for (const NET_BUFFER* nb = list->FirstNetBuffer; nb != nullptr; nb = nb->Next) {
    std::vector<UCHAR> part = data_of(nb);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

std::vector<UCHAR> data_of_chain(const NET_BUFFER_LIST* first) {
  std::vector<UCHAR> out;
  for (const NET_BUFFER_LIST* list = first; list != nullptr; list = list->Next) {
    std::vector<UCHAR> part = data_of(list);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Lengths of every MDL in the chain, whatever the net buffer's offset and length.
std::vector<ULONG> mdl_lengths(const NET_BUFFER* net_buffer) {
  std::vector<ULONG> out;
  for (const MDL* mdl = net_buffer->MdlChain; mdl != nullptr; mdl = mdl->Next) out.push_back(mdl->ByteCount);
  return out;
}

}  // namespace ndis::control
