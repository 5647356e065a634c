// The fixture of the NDIS stand-in's tests: a generic object with one pool of lists (each with
// its net buffer) and one of net buffers, as a filtering driver sets them up.
#pragma once

#include <string_view>
#include <vector>

#include "km/pool.h"
#include "ndis/ndis.h"
#include "testing/kernel/kernel_fixture.h"

namespace testing_support {

inline std::vector<UCHAR> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

inline constexpr ULONG kTag = km::pool_tag("tWNP");

inline NET_BUFFER_LIST_POOL_PARAMETERS list_pool_parameters(bool allocate_net_buffer, USHORT context_size = 0) {
  NET_BUFFER_LIST_POOL_PARAMETERS parameters{};
  parameters.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  parameters.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
  parameters.Header.Size = NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
  parameters.ProtocolId = NDIS_PROTOCOL_ID_DEFAULT;
  parameters.fAllocateNetBuffer = allocate_net_buffer ? TRUE : FALSE;
  parameters.ContextSize = context_size;
  parameters.PoolTag = kTag;
  return parameters;
}

inline NET_BUFFER_POOL_PARAMETERS buffer_pool_parameters() {
  NET_BUFFER_POOL_PARAMETERS parameters{};
  parameters.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  parameters.Header.Revision = NET_BUFFER_POOL_PARAMETERS_REVISION_1;
  parameters.Header.Size = NDIS_SIZEOF_NET_BUFFER_POOL_PARAMETERS_REVISION_1;
  parameters.PoolTag = kTag;
  return parameters;
}

// A generic object with one pool of lists (each with its net buffer) and one of net buffers, as a
// filtering driver sets them up, freed in the reverse order.
class NdisTest : public testing_support::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    object_ = NdisAllocateGenericObject(nullptr, kTag, 0);
    ASSERT_NE(object_, nullptr);
    NET_BUFFER_LIST_POOL_PARAMETERS lists = list_pool_parameters(true);
    list_pool_ = NdisAllocateNetBufferListPool(object_, &lists);
    ASSERT_NE(list_pool_, nullptr);
    NET_BUFFER_POOL_PARAMETERS buffers = buffer_pool_parameters();
    buffer_pool_ = NdisAllocateNetBufferPool(object_, &buffers);
    ASSERT_NE(buffer_pool_, nullptr);
  }

  void TearDown() override {
    if (buffer_pool_ != nullptr) NdisFreeNetBufferPool(buffer_pool_);
    if (list_pool_ != nullptr) NdisFreeNetBufferListPool(list_pool_);
    if (object_ != nullptr) NdisFreeGenericObject(object_);
    KernelTest::TearDown();
  }

  // An MDL chain over `bytes`, cut into pieces of the given lengths.
  std::vector<PMDL> chain_over(UCHAR* bytes, const std::vector<ULONG>& lengths) {
    std::vector<PMDL> mdls;
    for (ULONG length : lengths) {
      PMDL mdl = IoAllocateMdl(bytes, length, FALSE, FALSE, nullptr);
      EXPECT_NE(mdl, nullptr);
      MmBuildMdlForNonPagedPool(mdl);
      if (!mdls.empty()) mdls.back()->Next = mdl;
      mdls.push_back(mdl);
      bytes += length;
    }
    return mdls;
  }

  static void free_chain(const std::vector<PMDL>& mdls) {
    for (PMDL mdl : mdls) IoFreeMdl(mdl);
  }

  PNDIS_GENERIC_OBJECT object_ = nullptr;
  NDIS_HANDLE list_pool_ = nullptr;
  NDIS_HANDLE buffer_pool_ = nullptr;
};

}  // namespace testing_support
