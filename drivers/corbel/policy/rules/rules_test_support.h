// What the tests of access rules and access checks share: Corbel running, and configurations
// published through the registry as the policy service publishes them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "base/registry.h"
#include "corbel/config.h"
#include "corbel/driver.h"
#include "km/irql.h"
#include "km/status.h"
#include "sd87/access_rule_writer.h"
#include "testing/common/system_threads.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/corbel/held_cfg.h"
#include "testing/corbel/publish.h"

namespace rules_testing {

using corbel_testing::HeldCfg;

class PublishingTest : public corbel_testing::CorbelTest {
 protected:
  // Publishes the blob under a new value name, points "USN" at it, and refreshes. Returns once
  // the subscribers' threads are idle again: the audit writer takes a reference on the active
  // snapshot when told of a new one, and a replaced snapshot is freed only after it lets go.
  NTSTATUS load(const sd87::writer::Bytes& blob) {
    char name[64];
    std::snprintf(name, sizeof name, "{00000000-0000-0000-0000-%012u}", ++generation_);
    const NTSTATUS status = corbel_testing::publish_configuration(name, blob);
    run_until_idle();
    return status;
  }

  NTSTATUS load_rules(const std::vector<sd87::writer::AccessRuleRecord>& rules, uint32_t features = 0) {
    sd87::writer::ContainerBuilder container;
    container.add(sd87::writer::ConfigInformationRecord().active_features(features));
    for (const sd87::writer::AccessRuleRecord& record : rules) container.add(record);
    return load(container.build());
  }

 private:
  uint32_t generation_ = 0;
};

// Readers against refreshes: one system thread moves "USN" between the values `first` and
// `second` (both published already) and refreshes `refreshes` times, while `readers` others each
// call `read` at DISPATCH_LEVEL at least `rounds` times and until the refreshes are over. `read`
// answers whether what it read was consistent.
struct RefreshRace {
  int refresh_failures = 0;
  std::vector<int> reads;  // per reader
  std::vector<int> wrong;  // per reader
};

inline RefreshRace race_reads_against_refreshes(const char* first, const char* second, int refreshes, int rounds,
                                                int readers, const std::function<bool()>& read) {
  struct Racer {
    bool refresher;
    int reads = 0;
    int wrong = 0;
    int refresh_failures = 0;
  };
  struct Shared {
    const char* first;
    const char* second;
    int refreshes;
    int rounds;
    const std::function<bool()>* read;
    std::atomic<bool> done{false};
  };
  struct Context {
    Shared* shared;
    Racer racer;
  };
  Shared shared{first, second, refreshes, rounds, &read};
  std::vector<Context> contexts(static_cast<size_t>(readers) + 1, Context{&shared, Racer{false}});
  contexts[0].racer.refresher = true;
  common_testing::run_system_threads(
      [](PVOID argument) {
        auto* context = static_cast<Context*>(argument);
        Shared* race = context->shared;
        Racer& racer = context->racer;
        if (racer.refresher) {
          for (int round = 0; round < race->refreshes; ++round) {
            platform::registry().put_sz(kCorbelParametersKeyUtf8, "USN", round % 2 == 0 ? race->second : race->first);
            if (!NT_SUCCESS(Config_Refresh())) ++racer.refresh_failures;
          }
          race->done.store(true);
          return;
        }
        for (int round = 0; round < race->rounds || !race->done.load(); ++round) {
          KIRQL irql;
          KeRaiseIrql(DISPATCH_LEVEL, &irql);
          if (!(*race->read)()) ++racer.wrong;
          KeLowerIrql(irql);
          ++racer.reads;
        }
      },
      contexts);
  RefreshRace outcome;
  outcome.refresh_failures = contexts[0].racer.refresh_failures;
  for (size_t n = 1; n < contexts.size(); ++n) {
    outcome.reads.push_back(contexts[n].racer.reads);
    outcome.wrong.push_back(contexts[n].racer.wrong);
  }
  return outcome;
}

}  // namespace rules_testing
