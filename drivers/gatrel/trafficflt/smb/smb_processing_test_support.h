// What the SMB processors' tests share: the contexts' fixture with the items' allocators started
// too, a connection made through the handler's connect routine before each test over a stream of
// port 445 from a client to the server, and ended through its disconnect after it, with the check
// that no item, chain or string is left; the records of what the tests' handlers saw, emptied
// before each test; one data call through the handler, two frames of a chunk taken one per call
// and a table of frames each taken in one; the walk over one message; and the bytes as a linear
// item.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "km/control/pool.h"
#include "km/pool.h"
#include "km/status.h"
#include "smb1_processing.h"
#include "smb2_processing.h"
#include "smb_contexts_test_support.h"
#include "testing/sd87/net_addr.h"
#include "testing/smb/test_stream.h"
#include "testing/trafficflt/item_allocators.h"
#include "testing/trafficflt/item_shapes.h"

namespace smb_processing_testing {

// The SMB2 walk over the message [offset, offset + size) of an item whose bytes are all there.
inline NTSTATUS smb2_process_whole(const Smb2CommandHandlerRow* table, Smb2ConnCtx* conn, UCHAR is_request,
                                   FFDataItem* item, ULONG64 offset, ULONG64 size, ULONG64* next) {
  return Smb2ProcessMessage(table, conn, is_request, item, offset, size, offset + size, next);
}

// The handler of a dialect and its routines, with the walk over a message whose bytes are all there.
template <typename ConnType, const FFStreamHandler* kHandler, auto kConnectRoutine, auto kDataRoutine,
          auto kDisconnectRoutine, auto kProcessRoutine>
struct SmbSide {
  using Conn = ConnType;
  static const FFStreamHandler* handler() { return kHandler; }
  static constexpr auto kConnect = kConnectRoutine;
  static constexpr auto kData = kDataRoutine;
  static constexpr auto kDisconnect = kDisconnectRoutine;
  static constexpr auto kProcess = kProcessRoutine;
};
using Smb1Side = SmbSide<Smb1ConnCtx, &smb1_handler, Smb1OnStreamConnect, Smb1OnStreamDataItem, Smb1OnStreamDisconnect,
                         Smb1ProcessMessage>;
using Smb2Side = SmbSide<Smb2ConnCtx, &smb2_handler, Smb2OnStreamConnect, Smb2_ProcessStreamData,
                         Smb2OnStreamDisconnect, smb2_process_whole>;

// All the item's bytes.
inline std::string bytes_of(FFDataItem* item) {
  std::string bytes(item->ops->size(item), '\0');
  EXPECT_EQ(ff_data_read(item, 0, bytes.data(), bytes.size(), nullptr), STATUS_SUCCESS);
  return bytes;
}

// `kSeen`: the records the tests' handlers keep of what they saw.
template <typename Side, auto& kSeen>
class SmbProcessingTest : public smb_contexts_testing::SmbContextsTest {
 protected:
  std::vector<const char*> more_items() const override {
    std::vector<const char*> tags = SmbContextsTest::more_items();
    for (const char* tag : kItemTags) tags.push_back(tag);
    return tags;
  }
  void SetUp() override {
    kSeen.clear();
    SmbContextsTest::SetUp();
    ULONG action = 0;
    ULONG64 context = 0;
    ASSERT_EQ(Side::kConnect(Side::handler(), smb_.stream(), 0, &action, &context), STATUS_SUCCESS);
    EXPECT_EQ(action, kFFCreateHandle);
    conn_ = reinterpret_cast<typename Side::Conn*>(context);
  }
  void TearDown() override {
    EXPECT_EQ(Side::kDisconnect(Side::handler(), smb_.stream(), reinterpret_cast<ULONG64>(conn_)), STATUS_SUCCESS);
    for (const char* tag : kItemTags) EXPECT_EQ(trafficflt_testing::live_objects(tag), 0u) << tag;
    EXPECT_EQ(live_texts(), 0u);
    EXPECT_EQ(km::control::pool_stats(km::pool_tag("tASn")).live_blocks, 0u);
    SmbContextsTest::TearDown();
  }

  static NetAddr server(USHORT port) { return sd87_testing::net_addr("10.0.0.1", port, 6); }
  static NetAddr client() { return sd87_testing::net_addr("192.0.2.7", 50123, 6); }

  // The bytes as a linear item of one chunk.
  static trafficflt_testing::ItemRef item_of(const std::string& bytes) {
    const uint64_t chunks[] = {bytes.size()};
    return trafficflt_testing::linear_item({reinterpret_cast<const UCHAR*>(bytes.data()), bytes.size()}, chunks);
  }

  struct Answer {
    NTSTATUS status;
    ULONG action;
    ULONG64 bytes;
  };
  // One data call for the chunk [offset, end) of `bytes` (to their end by default), the item
  // holding them all, through the handler.
  Answer deliver(const std::string& bytes, UCHAR in, size_t offset = 0, size_t end = std::string::npos) {
    trafficflt_testing::ItemRef item = item_of(bytes);
    const FFDataChunk chunk = {in, 0, item.get(), offset, std::min(end, bytes.size()) - offset};
    Answer answer{STATUS_SUCCESS, 0xEE, 0xEEEE};
    answer.status = Side::kData(Side::handler(), smb_.stream(), reinterpret_cast<ULONG64>(conn_), &chunk,
                                &answer.action, &answer.bytes);
    return answer;
  }

  // Two frames of a chunk, taken one per call: the first call (from the client) answers the first
  // frame's bytes, permitted, the next (from its end, in direction `in`) the second's. The next
  // call's answer.
  Answer deliver_one_per_call(const std::string& first, const std::string& second, UCHAR in) {
    const std::string bytes = first + second;
    Answer answer = deliver(bytes, 1);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.action, kFFDataPermit);
    EXPECT_EQ(answer.bytes, first.size());
    answer = deliver(bytes, in, first.size());
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.bytes, second.size());
    return answer;
  }

  // A frame from the client as the bytes of a chunk (its first `chunk_end` bytes, when given, of an
  // item holding them all), on a port, and what comes of it.
  struct FrameCase {
    const char* what;
    USHORT port;
    std::string bytes;
    NTSTATUS status;
    ULONG64 bytes_answered;
    size_t chunk_end = std::string::npos;
  };
  // Each frame in one data call on its port: the status and the bytes answered, the frame
  // permitted, and nothing injected.
  void expect_frames(const std::vector<FrameCase>& cases) {
    for (const FrameCase& c : cases) {
      SCOPED_TRACE(c.what);
      smb_.local = server(c.port);
      const Answer answer = deliver(c.bytes, 1, 0, c.chunk_end);
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.bytes, c.bytes_answered);
      EXPECT_EQ(answer.action, kFFDataPermit);
    }
    EXPECT_TRUE(smb_.injected().empty());
  }

  struct Result {
    NTSTATUS status;
    ULONG64 next;
    std::string after;  // the item's bytes after the walk
  };
  // The walk over the message as the only bytes of an item, behind `lead` bytes.
  template <typename Row>
  Result process(const Row* table, UCHAR in, const std::string& message, size_t lead = 0) {
    trafficflt_testing::ItemRef item = item_of(std::string(lead, 'x') + message);
    Result result{STATUS_SUCCESS, 0xEEEE, {}};
    result.status = Side::kProcess(table, conn_, in, item.get(), lead, message.size(), &result.next);
    result.after = bytes_of(item.get()).substr(lead);
    return result;
  }

  smb_testing::SmbTestStream smb_{server(445), client()};
  typename Side::Conn* conn_ = nullptr;

 private:
  // The allocators of the stream data items.
  static constexpr const char* kItemTags[] = {"trdC", "trdM", "trdm", "trdc"};
};

}  // namespace smb_processing_testing
