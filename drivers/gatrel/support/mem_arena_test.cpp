/*
 * These tests run the arena through two allocator classes. One is the packet scratch class, whose
 * hint fixes every chunk at 4000 bytes. The other is RecordingClass, which records each size and
 * flag it is asked for and can be made to fail. The tests check offsets and alignment in the head
 * chunk, when a new chunk is taken, the growth formula with default and given parameters, and that
 * a failure leaves the arena unchanged. They also check that sizes near 2^64 are refused before
 * the allocator is called. Each test ends with arena_free_all, so chunks and references are
 * returned.
 */
#include "support/mem_arena.h"

#include <gtest/gtest.h>

#include <vector>

#include "km/control/pool.h"
#include "km/pool.h"
#include "km/status.h"
#include "support/alloc_class.h"
#include "testing/common/mem_test_support.h"

namespace {

// This is 2^64 - 1, the largest request.
constexpr ULONG64 kNearTop = ~ULONG64{0};

// An allocator class that takes chunks from the pool and records what it is asked. With `counted`
// it has every operation: it counts references and gives its hint when `hinted`; without, it has
// only the two it must have.
struct RecordingClass {
  // header must stay the first member, because `of` casts a MemAllocClass pointer back to the
  // whole RecordingClass.
  MemAllocClass header;
  MemChunkSizeHint hint{};
  bool hinted = false;
  // Any failing status is returned by allocate after the request has been recorded.
  NTSTATUS failure = STATUS_SUCCESS;
  std::vector<SIZE_T> sizes;
  std::vector<ULONG> flags;
  int references = 0;
  int frees = 0;

  RecordingClass(bool counted);

  static RecordingClass* of(MemAllocClass* self) { return reinterpret_cast<RecordingClass*>(self); }
  static NTSTATUS allocate(MemAllocClass* self, SIZE_T size, ULONG flags, PVOID* block) {
    RecordingClass* recorder = of(self);
    // The request is recorded before any failure is returned, so an empty `sizes` shows the arena
    // never asked at all.
    recorder->sizes.push_back(size);
    recorder->flags.push_back(flags);
    if (!NT_SUCCESS(recorder->failure)) return recorder->failure;
    *block = ExAllocatePoolWithTag(NonPagedPool, size, km::pool_tag("tArc"));
    return *block != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
  }
  static VOID free(MemAllocClass* self, ULONG, PVOID block) {
    ++of(self)->frees;
    ExFreePoolWithTag(block, km::pool_tag("tArc"));
  }
  static VOID add_reference(MemAllocClass* self) { ++of(self)->references; }
  static VOID release(MemAllocClass* self) { --of(self)->references; }
  static const MemChunkSizeHint* chunk_size_hint(MemAllocClass* self) {
    return of(self)->hinted ? &of(self)->hint : nullptr;
  }
};

// The order is allocate, free, add_reference, release, chunk_size_hint, and then an operation left
// null.
constexpr MemAllocClassOps kCountedOps = {RecordingClass::allocate,      RecordingClass::free,
                                          RecordingClass::add_reference, RecordingClass::release,
                                          RecordingClass::chunk_size_hint, nullptr};
// The arena skips each null operation: no reference counting and no hint, so chunk_size_for
// computes every size itself.
constexpr MemAllocClassOps kUncountedOps = {RecordingClass::allocate, RecordingClass::free, nullptr, nullptr, nullptr,
                                            nullptr};

RecordingClass::RecordingClass(bool counted) : header{counted ? &kCountedOps : &kUncountedOps} {}

// The memory module with "tLg1", the allocator of the packet pipeline's class.
class MemArenaTest : public mem_testing::MemUtilsTest {
 protected:
  std::vector<const char*> more_items() const override { return {"tLg1"}; }

  // The offset is measured from the start of the chunk's data, just past its header.
  static ULONG64 offset_in(const MemArenaChunk* chunk, PVOID block) {
    return static_cast<ULONG64>(static_cast<UCHAR*>(block) - reinterpret_cast<const UCHAR*>(chunk + 1));
  }
  static size_t chunk_count(const MemArena& arena) {
    size_t count = 0;
    for (const MemArenaChunk* chunk = arena.head; chunk != nullptr; chunk = chunk->next) ++count;
    return count;
  }
};

// The hint gives 4000-byte chunks with 3968 bytes of capacity. The 10 bytes go at offset 0. The 20
// bytes are aligned to 16 and end at 36. The 3 unaligned bytes start at 36 and end at 39.
TEST_F(MemArenaTest, SmallRequestsShareOneBlockOfThePacketClassAtAlignedOffsets) {
  MemArena arena;
  arena_init(&arena, &gPacketScratchClass.header, nullptr);
  PVOID first = nullptr;
  PVOID second = nullptr;
  PVOID third = nullptr;
  ASSERT_EQ(arena_alloc(&arena, 10, 0, &first), STATUS_SUCCESS);
  ASSERT_EQ(arena_alloc(&arena, 20, 0, &second), STATUS_SUCCESS);
  ASSERT_EQ(arena.ops->allocate(&arena, 3, kArenaNoAlign, &third), STATUS_SUCCESS);
  ASSERT_EQ(chunk_count(arena), 1u);
  EXPECT_EQ(offset_in(arena.head, first), 0u);
  EXPECT_EQ(offset_in(arena.head, second), 16u);
  EXPECT_EQ(offset_in(arena.head, third), 36u);
  EXPECT_EQ(arena.head->capacity, 3968u);
  EXPECT_EQ(arena.head->used, 39u);
  EXPECT_EQ(arena.total, 4000u);
  // The arena's free operation does nothing, so `used` stays at 39.
  arena.ops->free(&arena, 0, second);  // blocks are never freed one by one
  EXPECT_EQ(arena.head->used, 39u);
  arena_free_all(&arena);
}

// 3969 exceeds the 3968 a hinted chunk can hold, so no chunk is taken. In the first chunk, 3968
// bytes at aligned offset 16 would leave only 3952, so a second chunk is taken.
TEST_F(MemArenaTest, APacketClassChunkHoldsAtMost3968BytesOfOneRequest) {
  MemArena arena;
  arena_init(&arena, &gPacketScratchClass.header, nullptr);
  PVOID block = nullptr;
  EXPECT_EQ(arena_alloc(&arena, 3969, 0, &block), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(arena.head, nullptr);
  ASSERT_EQ(arena_alloc(&arena, 10, 0, &block), STATUS_SUCCESS);
  ASSERT_EQ(arena_alloc(&arena, 3968, 0, &block), STATUS_SUCCESS);  // too much for the first chunk
  ASSERT_EQ(chunk_count(arena), 2u);
  EXPECT_EQ(offset_in(arena.head, block), 0u);
  EXPECT_EQ(arena.head->used, 3968u);
  EXPECT_EQ(arena.total, 8000u);
  const GENERAL_LOOKASIDE& blocks = mem_testing::lookaside_of(gPacketScratchClass.blocks);
  const ULONG frees_before = blocks.TotalFrees;
  arena_free_all(&arena);
  // Each of the two chunks goes back to the class's lookaside list once.
  EXPECT_EQ(blocks.TotalFrees - frees_before, 2u);
  EXPECT_EQ(arena.head, nullptr);
  EXPECT_EQ(arena.total, 0u);
}

TEST_F(MemArenaTest, ThePacketClassHandsOutWholeBlocks) {
  MemAllocClass* packet_class = &gPacketScratchClass.header;
  const MemChunkSizeHint* hint = packet_class->ops->chunk_size_hint(packet_class);
  EXPECT_EQ(hint->flags, kMemChunkSizeHintUseSize);
  EXPECT_EQ(hint->size, 4000u);
  PVOID block = nullptr;
  // The class refuses anything over its 4000-byte block. A forced pool failure under tag "tLg1"
  // surfaces as STATUS_INSUFFICIENT_RESOURCES.
  EXPECT_EQ(packet_class->ops->allocate(packet_class, 4001, 0, &block), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(block, nullptr);
  km::control::fail_allocations(km::pool_tag("tLg1"), true);
  EXPECT_EQ(packet_class->ops->allocate(packet_class, 100, 0, &block), STATUS_INSUFFICIENT_RESOURCES);
  km::control::fail_allocations(km::pool_tag("tLg1"), false);
  ASSERT_EQ(packet_class->ops->allocate(packet_class, 4000, kMemAllocAtDispatch, &block), STATUS_SUCCESS);
  packet_class->ops->free(packet_class, 0, block);
}

TEST_F(MemArenaTest, ChunksGrowWithWhatWasAskedAndTheClassSeesOnlyTheDispatchFlag) {
  RecordingClass recorder(true);
  MemArena arena;
  arena_init(&arena, &recorder.header, nullptr);
  EXPECT_EQ(recorder.references, 1);
  PVOID block = nullptr;
  // 100 + max(4096, 100 >> 1) + 32, rounded up to 4096.
  ASSERT_EQ(arena_alloc(&arena, 100, kArenaAtDispatch | kArenaNoAlign, &block), STATUS_SUCCESS);
  EXPECT_EQ(arena.head->capacity, 8192u - 32);
  // 9000 + max(4096, (9000 + 8192) >> 1) + 32, rounded up.
  ASSERT_EQ(arena_alloc(&arena, 9000, 0, &block), STATUS_SUCCESS);
  EXPECT_EQ(recorder.sizes, (std::vector<SIZE_T>{8192, 20480}));
  EXPECT_EQ(recorder.flags, (std::vector<ULONG>{kMemAllocAtDispatch, 0}));
  EXPECT_EQ(arena.total, 8192u + 20480u);
  // The older chunk still has room, but only the newest is used.
  ASSERT_EQ(arena_alloc(&arena, 100, 0, &block), STATUS_SUCCESS);
  // The 9000 bytes end at 9000, which aligns up to 9008 for the next request.
  EXPECT_EQ(offset_in(arena.head, block), 9008u);
  EXPECT_EQ(chunk_count(arena), 2u);

  arena_free_all(&arena);
  EXPECT_EQ(recorder.frees, 2);
  EXPECT_EQ(recorder.references, 0);
  EXPECT_EQ(arena.allocator, nullptr);
  arena_free_all(&arena);  // emptied already: nothing happens
  EXPECT_EQ(recorder.frees, 2);
  EXPECT_EQ(recorder.references, 0);
}

// Both arenas share one recorder, so its sizes list in allocation order. With no rounding flag,
// the sizes are exact.
TEST_F(MemArenaTest, ParametersReplaceTheDefaults) {
  RecordingClass recorder(false);
  const MemArenaParams params = {64, 2, 0};
  MemArena arena;
  arena_init(&arena, &recorder.header, &params);
  PVOID block = nullptr;
  ASSERT_EQ(arena_alloc(&arena, 10, 0, &block), STATUS_SUCCESS);    // 10 + 64 + 32
  // Here total is 106, so asked is 506 and 506 >> 2 is 126. Then 400 + 126 + 32 = 558.
  ASSERT_EQ(arena_alloc(&arena, 400, 0, &block), STATUS_SUCCESS);   // 400 + (400 + 106) / 4 + 32
  const MemArenaParams no_growth = {0, 64, 0};                       // a shift of 64 adds nothing
  MemArena second;
  arena_init(&second, &recorder.header, &no_growth);
  ASSERT_EQ(arena_alloc(&second, 10, 0, &block), STATUS_SUCCESS);   // 10 + 0 + 32
  EXPECT_EQ(recorder.sizes, (std::vector<SIZE_T>{106, 558, 42}));
  arena_free_all(&second);
  arena_free_all(&arena);
}

TEST_F(MemArenaTest, AClassFailureIsReturnedAndChangesNothing) {
  RecordingClass recorder(false);
  MemArena arena;
  arena_init(&arena, &recorder.header, nullptr);
  recorder.failure = STATUS_NO_MEMORY;
  PVOID block = nullptr;
  // A refused chunk leaves `block` unwritten, no head, and a total of 0. arena_free_all then has
  // nothing to free.
  EXPECT_EQ(arena_alloc(&arena, 10, 0, &block), STATUS_NO_MEMORY);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(arena.head, nullptr);
  EXPECT_EQ(arena.total, 0u);
  arena_free_all(&arena);
  EXPECT_EQ(recorder.frees, 0);
}

// Requests near 2^64 must fail: a size that wrapped would make a small chunk, or find room in the
// head chunk, for a request the caller then writes far beyond.
TEST_F(MemArenaTest, SizesNearTheTopFailWithoutWrapping) {
  struct Case {
    bool hinted;
    ULONG64 hint_size;
    MemArenaParams params;
    ULONG64 size;
  };
  // Each case is refused in chunk_size_for or in the size checks of arena_add_chunk. For example,
  // with the hint 16, the chunk is smaller than its 32-byte header.
  const Case cases[] = {
      {false, 0, {4096, 1, 1}, kNearTop},                     // size + growth (half of it) wraps
      {false, 0, {0, 0, 0}, kNearTop / 2 + 1},                // size + growth (all of it) wraps
      {false, 0, {kNearTop, 64, 0}, 1},                       // size + minimum wraps
      {false, 0, {0, 64, 0}, kNearTop - 16},                  // + 32 wraps
      {false, 0, {4096, 64, 1}, kNearTop - 4096 - 32 - 100},  // rounding up to 4096 wraps
      {true, 4000, {}, kNearTop},                             // the hint leaves no room
      {true, 16, {}, 0},                                      // a hint smaller than a chunk's head
  };
  for (const Case& c : cases) {
    RecordingClass recorder(true);
    recorder.hinted = c.hinted;
    // The hint is filled in every case, but the class gives it only when `hinted` is set.
    recorder.hint = {kMemChunkSizeHintUseSize, c.hint_size};
    MemArena arena;
    arena_init(&arena, &recorder.header, &c.params);
    PVOID block = nullptr;
    EXPECT_EQ(arena_alloc(&arena, c.size, 0, &block), STATUS_INVALID_PARAMETER) << c.size;
    // An empty list shows each refusal came before any allocation.
    EXPECT_TRUE(recorder.sizes.empty()) << c.size;
    EXPECT_EQ(arena.head, nullptr);
    arena_free_all(&arena);
  }
}

TEST_F(MemArenaTest, ARequestNearTheTopFindsNoRoomInTheHeadChunk) {
  MemArena arena;
  arena_init(&arena, &gPacketScratchClass.header, nullptr);
  PVOID block = nullptr;
  ASSERT_EQ(arena_alloc(&arena, 10, 0, &block), STATUS_SUCCESS);
  // After 10 bytes, the aligned offset is 16. kNearTop + 16 wraps to 15, which a plain sum would
  // take as fitting. Without alignment the offset is 10.
  for (ULONG64 size : {kNearTop, kNearTop - 7, kNearTop - 15}) {  // offset 16 + size wraps below 3968
    PVOID other = nullptr;
    EXPECT_EQ(arena_alloc(&arena, size, 0, &other), STATUS_INVALID_PARAMETER) << size;
    EXPECT_EQ(arena_alloc(&arena, size, kArenaNoAlign, &other), STATUS_INVALID_PARAMETER) << size;
    EXPECT_EQ(other, nullptr);
  }
  // The failed attempts neither move the head chunk's `used` nor add a chunk. Once the head has no
  // room, the 4000-byte hint refuses the request.
  EXPECT_EQ(arena.head->used, 10u);
  EXPECT_EQ(chunk_count(arena), 1u);
  arena_free_all(&arena);
}

}  // namespace
