#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "km/control/pool.h"
#include "testing/common/log_mask.h"
#include "testing/common/mem_test_support.h"
#include "testing/common/order_test_support.h"
#include "testing/ff_registry/registry_doubles.h"
#include "trafficflt/ff_data.h"
#include "trafficflt/ff_traffic.h"

namespace {

using ff_testing::CompositeRecord;
using ff_testing::DoubleTrafficType;
using ff_testing::kCompositeDoubleTag;
using ff_testing::kDoubleProviderGuid;
using ff_testing::kDoubleTrafficGuid;
using ff_testing::RecordingHandler;
using ff_testing::RecordingProvider;

// Slots are 64-byte blocks of "tban", served by its smallest size class.
constexpr ULONG kSlotTag = km::pool_tag("tb01");

// {9B4E2F60-7C1D-4A3B-8E5F-6D7C8B9A0F12}, {1C2D3E4F-5A6B-4C7D-9E8F-0A1B2C3D4E5F}: more GUIDs of the
// tests' own.
constexpr GUID kOtherTrafficGuid = {0x9B4E2F60, 0x7C1D, 0x4A3B, {0x8E, 0x5F, 0x6D, 0x7C, 0x8B, 0x9A, 0x0F, 0x12}};
constexpr GUID kOtherProviderGuid = {0x1C2D3E4F, 0x5A6B, 0x4C7D, {0x9E, 0x8F, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}};
constexpr GUID kThirdProviderGuid = {0x2D3E4F50, 0x6B7C, 0x4D8E, {0xAF, 0x90, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60}};

// The composite doubles that exist now.
uint64_t live_composites() { return km::control::pool_stats(kCompositeDoubleTag).live_blocks; }

// The slots in use: blocks of the slots' size class taken and not given back. Freed blocks stay
// parked in the class's lookaside list, and an injected failure counts as taken there.
int64_t slots_in_use() {
  const GENERAL_LOOKASIDE& list = mem_testing::lookaside_of(mem_testing::registered_fixed_alloc("tb01"));
  return static_cast<int64_t>(list.TotalAllocates) - static_cast<int64_t>(list.TotalFrees) -
         static_cast<int64_t>(km::control::pool_stats(kSlotTag).failures);
}

// A fresh kernel with the library's allocators started and the registry's log lines on.
class FFRegistryTest : public mem_testing::MemUtilsTest {
 protected:
  void SetUp() override {
    saved_mask_ = common_testing::set_log_mask(LOG_LEVEL_ERR | LOG_LEVEL_DBG);
    MemUtilsTest::SetUp();
  }
  void TearDown() override {
    common_testing::set_log_mask(saved_mask_);
    MemUtilsTest::TearDown();
  }

  size_t lines_with(std::string_view text) const {
    std::vector<std::string> lines = debug_lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    }));
  }

 private:
  ULONG saved_mask_ = 0;
};

// The double traffic type registered with one provider of the tests' provider GUID; the tear-down
// unregisters the type, which takes every provider still registered with it.
class FFCompositeSlotTest : public FFRegistryTest {
 protected:
  void SetUp() override {
    FFRegistryTest::SetUp();
    ASSERT_EQ(ff_traffic_type_register(type_.record()), STATUS_SUCCESS);
    ASSERT_EQ(ff_traffic_provider_register(provider_.record()), STATUS_SUCCESS);
  }
  void TearDown() override {
    if (type_.registered()) {
      EXPECT_EQ(ff_traffic_type_unregister(type_.record()), STATUS_SUCCESS);
    }
    FFRegistryTest::TearDown();
  }

  DoubleTrafficType type_;
  RecordingProvider provider_{"provider", &kDoubleTrafficGuid};
};

// A traffic type that cannot build a composite: its slots take one handler each.
struct SingleTrafficType {
  FFTrafficType record{nullptr, "SingleTraffic", &kOtherTrafficGuid, {}, {}};
  ~SingleTrafficType() {
    if (record.link.Flink != nullptr) ff_traffic_type_unregister(&record);
  }
};

// ---- Handlers of a type not registered

TEST_F(FFRegistryTest, AHandlerOfATypeNotRegisteredIsRefusedAndChangesNothing) {
  DoubleTrafficType other("OtherTraffic", &kOtherTrafficGuid);
  ASSERT_EQ(ff_traffic_type_register(other.record()), STATUS_SUCCESS);
  RecordingProvider provider("OtherProvider", &kOtherTrafficGuid);
  ASSERT_EQ(ff_traffic_provider_register(provider.record()), STATUS_SUCCESS);
  RecordingHandler handler("handler", &kDoubleTrafficGuid);
  const int64_t slots = slots_in_use();

  EXPECT_EQ(ff_traffic_handler_register(&kDoubleProviderGuid, handler.descriptor()), STATUS_NOT_FOUND);
  EXPECT_EQ(lines_with("type registered check failed: 0xC0000225"), 1u);
  EXPECT_EQ(lines_with("GetTrafficTypePtr failed: 0xC0000225"), 1u);
  EXPECT_EQ(slots_in_use(), slots);
  EXPECT_TRUE(other.composites().empty());
  EXPECT_EQ(provider.given(), (std::vector<const FFStreamHandler*>{nullptr}));

  ff_traffic_handler_unregister(&kDoubleProviderGuid, handler.descriptor());
  EXPECT_EQ(lines_with("GetTrafficTypePtr failed: 0xC0000225"), 2u);
  EXPECT_TRUE(handler.calls().empty());
  EXPECT_EQ(ff_traffic_provider_unregister(provider.record()), STATUS_SUCCESS);
  EXPECT_EQ(ff_traffic_type_unregister(other.record()), STATUS_SUCCESS);
}

TEST_F(FFRegistryTest, AProviderOfATypeNotRegisteredIsRefusedAndStaysUnregistered) {
  RecordingProvider provider("provider", &kDoubleTrafficGuid);
  EXPECT_EQ(ff_traffic_provider_register(provider.record()), STATUS_NOT_FOUND);
  EXPECT_EQ(lines_with("GetTrafficTypePtr failed: 0xC0000225"), 1u);
  EXPECT_FALSE(provider.registered());
  EXPECT_TRUE(provider.given().empty());

  // Once the type is there, the same record registers.
  DoubleTrafficType type;
  ASSERT_EQ(ff_traffic_type_register(type.record()), STATUS_SUCCESS);
  EXPECT_EQ(ff_traffic_provider_register(provider.record()), STATUS_SUCCESS);
  EXPECT_TRUE(provider.registered());
  EXPECT_EQ(ff_traffic_type_unregister(type.record()), STATUS_SUCCESS);
  EXPECT_FALSE(provider.registered());
  EXPECT_EQ(slots_in_use(), 0);
}

// ---- A type with a composite

TEST_F(FFCompositeSlotTest, TheFirstHandlerBuildsTheCompositeAndEveryHandlerBecomesOneOfItsSubhandlers) {
  RecordingProvider& first = provider_;
  RecordingProvider second("second", &kDoubleTrafficGuid);
  ASSERT_EQ(ff_traffic_provider_register(second.record()), STATUS_SUCCESS);
  EXPECT_EQ(slots_in_use(), 1);  // one slot for the providers' one GUID

  RecordingHandler a("a", &kDoubleTrafficGuid);
  RecordingHandler b("b", &kDoubleTrafficGuid);
  ASSERT_EQ(ff_traffic_handler_register(&kDoubleProviderGuid, a.descriptor()), STATUS_SUCCESS);
  ASSERT_EQ(type_.composites().size(), 1u);
  const FFStreamHandler* composite = type_.composites()[0].descriptor;
  EXPECT_EQ(first.handler(), composite);
  EXPECT_EQ(second.handler(), composite);
  EXPECT_EQ(type_.composites()[0].subhandlers, (std::vector<const FFStreamHandler*>{a.descriptor()}));

  ASSERT_EQ(ff_traffic_handler_register(&kDoubleProviderGuid, b.descriptor()), STATUS_SUCCESS);
  EXPECT_EQ(type_.composites().size(), 1u);
  EXPECT_EQ(type_.composites()[0].subhandlers, (std::vector<const FFStreamHandler*>{a.descriptor(), b.descriptor()}));
  // Each provider was given its slot's handler when it came and the composite once.
  EXPECT_EQ(first.given(), (std::vector<const FFStreamHandler*>{nullptr, composite}));
  EXPECT_EQ(second.given(), (std::vector<const FFStreamHandler*>{nullptr, composite}));
  EXPECT_EQ(lines_with("ff_traffic_handler_register 'b' ("), 1u);
  // The registry binds handlers; it never calls them.
  EXPECT_TRUE(a.calls().empty());
  EXPECT_TRUE(b.calls().empty());

  EXPECT_EQ(ff_traffic_type_unregister(type_.record()), STATUS_SUCCESS);
  EXPECT_TRUE(type_.composites()[0].freed);
}

// Registering a provider after a handler: it is pointed at what the slot already gives.
TEST_F(FFRegistryTest, AProviderRegisteredAfterAHandlerIsPointedAtTheSlotsHandlerAtOnce) {
  RecordingHandler handler("handler", &kDoubleTrafficGuid);
  DoubleTrafficType type;
  ASSERT_EQ(ff_traffic_type_register(type.record()), STATUS_SUCCESS);
  ASSERT_EQ(ff_traffic_handler_register(&kDoubleProviderGuid, handler.descriptor()), STATUS_SUCCESS);
  ASSERT_EQ(type.composites().size(), 1u);
  RecordingProvider provider("late", &kDoubleTrafficGuid);
  ASSERT_EQ(ff_traffic_provider_register(provider.record()), STATUS_SUCCESS);
  EXPECT_EQ(provider.handler(), type.composites()[0].descriptor);
  EXPECT_EQ(provider.given().size(), 1u);
  EXPECT_EQ(lines_with("ff_traffic_provider_register 'late' ("), 1u);

  // Without a composite, the handler itself.
  SingleTrafficType single;
  ASSERT_EQ(ff_traffic_type_register(&single.record), STATUS_SUCCESS);
  RecordingHandler alone("alone", &kOtherTrafficGuid);
  ASSERT_EQ(ff_traffic_handler_register(&kDoubleProviderGuid, alone.descriptor()), STATUS_SUCCESS);
  RecordingProvider single_provider("single late", &kOtherTrafficGuid);
  ASSERT_EQ(ff_traffic_provider_register(single_provider.record()), STATUS_SUCCESS);
  EXPECT_EQ(single_provider.handler(), alone.descriptor());

  EXPECT_EQ(ff_traffic_type_unregister(&single.record), STATUS_SUCCESS);
  EXPECT_EQ(ff_traffic_type_unregister(type.record()), STATUS_SUCCESS);
}

TEST_F(FFCompositeSlotTest, UnregisteringAHandlerBehindACompositeKeepsTheCompositeForTheProviders) {
  RecordingHandler a("a", &kDoubleTrafficGuid);
  RecordingHandler b("b", &kDoubleTrafficGuid);
  ASSERT_EQ(ff_traffic_handler_register(&kDoubleProviderGuid, a.descriptor()), STATUS_SUCCESS);
  ASSERT_EQ(ff_traffic_handler_register(&kDoubleProviderGuid, b.descriptor()), STATUS_SUCCESS);
  const FFStreamHandler* composite = type_.composites()[0].descriptor;

  ff_traffic_handler_unregister(&kDoubleProviderGuid, a.descriptor());
  EXPECT_EQ(type_.composites()[0].subhandlers, (std::vector<const FFStreamHandler*>{b.descriptor()}));
  ff_traffic_handler_unregister(&kDoubleProviderGuid, b.descriptor());
  EXPECT_TRUE(type_.composites()[0].subhandlers.empty());
  EXPECT_FALSE(type_.composites()[0].freed);
  EXPECT_EQ(provider_.handler(), composite);
  EXPECT_EQ(provider_.given().size(), 2u);
  EXPECT_EQ(lines_with("ff_traffic_handler_unregister 'a' ("), 1u);

  // A handler that comes later joins the same composite.
  ASSERT_EQ(ff_traffic_handler_register(&kDoubleProviderGuid, a.descriptor()), STATUS_SUCCESS);
  EXPECT_EQ(type_.composites().size(), 1u);
  EXPECT_EQ(type_.composites()[0].subhandlers, (std::vector<const FFStreamHandler*>{a.descriptor()}));
}

TEST_F(FFRegistryTest, UnregisteringAHandlerNeverRegisteredChangesNoSlot) {
  DoubleTrafficType type;
  ASSERT_EQ(ff_traffic_type_register(type.record()), STATUS_SUCCESS);
  SingleTrafficType single;
  ASSERT_EQ(ff_traffic_type_register(&single.record), STATUS_SUCCESS);
  RecordingHandler behind_composite("behind composite", &kDoubleTrafficGuid);
  RecordingHandler alone("alone", &kOtherTrafficGuid);
  ASSERT_EQ(ff_traffic_handler_register(&kDoubleProviderGuid, behind_composite.descriptor()), STATUS_SUCCESS);
  ASSERT_EQ(ff_traffic_handler_register(&kDoubleProviderGuid, alone.descriptor()), STATUS_SUCCESS);
  RecordingProvider single_provider("single", &kOtherTrafficGuid);
  ASSERT_EQ(ff_traffic_provider_register(single_provider.record()), STATUS_SUCCESS);
  const int64_t slots = slots_in_use();

  // Behind a composite the composite's answer is logged.
  RecordingHandler stranger("stranger", &kDoubleTrafficGuid);
  ff_traffic_handler_unregister(&kDoubleProviderGuid, stranger.descriptor());
  EXPECT_EQ(lines_with("pCompositeHandler->remove_subhandler failed: 0xC0000225"), 1u);
  EXPECT_EQ(type.composites()[0].subhandlers, (std::vector<const FFStreamHandler*>{behind_composite.descriptor()}));

  // Without one the slot keeps its handler.
  RecordingHandler other_stranger("other stranger", &kOtherTrafficGuid);
  ff_traffic_handler_unregister(&kDoubleProviderGuid, other_stranger.descriptor());
  EXPECT_EQ(single_provider.handler(), alone.descriptor());
  EXPECT_EQ(single_provider.given().size(), 1u);

  // For a provider GUID without a slot nothing is left behind.
  ff_traffic_handler_unregister(&kOtherProviderGuid, alone.descriptor());
  ff_traffic_handler_unregister(&kOtherProviderGuid, stranger.descriptor());
  EXPECT_EQ(slots_in_use(), slots);
  EXPECT_EQ(lines_with("failed"), 1u);

  EXPECT_EQ(ff_traffic_type_unregister(&single.record), STATUS_SUCCESS);
  EXPECT_EQ(ff_traffic_type_unregister(type.record()), STATUS_SUCCESS);
}

// ---- A type without a composite

TEST_F(FFRegistryTest, ASlotWithoutACompositeTakesOneHandlerAndTheSameOneAgain) {
  SingleTrafficType single;
  ASSERT_EQ(ff_traffic_type_register(&single.record), STATUS_SUCCESS);
  RecordingProvider provider("provider", &kOtherTrafficGuid);
  ASSERT_EQ(ff_traffic_provider_register(provider.record()), STATUS_SUCCESS);
  RecordingHandler first("first", &kOtherTrafficGuid);
  RecordingHandler second("second", &kOtherTrafficGuid);

  ASSERT_EQ(ff_traffic_handler_register(&kDoubleProviderGuid, first.descriptor()), STATUS_SUCCESS);
  EXPECT_EQ(provider.handler(), first.descriptor());
  EXPECT_EQ(ff_traffic_handler_register(&kDoubleProviderGuid, second.descriptor()), STATUS_ALREADY_REGISTERED);
  EXPECT_EQ(lines_with("ensure no handler have already registered failed: 0xC0000718"), 1u);
  EXPECT_EQ(provider.handler(), first.descriptor());
  EXPECT_EQ(ff_traffic_handler_register(&kDoubleProviderGuid, first.descriptor()), STATUS_SUCCESS);
  EXPECT_EQ(provider.given().size(), 2u);

  // Once the first leaves, no new stream is offered to it and the slot takes another.
  ff_traffic_handler_unregister(&kDoubleProviderGuid, first.descriptor());
  EXPECT_EQ(provider.handler(), nullptr);
  ASSERT_EQ(ff_traffic_handler_register(&kDoubleProviderGuid, second.descriptor()), STATUS_SUCCESS);
  EXPECT_EQ(provider.handler(), second.descriptor());
  EXPECT_EQ(provider.given(),
            (std::vector<const FFStreamHandler*>{nullptr, first.descriptor(), nullptr, second.descriptor()}));

  EXPECT_EQ(ff_traffic_type_unregister(&single.record), STATUS_SUCCESS);
  EXPECT_EQ(provider.handler(), nullptr);
}

// ---- Unregistering types and providers

TEST_F(FFCompositeSlotTest, UnregisteringTheTypeClearsEveryProvidersHandlerAndFreesItsSlots) {
  RecordingProvider& p1 = provider_;
  RecordingProvider p2("p2", &kDoubleTrafficGuid);
  RecordingProvider p3("p3", &kDoubleTrafficGuid, &kOtherProviderGuid);
  ASSERT_EQ(ff_traffic_provider_register(p2.record()), STATUS_SUCCESS);
  ASSERT_EQ(ff_traffic_provider_register(p3.record()), STATUS_SUCCESS);
  RecordingHandler handler("handler", &kDoubleTrafficGuid);
  ASSERT_EQ(ff_traffic_handler_register(&kDoubleProviderGuid, handler.descriptor()), STATUS_SUCCESS);
  ASSERT_EQ(ff_traffic_handler_register(&kOtherProviderGuid, handler.descriptor()), STATUS_SUCCESS);
  ASSERT_EQ(type_.composites().size(), 2u);
  EXPECT_EQ(slots_in_use(), 2);
  EXPECT_EQ(live_composites(), 2u);
  // A provider that refuses the null handler is logged, and the walk goes on.
  p2.fail_set_handler(STATUS_UNSUCCESSFUL);

  EXPECT_EQ(ff_traffic_type_unregister(type_.record()), STATUS_SUCCESS);
  EXPECT_EQ(lines_with("ff_traffic_type_unregister 'DoubleTraffic' ("), 1u);
  EXPECT_EQ(lines_with("pProvider->set_handler failed: 0xC0000001"), 1u);
  EXPECT_EQ(p1.handler(), nullptr);
  EXPECT_EQ(p3.handler(), nullptr);
  EXPECT_EQ(p2.given().back(), nullptr);
  for (RecordingProvider* provider : {&p1, &p2, &p3}) EXPECT_FALSE(provider->registered());
  for (const CompositeRecord& composite : type_.composites()) {
    EXPECT_TRUE(composite.freed);
    EXPECT_EQ(composite.references, 0);
  }
  EXPECT_EQ(slots_in_use(), 0);
  EXPECT_EQ(live_composites(), 0u);
  EXPECT_FALSE(type_.registered());

  // The records start over as new.
  p2.fail_set_handler(STATUS_SUCCESS);
  ASSERT_EQ(ff_traffic_type_register(type_.record()), STATUS_SUCCESS);
  ASSERT_EQ(ff_traffic_provider_register(p1.record()), STATUS_SUCCESS);
  ASSERT_EQ(ff_traffic_handler_register(&kDoubleProviderGuid, handler.descriptor()), STATUS_SUCCESS);
  EXPECT_EQ(type_.composites().size(), 3u);
  EXPECT_EQ(p1.handler(), type_.composites()[2].descriptor);
  EXPECT_EQ(ff_traffic_type_unregister(type_.record()), STATUS_SUCCESS);
  EXPECT_EQ(ff_traffic_type_unregister(type_.record()), STATUS_NOT_FOUND);
}

TEST_F(FFCompositeSlotTest, AnUnregisteredProviderHoldsANullHandlerAndIsOfferedNoMore) {
  RecordingProvider& staying = provider_;
  RecordingProvider leaving("leaving", &kDoubleTrafficGuid, &kOtherProviderGuid);
  ASSERT_EQ(ff_traffic_provider_register(leaving.record()), STATUS_SUCCESS);
  RecordingHandler handler("handler", &kDoubleTrafficGuid);
  ASSERT_EQ(ff_traffic_handler_register(&kOtherProviderGuid, handler.descriptor()), STATUS_SUCCESS);
  ASSERT_NE(leaving.handler(), nullptr);

  EXPECT_EQ(ff_traffic_provider_unregister(leaving.record()), STATUS_SUCCESS);
  EXPECT_EQ(lines_with("ff_traffic_provider_unregister 'leaving' ("), 1u);
  EXPECT_EQ(leaving.handler(), nullptr);
  EXPECT_FALSE(leaving.registered());
  RecordingHandler later("later", &kDoubleTrafficGuid);
  ASSERT_EQ(ff_traffic_handler_register(&kOtherProviderGuid, later.descriptor()), STATUS_SUCCESS);
  EXPECT_EQ(leaving.given().size(), 3u);  // null, the composite, null
  EXPECT_EQ(staying.given().size(), 1u);

  // A refused null handler is returned, and the provider leaves all the same.
  staying.fail_set_handler(STATUS_UNSUCCESSFUL);
  EXPECT_EQ(ff_traffic_provider_unregister(staying.record()), STATUS_UNSUCCESSFUL);
  EXPECT_FALSE(staying.registered());
}

TEST_F(FFCompositeSlotTest, ARecordRegisteredTwiceOrABadArgumentIsRefusedAndLosesNothing) {
  RecordingHandler handler("handler", &kDoubleTrafficGuid);
  ASSERT_EQ(ff_traffic_handler_register(&kDoubleProviderGuid, handler.descriptor()), STATUS_SUCCESS);

  EXPECT_EQ(ff_traffic_type_register(type_.record()), STATUS_ALREADY_REGISTERED);
  EXPECT_EQ(ff_traffic_provider_register(provider_.record()), STATUS_ALREADY_REGISTERED);
  FFStreamHandler without_type = *handler.descriptor();
  without_type.type_guid = nullptr;
  EXPECT_EQ(ff_traffic_handler_register(nullptr, handler.descriptor()), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ff_traffic_handler_register(&kDoubleProviderGuid, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ff_traffic_handler_register(&kDoubleProviderGuid, &without_type), STATUS_INVALID_PARAMETER);
  ff_traffic_handler_unregister(nullptr, handler.descriptor());
  ff_traffic_handler_unregister(&kDoubleProviderGuid, nullptr);

  EXPECT_EQ(provider_.handler(), type_.composites()[0].descriptor);
  EXPECT_EQ(provider_.given().size(), 2u);
  EXPECT_EQ(type_.composites()[0].subhandlers, (std::vector<const FFStreamHandler*>{handler.descriptor()}));
  EXPECT_EQ(slots_in_use(), 1);
  EXPECT_EQ(ff_traffic_type_unregister(type_.record()), STATUS_SUCCESS);
  EXPECT_FALSE(provider_.registered());
}

// ---- Failures

// What a test can see of the registry through the doubles.
struct RegistryView {
  int64_t slots;
  uint64_t composites_alive;
  std::vector<const FFStreamHandler*> handlers;
  std::vector<std::vector<const FFStreamHandler*>> subhandlers;
  std::vector<bool> registered;

  friend bool operator==(const RegistryView&, const RegistryView&) = default;
};

RegistryView registry_view(const DoubleTrafficType& type, const std::vector<RecordingProvider*>& providers) {
  RegistryView view{slots_in_use(), live_composites(), {}, {}, {}};
  for (RecordingProvider* provider : providers) {
    view.handlers.push_back(provider->handler());
    view.registered.push_back(provider->registered());
  }
  for (const CompositeRecord& composite : type.composites()) {
    if (!composite.freed) view.subhandlers.push_back(composite.subhandlers);
  }
  return view;
}

struct FirstRegistrationFailure {
  const char* what;
  std::function<void(DoubleTrafficType&, RecordingProvider&)> inject;
  NTSTATUS status;
  std::vector<const char*> logged;
};

class FFRegistryFailureTest : public FFCompositeSlotTest,
                              public ::testing::WithParamInterface<FirstRegistrationFailure> {};

// The first handler of a slot with two providers: whatever step fails, the providers hold no
// handler, the slot no composite, and a composite made on the way is released.
TEST_P(FFRegistryFailureTest, AFailingStepOfAFirstRegistrationChangesNothing) {
  const FirstRegistrationFailure& failure = GetParam();
  RecordingProvider& first = provider_;
  RecordingProvider second("second", &kDoubleTrafficGuid);
  ASSERT_EQ(ff_traffic_provider_register(second.record()), STATUS_SUCCESS);
  const RegistryView before = registry_view(type_, {&first, &second});
  RecordingHandler handler("handler", &kDoubleTrafficGuid);

  failure.inject(type_, second);
  EXPECT_EQ(ff_traffic_handler_register(&kDoubleProviderGuid, handler.descriptor()), failure.status);
  for (const char* line : failure.logged) EXPECT_EQ(lines_with(line), 1u) << line;
  EXPECT_EQ(registry_view(type_, {&first, &second}), before);
  for (const CompositeRecord& composite : type_.composites()) EXPECT_TRUE(composite.freed);

  // With the fault gone the same registration succeeds.
  km::control::reset_pool_failures();
  type_.fail_get_handler_ptr(STATUS_SUCCESS);
  type_.fail_add_subhandler(STATUS_SUCCESS);
  second.fail_set_handler(STATUS_SUCCESS);
  ASSERT_EQ(ff_traffic_handler_register(&kDoubleProviderGuid, handler.descriptor()), STATUS_SUCCESS);
  EXPECT_EQ(first.handler(), type_.composites().back().descriptor);
  EXPECT_EQ(second.handler(), type_.composites().back().descriptor);
  EXPECT_EQ(ff_traffic_type_unregister(type_.record()), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FFRegistryFailureTest,
    ::testing::Values(
        FirstRegistrationFailure{"the composite's allocation",
                                 [](DoubleTrafficType&, RecordingProvider&) {
                                   km::control::fail_nth_allocation(kCompositeDoubleTag, 1);
                                 },
                                 STATUS_INSUFFICIENT_RESOURCES,
                                 {"create_composite_handler failed: 0xC000009A"}},
        FirstRegistrationFailure{
            "the composite's descriptor",
            [](DoubleTrafficType& type, RecordingProvider&) { type.fail_get_handler_ptr(STATUS_UNSUCCESSFUL); },
            STATUS_UNSUCCESSFUL,
            {"pCompositeHandler->get_handler_ptr failed: 0xC0000001"}},
        FirstRegistrationFailure{
            "the second provider's set_handler",
            [](DoubleTrafficType&, RecordingProvider& second) { second.fail_set_handler(STATUS_UNSUCCESSFUL); },
            STATUS_UNSUCCESSFUL,
            {"pProvider->set_handler failed: 0xC0000001", "for_each_list_item(FnSetProviderHandler) failed: 0xC0000001"}},
        FirstRegistrationFailure{
            "the composite's add_subhandler",
            [](DoubleTrafficType& type, RecordingProvider&) { type.fail_add_subhandler(STATUS_INSUFFICIENT_RESOURCES); },
            STATUS_INSUFFICIENT_RESOURCES,
            {"pCompositeHandler->add_subhandler failed: 0xC000009A"}}),
    [](const ::testing::TestParamInfo<FirstRegistrationFailure>& step) {
      std::string name = step.param.what;
      std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
      return name;
    });

// The n-th allocation of a tag fails, for each tag the registry's steps allocate (slots,
// composites) and n = 1, 2, ... until no step reaches it: the step that meets the failure returns
// it and leaves what the doubles see as it was, and then succeeds when run again.
TEST_F(FFRegistryTest, AnAllocationFailureAtEachStepLeavesTheRegistryUnchanged) {
  for (ULONG tag : {kSlotTag, kCompositeDoubleTag}) {
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE(testing::Message() << "allocation " << n << " of " << (tag == kSlotTag ? "slots" : "composites"));
      DoubleTrafficType type;
      ASSERT_EQ(ff_traffic_type_register(type.record()), STATUS_SUCCESS);
      RecordingProvider p("p", &kDoubleTrafficGuid);
      RecordingProvider q("q", &kDoubleTrafficGuid, &kThirdProviderGuid);
      RecordingHandler a("a", &kDoubleTrafficGuid);
      RecordingHandler b("b", &kDoubleTrafficGuid);
      struct Step {
        const char* what;
        std::function<NTSTATUS()> run;
        NTSTATUS when_failing;  // what the step answers when it meets the failure
      };
      const std::vector<Step> steps = {
          {"a provider with a new slot", [&] { return ff_traffic_provider_register(p.record()); },
           STATUS_INSUFFICIENT_RESOURCES},
          {"its slot's first handler", [&] { return ff_traffic_handler_register(&kDoubleProviderGuid, a.descriptor()); },
           STATUS_INSUFFICIENT_RESOURCES},
          {"a handler with a new slot", [&] { return ff_traffic_handler_register(&kOtherProviderGuid, b.descriptor()); },
           STATUS_INSUFFICIENT_RESOURCES},
          {"a second provider with a new slot", [&] { return ff_traffic_provider_register(q.record()); },
           STATUS_INSUFFICIENT_RESOURCES},
          {"its slot's first handler", [&] { return ff_traffic_handler_register(&kThirdProviderGuid, a.descriptor()); },
           STATUS_INSUFFICIENT_RESOURCES},
          // Unregistering answers nothing: the failure is only logged.
          {"a handler leaving a provider GUID without a slot",
           [&] {
             ff_traffic_handler_unregister(&kOtherTrafficGuid, b.descriptor());
             return STATUS_SUCCESS;
           },
           STATUS_SUCCESS},
      };

      const uint64_t failures = km::control::pool_stats(tag).failures;
      km::control::fail_nth_allocation(tag, n);
      bool met = false;
      for (const Step& step : steps) {
        const RegistryView before = registry_view(type, {&p, &q});
        const size_t slot_failures = lines_with("GetProviderTypePtr failed: 0xC000009A");
        NTSTATUS status = step.run();
        if (!met && km::control::pool_stats(tag).failures != failures) {
          met = true;
          EXPECT_EQ(status, step.when_failing) << step.what;
          EXPECT_EQ(lines_with("GetProviderTypePtr failed: 0xC000009A"), slot_failures + (tag == kSlotTag ? 1 : 0))
              << step.what;
          EXPECT_EQ(registry_view(type, {&p, &q}), before) << step.what;
          status = step.run();
        }
        ASSERT_EQ(status, STATUS_SUCCESS) << step.what;
      }
      km::control::fail_nth_allocation(tag, 0);

      ASSERT_EQ(type.composites().size(), 3u);
      EXPECT_EQ(p.handler(), type.composites()[0].descriptor);
      EXPECT_EQ(q.handler(), type.composites()[2].descriptor);
      EXPECT_EQ(slots_in_use(), 3);
      EXPECT_EQ(ff_traffic_type_unregister(type.record()), STATUS_SUCCESS);
      EXPECT_EQ(slots_in_use(), 0);
      EXPECT_EQ(live_composites(), 0u);
      if (!met) break;
    }
  }
}

// ---- The doubles

TEST_F(FFRegistryTest, TheRecordingHandlersCallbacksRecordEachCallAndAnswerAsTold) {
  RecordingHandler handler("handler", &kDoubleTrafficGuid, 0x10000200);
  const FFStreamHandler* descriptor = handler.descriptor();
  EXPECT_STREQ(descriptor->name, "handler");
  EXPECT_EQ(descriptor->type_guid, &kDoubleTrafficGuid);
  EXPECT_EQ(descriptor->order_key, 0x10000200u);
  auto* stream = reinterpret_cast<FFStream*>(0x1000);
  auto* chunk = reinterpret_cast<const FFDataChunk*>(0x2000);

  handler.answer_create({STATUS_SUCCESS, 2, 77});
  ULONG action = 0;
  ULONG64 value = 0;
  EXPECT_EQ(descriptor->callbacks->on_stream_create(descriptor, stream, 5, &action, &value), STATUS_SUCCESS);
  EXPECT_EQ(action, 2u);
  EXPECT_EQ(value, 77u);
  handler.answer_data({STATUS_FF_END_OF_DATA, 0, 0});
  EXPECT_EQ(descriptor->callbacks->on_stream_data_item(descriptor, stream, 77, chunk, &action, &value),
            STATUS_FF_END_OF_DATA);
  EXPECT_EQ(action, 2u);  // a failing answer writes nothing
  handler.answer_close(STATUS_UNSUCCESSFUL);
  EXPECT_EQ(descriptor->callbacks->on_stream_close(descriptor, stream, 77), STATUS_UNSUCCESSFUL);

  std::vector<RecordingHandler::Call> calls = handler.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, RecordingHandler::CallKind::kStreamCreate);
  EXPECT_EQ(calls[0].value, 5u);
  EXPECT_EQ(calls[1].kind, RecordingHandler::CallKind::kStreamDataItem);
  EXPECT_EQ(calls[1].chunk, chunk);
  EXPECT_EQ(calls[1].context, 77u);
  EXPECT_EQ(calls[2].kind, RecordingHandler::CallKind::kStreamClose);
  for (const RecordingHandler::Call& call : calls) EXPECT_EQ(call.stream, stream);
}

// ---- The module table

// The kinds and the system's type and provider started as Gatrel's order list starts them.
class FFTrafficModuleTest : public FFRegistryTest {
 protected:
  std::vector<const char*> more_items() const override {
    std::vector<const char*> items = {"trch", "trci", "trcc", "trcs"};  // the composite's allocators
    items.insert(items.end(), kTrafficItems.begin(), kTrafficItems.end());
    return items;
  }

  static inline const std::vector<const char*> kTrafficItems = {"gvFFTrafficTypes", "StreamTraffic",
                                                                "gvFFTrafficProviders", "TCPStreamProviderOnVConnData"};

  // Composites of "StreamTraffic" that exist now.
  static uint64_t composites_alive() {
    const GENERAL_LOOKASIDE& list = mem_testing::lookaside_of(mem_testing::registered_fixed_alloc("trch"));
    return list.TotalAllocates - list.TotalFrees;
  }

  static const FFStreamHandler* vconn_provider_handler() {
    const FFStreamHandler* handler = nullptr;
    EXPECT_EQ(gTCPStreamProviderOnVConnData.ops->get_handler(&gTCPStreamProviderOnVConnData, &handler),
              STATUS_SUCCESS);
    return handler;
  }
};

TEST_F(FFTrafficModuleTest, StreamTrafficPutsTheCompositeBeforeEveryHandlerUntilTheModuleStops) {
  EXPECT_EQ(lines_with("ff_traffic_type_register 'StreamTraffic' ("), 1u);
  EXPECT_EQ(lines_with("ff_traffic_provider_register 'TCPStreamProviderOnVConnData' ("), 1u);
  EXPECT_EQ(vconn_provider_handler(), nullptr);

  RecordingHandler first("first", &kFFStreamTrafficGuid);
  RecordingHandler second("second", &kFFStreamTrafficGuid);
  ASSERT_EQ(ff_traffic_handler_register(&kFFTCPStreamProviderOnVConnDataGuid, first.descriptor()), STATUS_SUCCESS);
  const FFStreamHandler* composite = vconn_provider_handler();
  ASSERT_NE(composite, nullptr);
  EXPECT_STREQ(composite->name, "CompositeStreamHandler");
  EXPECT_EQ(composite->order_key, kFFHandlerOrderKey);
  EXPECT_EQ(ff_traffic_handler_register(&kFFTCPStreamProviderOnVConnDataGuid, second.descriptor()), STATUS_SUCCESS);
  EXPECT_EQ(vconn_provider_handler(), composite);
  EXPECT_EQ(slots_in_use(), 1);
  EXPECT_EQ(composites_alive(), 1u);

  // The module's clean-up: the provider leaves with a null handler, the type frees its slot and
  // releases the composite.
  ff_traffic_handler_unregister(&kFFTCPStreamProviderOnVConnDataGuid, first.descriptor());
  ff_traffic_handler_unregister(&kFFTCPStreamProviderOnVConnDataGuid, second.descriptor());
  EXPECT_EQ(vconn_provider_handler(), composite);
  std::vector<const AutoInitEntry*> items = mem_testing::registered_table(kTrafficItems);
  ASSERT_EQ(process_auto_init_table(items, AutoInitStepCleanup, nullptr, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(vconn_provider_handler(), nullptr);
  EXPECT_EQ(slots_in_use(), 0);
  EXPECT_EQ(composites_alive(), 0u);
  EXPECT_EQ(lines_with("ff_traffic_provider_unregister 'TCPStreamProviderOnVConnData' ("), 1u);
  EXPECT_EQ(lines_with("ff_traffic_type_unregister 'StreamTraffic' ("), 1u);
  EXPECT_EQ(ff_traffic_handler_register(&kFFTCPStreamProviderOnVConnDataGuid, first.descriptor()), STATUS_NOT_FOUND);
}

TEST_F(FFTrafficModuleTest, TheOrderListNamesBothKindsAndTheirItemsTypesFirst) {
  order_testing::expect_sound_order();
  std::span<const AutoInitEntry* const> table = gvi_driver_table();
  auto position = [&](const char* name) {
    const GviRegistration* registration = mem_testing::find_registration(name);
    EXPECT_NE(registration, nullptr) << name;
    if (registration == nullptr) return table.size();
    return static_cast<size_t>(std::find(table.begin(), table.end(), &registration->entry) - table.begin());
  };
  std::vector<size_t> positions;
  for (const char* name : kTrafficItems) positions.push_back(position(name));
  for (size_t index : positions) EXPECT_LT(index, table.size());
  // The types' kind starts before the providers' one, and each kind's items follow all steps.
  EXPECT_LT(positions[0], positions[2]);
  EXPECT_LT(positions[2], positions[1]);
  EXPECT_LT(positions[1], positions[3]);

  const GviRegistration* stream_traffic = mem_testing::find_registration("StreamTraffic");
  ASSERT_NE(stream_traffic, nullptr);
  EXPECT_EQ(stream_traffic->entry.marker, &FF_TRAFFIC_TYPE_MARKER);
  EXPECT_EQ(stream_traffic->entry.descriptor, &gStreamTrafficType);
  const GviRegistration* provider = mem_testing::find_registration("TCPStreamProviderOnVConnData");
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->entry.marker, &FF_TRAFFIC_PROVIDER_MARKER);
  EXPECT_EQ(provider->entry.descriptor, &gTCPStreamProviderOnVConnData);
  EXPECT_EQ(gTCPStreamProviderOnVConnData.type_guid, gStreamTrafficType.type_guid);
}

}  // namespace
