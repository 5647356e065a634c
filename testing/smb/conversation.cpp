/*
 * Drives a stream handler through its callbacks. The constructor opens the connection with
 * on_stream_create and keeps the context it returns, and the destructor closes that connection
 * with on_stream_close. Each deliver wraps the payload in a port-445 frame, hands it over as one
 * chunk, and gathers what the handler injected during that call.
 */
#include "testing/smb/conversation.h"

#include <gtest/gtest.h>

#include "testing/smb/frames.h"
#include "testing/trafficflt/item_allocators.h"

namespace smb_testing {

namespace {

constexpr USHORT kDirectTcpPort = 445;

}  // namespace

Conversation::Conversation(const FFStreamHandler& handler, SmbTestStream& stream)
    : handler_(handler), stream_(stream) {
  ULONG action = 0;
  EXPECT_EQ(handler_.callbacks->on_stream_create(&handler_, stream_.stream(), 0, &action, &context_), STATUS_SUCCESS);
}

Conversation::~Conversation() {
  EXPECT_EQ(handler_.callbacks->on_stream_close(&handler_, stream_.stream(), context_), STATUS_SUCCESS);
}

Heard Conversation::deliver(const std::string& payload, bool from_client) {
  const std::string frame = session_message(kDirectTcpPort, payload);
  const uint64_t chunks[] = {frame.size()};
  trafficflt_testing::ItemRef item =
      trafficflt_testing::linear_item({reinterpret_cast<const UCHAR*>(frame.data()), frame.size()}, chunks);
  // Only chunks injected after this point belong to this message.
  const size_t injected_before = stream_.injected().size();
  const FFDataChunk chunk = {static_cast<UCHAR>(from_client ? 1 : 0), 0, item.get(), 0, frame.size()};
  ULONG action = 0;
  ULONG64 bytes = 0;
  Heard heard = {};
  heard.status = handler_.callbacks->on_stream_data_item(&handler_, stream_.stream(), context_, &chunk, &action, &bytes);
  // A failing status counts as not passed, whatever the action is.
  heard.passed = NT_SUCCESS(heard.status) && action == kFFDataPermit;
  if (NT_SUCCESS(heard.status)) {
    EXPECT_EQ(bytes, frame.size()) << "a whole frame is taken at once";
  }
  const std::vector<InjectedChunk>& injected = stream_.injected();
  for (size_t i = injected_before; i < injected.size(); ++i) {
    // Drops the four-byte transport header, and a chunk shorter than that records an empty
    // message; direction 0 goes to the client's list.
    const std::string message = injected[i].bytes.size() >= 4 ? injected[i].bytes.substr(4) : std::string();
    (injected[i].in == 0 ? heard.to_client : heard.to_server).push_back(message);
  }
  return heard;
}

}  // namespace smb_testing
