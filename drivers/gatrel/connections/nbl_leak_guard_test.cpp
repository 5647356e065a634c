// The stream-inspection callout's NBL leak guard, with Gatrel running and the platform's link fault
// played by the stand-in: data that runs from the chain's first list into the next has the link
// between them watched, and put back when the classification lost it.

#include <string>

#include "flow_layers_test_support.h"
#include "ndis/control/shapes.h"

namespace {

using flow_layers_testing::Established;
using flow_layers_testing::FlowLayersTest;
using flow_layers_testing::text_of;
using ndis::control::BuiltLists;
using ndis::control::net_buffer;
using wfp::control::StreamLinkFault;

enum class Left { kNothing, kIndicated, kPut };

struct LeakGuardCase {
  const char* name;
  bool guard;
  StreamLinkFault fault;
  bool into_next;    // the data runs on into the second list, else the second list has none
  const char* line;  // logged once, or null: none of the guard's lines
  Left left;         // what the first list's link held when the classification returned
};

class NblLeakGuardTest : public FlowLayersTest, public ::testing::WithParamInterface<LeakGuardCase> {};

TEST_P(NblLeakGuardTest, WatchesTheLinkIntoTheNextList) {
  const LeakGuardCase& c = GetParam();
  put_setting("UseWFPStreamInspectionNBLLeakFix", c.guard ? 1 : 0);
  start();
  const Established e = establish_tcp();
  BuiltLists chain({{{net_buffer("abcd")}}, {{c.into_next ? net_buffer("efgh") : net_buffer("", "hdr")}}});
  wfp::control::set_stream_link_fault(c.fault);
  wfp::control::indicate_stream(e.flow, e.sent, chain.first());
  wfp::control::set_stream_link_fault(StreamLinkFault::kNone);

  EXPECT_EQ(text_of(e.log(e.sent).received), c.into_next ? "abcdefgh" : "abcd");
  EXPECT_FALSE(e.log(e.sent).dropped);
  for (const char* line : {"Fixing leak: ", "Maybe leak? (Prev NextNBL: ", "WFPLeakTest: This NBL "}) {
    const bool expected = c.line != nullptr && std::string(c.line) == line;
    EXPECT_EQ(lines_with(line), expected ? 1u : 0u) << line;
  }
  const std::vector<wfp::control::StreamLinkFaultRecord> faults = wfp::control::stream_link_faults();
  if (c.fault == StreamLinkFault::kNone) {
    EXPECT_TRUE(faults.empty());
    return;
  }
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].indicated, chain.list(1));
  switch (c.left) {
    case Left::kNothing:
      EXPECT_EQ(faults[0].left, nullptr);
      break;
    case Left::kIndicated:
      EXPECT_EQ(faults[0].left, chain.list(1));
      break;
    case Left::kPut:
      EXPECT_EQ(faults[0].left, faults[0].put);
      break;
  }
}

const LeakGuardCase kLeakGuardCases[] = {
    {"link lost, guarded", true, StreamLinkFault::kDropLink, true, "Fixing leak: ", Left::kIndicated},
    {"link lost, unguarded", false, StreamLinkFault::kDropLink, true, nullptr, Left::kNothing},
    {"link replaced, guarded", true, StreamLinkFault::kReplaceLink, true, "Maybe leak? (Prev NextNBL: ", Left::kPut},
    {"link replaced, unguarded", false, StreamLinkFault::kReplaceLink, true, nullptr, Left::kPut},
    {"link kept, guarded", true, StreamLinkFault::kNone, true, nullptr, Left::kIndicated},
    {"data within the first list, guarded", true, StreamLinkFault::kNone, false, "WFPLeakTest: This NBL ",
     Left::kIndicated},
    {"data within the first list, unguarded", false, StreamLinkFault::kNone, false, nullptr, Left::kIndicated},
};

INSTANTIATE_TEST_SUITE_P(Links, NblLeakGuardTest, ::testing::ValuesIn(kLeakGuardCases),
                         [](const auto& param_info) { return ale_callouts_testing::case_name(param_info.param.name); });

}  // namespace
