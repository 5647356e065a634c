// The classify driver: the engine's filter arbitration at one layer, calling the callouts of the
// matching filters at DISPATCH_LEVEL on the chosen processor.

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "classify_internal.h"
#include "engine_internal.h"
#include "km/irql.h"
#include "km/status.h"
#include "pend_internal.h"
#include "processes/kthread.h"
#include "wfp/layers.h"

namespace wfp {
namespace {

bool is_signed(FWP_DATA_TYPE type) { return type >= FWP_INT8 && type <= FWP_INT64; }

UINT64 unsigned_of(const FWP_VALUE0& v) {
  switch (v.type) {
    case FWP_UINT8:
      return v.uint8;
    case FWP_UINT16:
      return v.uint16;
    case FWP_UINT32:
      return v.uint32;
    case FWP_UINT64:
      return *v.uint64;
    default:
      return 0;
  }
}

INT64 signed_of(const FWP_VALUE0& v) {
  switch (v.type) {
    case FWP_INT8:
      return v.int8;
    case FWP_INT16:
      return v.int16;
    case FWP_INT32:
      return v.int32;
    case FWP_INT64:
      return *v.int64;
    default:
      return 0;
  }
}

// -1, 0 or 1 as the incoming integer is below, equal to or above the condition's.
int compare_integers(const FWP_VALUE0& incoming, const FWP_VALUE0& condition) {
  if (is_signed(incoming.type)) {
    INT64 a = signed_of(incoming), b = signed_of(condition);
    return a < b ? -1 : a > b ? 1 : 0;
  }
  UINT64 a = unsigned_of(incoming), b = unsigned_of(condition);
  return a < b ? -1 : a > b ? 1 : 0;
}

FWP_VALUE0 single_value(const FWP_CONDITION_VALUE0& c) {
  FWP_VALUE0 v;
  std::memcpy(&v, &c, sizeof v);
  return v;
}

bool integer_matches(FWP_MATCH_TYPE match, const FWP_VALUE0& incoming, const FWP_CONDITION_VALUE0& c) {
  if (match == FWP_MATCH_RANGE) {
    const FWP_RANGE0& range = *c.rangeValue;
    if (incoming.type != range.valueLow.type) return false;
    return compare_integers(incoming, range.valueLow) >= 0 && compare_integers(incoming, range.valueHigh) <= 0;
  }
  if (incoming.type != c.type) return false;
  FWP_VALUE0 value = single_value(c);
  switch (match) {
    case FWP_MATCH_EQUAL:
      return compare_integers(incoming, value) == 0;
    case FWP_MATCH_NOT_EQUAL:
      return compare_integers(incoming, value) != 0;
    case FWP_MATCH_GREATER:
      return compare_integers(incoming, value) > 0;
    case FWP_MATCH_LESS:
      return compare_integers(incoming, value) < 0;
    case FWP_MATCH_GREATER_OR_EQUAL:
      return compare_integers(incoming, value) >= 0;
    case FWP_MATCH_LESS_OR_EQUAL:
      return compare_integers(incoming, value) <= 0;
    case FWP_MATCH_FLAGS_ALL_SET:
      return (unsigned_of(incoming) & unsigned_of(value)) == unsigned_of(value);
    case FWP_MATCH_FLAGS_ANY_SET:
      return (unsigned_of(incoming) & unsigned_of(value)) != 0;
    case FWP_MATCH_FLAGS_NONE_SET:
      return (unsigned_of(incoming) & unsigned_of(value)) == 0;
    default:
      return false;
  }
}

char16_t folded(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool text_matches(FWP_MATCH_TYPE match, const WCHAR* incoming, const WCHAR* condition) {
  std::u16string_view a(incoming), b(condition);
  switch (match) {
    case FWP_MATCH_EQUAL:
      return a == b;
    case FWP_MATCH_NOT_EQUAL:
      return a != b;
    case FWP_MATCH_EQUAL_CASE_INSENSITIVE:
      return a.size() == b.size() &&
             std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return folded(x) == folded(y); });
    case FWP_MATCH_PREFIX:
      return a.starts_with(b);
    case FWP_MATCH_NOT_PREFIX:
      return !a.starts_with(b);
    default:
      return false;
  }
}

bool bytes_equal(FWP_MATCH_TYPE match, bool equal) {
  if (match == FWP_MATCH_EQUAL) return equal;
  if (match == FWP_MATCH_NOT_EQUAL) return !equal;
  return false;
}

bool v6_prefix_equal(const UINT8* a, const UINT8* b, UINT8 prefix_length) {
  for (UINT8 bit = 0; bit < prefix_length; ++bit) {
    UINT8 mask = static_cast<UINT8>(0x80 >> (bit % 8));
    if ((a[bit / 8] & mask) != (b[bit / 8] & mask)) return false;
  }
  return true;
}

bool condition_matches(const FWPM_FILTER_CONDITION0& c, const FWP_VALUE0& incoming) {
  const FWP_CONDITION_VALUE0& v = c.conditionValue;
  FWP_MATCH_TYPE match = c.matchType;
  if (v.type == FWP_RANGE_TYPE || is_integer_type(v.type))
    return is_integer_type(incoming.type) && integer_matches(match, incoming, v);
  switch (v.type) {
    case FWP_V4_ADDR_MASK:
      if (incoming.type != FWP_UINT32) return false;
      return bytes_equal(match, (incoming.uint32 & v.v4AddrMask->mask) == (v.v4AddrMask->addr & v.v4AddrMask->mask));
    case FWP_V6_ADDR_MASK:
      if (incoming.type != FWP_BYTE_ARRAY16_TYPE) return false;
      return bytes_equal(
          match, v6_prefix_equal(incoming.byteArray16->byteArray16, v.v6AddrMask->addr, v.v6AddrMask->prefixLength));
    case FWP_BYTE_ARRAY16_TYPE:
      if (incoming.type != v.type) return false;
      return bytes_equal(match, std::memcmp(incoming.byteArray16, v.byteArray16, 16) == 0);
    case FWP_BYTE_ARRAY6_TYPE:
      if (incoming.type != v.type) return false;
      return bytes_equal(match, std::memcmp(incoming.byteArray6, v.byteArray6, 6) == 0);
    case FWP_BYTE_BLOB_TYPE:
      if (incoming.type != v.type) return false;
      return bytes_equal(match, incoming.byteBlob->size == v.byteBlob->size &&
                                    (v.byteBlob->size == 0 ||
                                     std::memcmp(incoming.byteBlob->data, v.byteBlob->data, v.byteBlob->size) == 0));
    case FWP_UNICODE_STRING_TYPE:
      if (incoming.type != v.type) return false;
      return text_matches(match, incoming.unicodeString, v.unicodeString);
    case FWP_SID: {
      if (incoming.type != v.type) return false;
      size_t size = 8 + 4 * static_cast<size_t>(v.sid->SubAuthorityCount);
      return bytes_equal(match, incoming.sid->SubAuthorityCount == v.sid->SubAuthorityCount &&
                                    std::memcmp(incoming.sid, v.sid, size) == 0);
    }
    default:
      return false;
  }
}

// Conditions on one field match when any of them does; conditions on different fields must all
// match. A field the classify does not carry matches no condition.
bool filter_matches(const Filter& f, const std::vector<control::ClassifyField>& fields) {
  for (size_t i = 0; i < f.conditions.size(); ++i) {
    const GUID& key = f.conditions[i].fieldKey;
    bool seen = false;
    for (size_t k = 0; k < i && !seen; ++k) seen = same_guid(f.conditions[k].fieldKey, key);
    if (seen) continue;
    auto field = std::find_if(fields.begin(), fields.end(),
                              [&](const control::ClassifyField& x) { return same_guid(x.condition_key, key); });
    if (field == fields.end()) return false;
    bool any = false;
    for (size_t k = i; k < f.conditions.size() && !any; ++k) {
      any = same_guid(f.conditions[k].fieldKey, key) && condition_matches(f.conditions[k], field->value);
    }
    if (!any) return false;
  }
  return true;
}

// The layer's filters, made afresh after a change of the filters, sublayers or registrations.
// Caller holds `data`.
const LayerFilters& layer_filters(Engine& e, const GUID& layer) {
  for (const auto& made : e.layer_filters) {
    if (same_guid(made->layer, layer)) return *made;
  }
  auto made = std::make_unique<LayerFilters>();
  made->layer = layer;
  for (const auto& f : e.filters) {
    if (!same_guid(f->layer, layer) || (f->flags & FWPM_FILTER_FLAG_DISABLED)) continue;
    auto sublayer = std::find_if(e.sublayers.begin(), e.sublayers.end(),
                                 [&](const SubLayer& s) { return same_guid(s.key, f->sublayer); });
    if (sublayer == e.sublayers.end()) continue;
    LayerFilter entry{f.get(), sublayer->key, sublayer->weight, nullptr};
    if (f->action.type & FWP_ACTION_FLAG_CALLOUT) {
      if (auto id = e.callout_ids.find(f->action.calloutKey); id != e.callout_ids.end()) {
        if (auto r = e.registrations.find(id->second); r != e.registrations.end()) {
          entry.registration = r->second.get();
          made->registrations.push_back(r->second);
        }
      }
    }
    made->filters.push_back(f);
    made->ordered.push_back(entry);
  }
  // Sublayers by weight, highest first; within one, filters by weight, highest first.
  std::sort(made->ordered.begin(), made->ordered.end(), [](const LayerFilter& a, const LayerFilter& b) {
    if (a.sublayer_weight != b.sublayer_weight) return a.sublayer_weight > b.sublayer_weight;
    if (!same_guid(a.sublayer, b.sublayer)) return GuidLess()(a.sublayer, b.sublayer);
    if (a.filter->weight != b.filter->weight) return a.filter->weight > b.filter->weight;
    return a.filter->id < b.filter->id;
  });
  e.layer_filters.push_back(std::move(made));
  return *e.layer_filters.back();
}

// The layer's filters whose conditions the request meets, in the order they run: a few kept in
// place, more on the heap.
class Candidates {
 public:
  void push_back(const LayerFilter& filter) {
    if (size_ < kInPlace) {
      in_place_[size_] = &filter;
    } else {
      more_.push_back(&filter);
    }
    ++size_;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const LayerFilter& operator[](size_t i) const { return i < kInPlace ? *in_place_[i] : *more_[i - kInPlace]; }

 private:
  static constexpr size_t kInPlace = 8;
  std::array<const LayerFilter*, kInPlace> in_place_;
  std::vector<const LayerFilter*> more_;
  size_t size_ = 0;
};

// The request's values as callouts receive them: in place up to the most a layer has, more on the
// heap; null when there are none.
class IncomingValues {
 public:
  explicit IncomingValues(const std::vector<control::ClassifyField>& fields) {
    if (fields.empty()) return;
    values_ = in_place_.data();
    if (fields.size() > kInPlace) {
      more_ = std::make_unique<FWPS_INCOMING_VALUE0[]>(fields.size());
      values_ = more_.get();
    }
    for (size_t i = 0; i < fields.size(); ++i) values_[i].value = fields[i].value;
  }
  IncomingValues(const IncomingValues&) = delete;
  IncomingValues& operator=(const IncomingValues&) = delete;

  FWPS_INCOMING_VALUE0* data() const { return values_; }

 private:
  static constexpr size_t kInPlace = 48;
  std::array<FWPS_INCOMING_VALUE0, kInPlace> in_place_;
  std::unique_ptr<FWPS_INCOMING_VALUE0[]> more_;
  FWPS_INCOMING_VALUE0* values_ = nullptr;
};

bool decides(FWP_ACTION_TYPE action) { return action == FWP_ACTION_PERMIT || action == FWP_ACTION_BLOCK; }

// What a classification holds while it may call callouts. Each is given back where the
// classification gives it back, or on the way out of an exception (a callout's, or the stand-in's
// own under it): held for good, it would keep unregistrations busy, context removals pending,
// replaced filters alive, or the thread pinned at DISPATCH_LEVEL.

// The classifying thread at DISPATCH_LEVEL on the request's processor. A caller already at
// DISPATCH_LEVEL (an injection from a DPC) holds its processor: the classification runs there,
// as the platform runs it inline on the injecting processor.
class AtDispatchOnProcessor {
 public:
  explicit AtDispatchOnProcessor(ULONG processor)
      : thread_(km::current_thread()), caller_holds_processor_(thread_.irql >= DISPATCH_LEVEL) {
    if (!caller_holds_processor_) previous_affinity_ = km::pin_thread(thread_, processor);
    previous_irql_ = km::raise_irql(thread_, DISPATCH_LEVEL);
  }
  ~AtDispatchOnProcessor() { restore(); }
  AtDispatchOnProcessor(const AtDispatchOnProcessor&) = delete;
  AtDispatchOnProcessor& operator=(const AtDispatchOnProcessor&) = delete;

  void restore() {
    if (restored_) return;
    restored_ = true;
    km::lower_irql(thread_, previous_irql_);
    if (!caller_holds_processor_) km::unpin_thread(thread_, previous_affinity_);
  }

 private:
  KTHREAD& thread_;
  bool caller_holds_processor_;
  GROUP_AFFINITY previous_affinity_{};
  KIRQL previous_irql_ = PASSIVE_LEVEL;
  bool restored_ = false;
};

// One callout's classification of a flow (begin_flow_classify); when it ends, the context
// removals that waited for it run.
class FlowClassification {
 public:
  // Takes on the classification the caller began.
  FlowClassification(Engine& e, UINT64 flow_id, UINT32 callout_id) : e_(e), flow_id_(flow_id), callout_id_(callout_id) {}
  ~FlowClassification() { end(); }
  FlowClassification(const FlowClassification&) = delete;
  FlowClassification& operator=(const FlowClassification&) = delete;

  // Another ends it (ClassificationHold): the flow and callout.
  std::pair<UINT64, UINT32> hand_over() {
    ended_ = true;
    return {flow_id_, callout_id_};
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    std::vector<PendingRemoval> due;
    {
      std::lock_guard lock(e_.data);
      end_flow_classify(e_, flow_id_, callout_id_, due);
    }
    if (!due.empty()) delete_pending_removals(due);
  }

 private:
  Engine& e_;
  UINT64 flow_id_;
  UINT32 callout_id_;
  bool ended_ = false;
};

// The classification itself, from the lock that takes its candidates until its callouts have
// returned: it keeps the layer's ordered filters alive (the engine keeps replaced ones while any
// classification runs), the candidates' callouts busy for unregistration and, handed over, the
// last callout's classification of the flow; all of it is given back under one lock.
class ClassificationHold {
 public:
  ClassificationHold(Engine& e, const Candidates& candidates) : e_(e), candidates_(candidates) {}
  ~ClassificationHold() { release(); }
  ClassificationHold(const ClassificationHold&) = delete;
  ClassificationHold& operator=(const ClassificationHold&) = delete;

  // Caller holds `data`.
  void begin() {
    ++e_.classifies_running;
    held_ = true;
  }
  // The candidate just added; caller holds `data`.
  static void hold(const LayerFilter& candidate) {
    if (candidate.registration != nullptr) ++candidate.registration->classifies_in_flight;
  }
  // The callout's classification of the flow ends with the rest.
  void end_with_release(FlowClassification& running) { flow_ = running.hand_over(); }

  void release() {
    release([] { return false; });
  }
  // The same, with `then()` under the same lock when no context removal is due (the removals'
  // flow-delete routines run first otherwise); answers whether it ran there and answered true.
  template <typename Then>
  bool release(Then then) {
    if (!held_) return false;
    held_ = false;
    std::vector<PendingRemoval> due;
    bool joined = false;
    {
      std::lock_guard lock(e_.data);
      if (flow_) end_flow_classify(e_, flow_->first, flow_->second, due);
      for (size_t i = 0; i < candidates_.size(); ++i) {
        if (Registration* registration = candidates_[i].registration) --registration->classifies_in_flight;
      }
      if (--e_.classifies_running == 0) e_.retired_layer_filters.clear();
      joined = due.empty() && then();
    }
    if (!due.empty()) delete_pending_removals(due);
    return joined;
  }

 private:
  Engine& e_;
  const Candidates& candidates_;
  std::optional<std::pair<UINT64, UINT32>> flow_;
  bool held_ = false;
};

// Whether the callout is classified for the flow (one conditional on a flow only with a context of
// it at the layer), with the context it gets; its classification of the flow begins, held by
// `running`. Caller holds `data`.
bool take_flow_context(Engine& e, const Registration& r, UINT64 flow_id, UINT16 layer_id, UINT64& context,
                       std::optional<FlowClassification>& running) {
  const UINT64* found = flow_context_of(r, flow_id, layer_id);
  if (found == nullptr && (r.flags & FWP_CALLOUT_FLAG_CONDITIONAL_ON_FLOW) != 0) return false;
  context = found != nullptr ? *found : 0;
  begin_flow_classify(e, flow_id, r.id);
  running.emplace(e, flow_id, r.id);
  return true;
}

using control::CalloutAnswer;
using control::ClassifyRequest;
using control::ClassifyVerdict;

// A classification with the sections of a caller of the engine's own, or none (`sections` null).
ClassifyVerdict classify_in(const ClassifyRequest& request, ClassifySections* sections) {
  if (request.processor >= km::processor_layout().per_group[0]) {
    throw std::out_of_range("classify on processor " + std::to_string(request.processor) +
                            ", which group 0 does not have");
  }
  Engine& e = engine();
  const bool establishes_flow =
      request.layer_id == FWPS_LAYER_ALE_FLOW_ESTABLISHED_V4 || request.layer_id == FWPS_LAYER_ALE_FLOW_ESTABLISHED_V6;
  UINT64 flow_id = request.flow_id;
  IncomingValues values(request.fields);
  FWPS_INCOMING_VALUES0 incoming{};
  incoming.layerId = request.layer_id;
  incoming.valueCount = static_cast<UINT32>(request.fields.size());
  incoming.incomingValue = values.data();

  Candidates candidates;
  ClassificationHold held(e, candidates);
  // The running callout's classification of the flow. The first candidate's context is taken with
  // the candidates, under the same lock: nothing runs between the two.
  std::optional<FlowClassification> of_flow;
  bool first_taken = false;
  bool first_called = false;
  UINT64 first_context = 0;
  {
    // The caller's lock when it holds it: its section and this one are one.
    std::unique_lock<platform::ShortLock> own(e.data, std::defer_lock);
    std::unique_lock<platform::ShortLock>& lock = sections != nullptr ? sections->lock() : own;
    if (!lock.owns_lock()) lock.lock();
    if (establishes_flow) flow_id = make_flow(e, request.layer_id == FWPS_LAYER_ALE_FLOW_ESTABLISHED_V6);
    held.begin();
    for (const LayerFilter& f : layer_filters(e, request.layer_key).ordered) {
      if (!filter_matches(*f.filter, request.fields)) continue;
      candidates.push_back(f);
      ClassificationHold::hold(f);
    }
    if (flow_id != 0 && !candidates.empty() && candidates[0].registration != nullptr) {
      first_taken = true;
      first_called =
          take_flow_context(e, *candidates[0].registration, flow_id, request.layer_id, first_context, of_flow);
    }
    lock.unlock();
  }

  ClassifyVerdict verdict;
  if (!candidates.empty()) verdict.action = FWP_ACTION_NONE;
  // The callouts, and a re-authorization of what they pend, see the flow as the flow handle.
  // (A heap copy, made only when the request lacks it: an empty std::optional of a request would
  // still be cleared whole for every classify.)
  std::unique_ptr<ClassifyRequest> with_flow;
  if (flow_id != 0 && (request.metadata.flowHandle != flow_id ||
                       !FWPS_IS_METADATA_FIELD_PRESENT(&request.metadata, FWPS_METADATA_FIELD_FLOW_HANDLE))) {
    with_flow = std::make_unique<ClassifyRequest>(request);
    with_flow->flow_id = flow_id;
    with_flow->metadata.flowHandle = flow_id;
    with_flow->metadata.currentMetadataValues |= FWPS_METADATA_FIELD_FLOW_HANDLE;
  }
  PendScope pend(with_flow ? *with_flow : request);
  AtDispatchOnProcessor at_dispatch(request.processor);
  // An earlier sublayer's hard decision takes the write right from the later callouts.
  bool hard = false;
  for (size_t first = 0; first < candidates.size();) {
    size_t end = first;
    while (end < candidates.size() && same_guid(candidates[end].sublayer, candidates[first].sublayer)) ++end;
    FWP_ACTION_TYPE decision = FWP_ACTION_NONE;
    UINT64 decided_by = 0;
    bool decision_hard = false;
    for (size_t i = first; i < end && !decides(decision); ++i) {
      const Filter& f = *candidates[i].filter;
      FWP_ACTION_TYPE type = f.action.type;
      // A static decision, or a missing callout's, is hard when the filter clears the write right.
      bool clears_right = (f.flags & FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT) != 0;
      if (decides(type)) {
        decision = type;
        decided_by = f.id;
        decision_hard = clears_right;
        continue;
      }
      Registration* const registration = candidates[i].registration;
      if (registration == nullptr) {
        // An inspection callout that is not registered is skipped; any other action blocks, or
        // permits when the filter says so.
        if (type == FWP_ACTION_CALLOUT_INSPECTION) continue;
        decision = (f.flags & FWPM_FILTER_FLAG_PERMIT_IF_CALLOUT_UNREGISTERED) ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
        decided_by = f.id;
        decision_hard = clears_right;
        continue;
      }
      // A callout gets its context of the flow at this layer; one conditional on a flow is
      // classified only with one.
      UINT64 flow_context = 0;
      if (i == 0 && first_taken) {
        if (!first_called) continue;
        flow_context = first_context;
      } else if (flow_id != 0) {
        std::lock_guard lock(e.data);
        if (!take_flow_context(e, *registration, flow_id, request.layer_id, flow_context, of_flow)) continue;
      } else if ((registration->flags & FWP_CALLOUT_FLAG_CONDITIONAL_ON_FLOW) != 0) {
        continue;
      }
      FWPS_CLASSIFY_OUT0 out{};
      out.actionType = decides(verdict.action) ? verdict.action : FWP_ACTION_CONTINUE;
      out.rights = hard ? 0 : FWPS_RIGHT_ACTION_WRITE;
      bool may_write = !hard;
      if (registration->version == 0) {
        registration->v0.classifyFn(&incoming, pend.metadata(), request.layer_data, &f.runtime0, flow_context, &out);
      } else {
        registration->v1.classifyFn(&incoming, pend.metadata(), request.layer_data, nullptr, &f.runtime1, flow_context,
                                    &out);
      }
      if (of_flow) {
        // The last candidate's classification of the flow ends with the rest, under one lock.
        if (i + 1 == candidates.size()) {
          held.end_with_release(*of_flow);
        } else {
          of_flow->end();
        }
      }
      // Filled in place: a temporary's copy would stall on its stores.
      CalloutAnswer& answer = verdict.callouts.emplace_back();
      answer.callout_id = registration->id;
      answer.callout_key = registration->key;
      answer.filter_id = f.id;
      answer.action = out.actionType;
      answer.rights = out.rights;
      answer.flags = out.flags;
      // An inspection never decides, and a callout without the write right cannot change the action.
      if (type == FWP_ACTION_CALLOUT_INSPECTION || !may_write || !decides(out.actionType)) continue;
      decision = out.actionType;
      decided_by = f.id;
      decision_hard = (out.rights & FWPS_RIGHT_ACTION_WRITE) == 0;
    }
    // Block beats permit across sublayers.
    if (decision == FWP_ACTION_BLOCK && verdict.action != FWP_ACTION_BLOCK) {
      verdict.action = FWP_ACTION_BLOCK;
      verdict.filter_id = decided_by;
    } else if (decision == FWP_ACTION_PERMIT && !decides(verdict.action)) {
      verdict.action = FWP_ACTION_PERMIT;
      verdict.filter_id = decided_by;
    }
    hard = hard || (decides(decision) && decision_hard);
    first = end;
  }
  // The caller's next section joins the release when nothing would run between the two: the
  // removals' flow-delete routines, the handle's end and the APCs the lowered IRQL lets run come
  // before it otherwise.
  held.release([&] {
    return sections != nullptr && !pend.holds_handle() &&
           !km::current_thread().apc_pending.load(std::memory_order_relaxed) && sections->at_release(verdict);
  });
  pend.end_callouts();
  at_dispatch.restore();
  verdict.pended_operation = pend.finish();
  verdict.flow_id = flow_id;
  // A blocked flow is never established: what its callouts associated goes at once.
  if (establishes_flow && verdict.action == FWP_ACTION_BLOCK) finish_flow(e, flow_id);
  return verdict;
}

}  // namespace

control::ClassifyVerdict classify_joined(const control::ClassifyRequest& request, ClassifySections& sections) {
  return classify_in(request, &sections);
}

}  // namespace wfp

namespace wfp::control {

ClassifyVerdict classify(const ClassifyRequest& request) { return classify_in(request, nullptr); }

}  // namespace wfp::control
