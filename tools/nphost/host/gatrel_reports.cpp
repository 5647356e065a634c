// The reports of Gatrel's hosted image. See gatrel_reports.h.

#include "host/gatrel_reports.h"

#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "output/run_events.h"
#include "rawsig/raw_stream_sig.h"
#include "trafficflt/http/http_stream.h"

namespace nphost {
namespace {

// The connection manager's audit of a connection a mandatory authentication rule refused for want
// of an association.
constexpr std::u16string_view kConnectionService = u"TDI&WFP";
constexpr ULONG kAuthenticationMissing = 3;
// The packet filter's audit of a packet refused for its authentication, by reason: a plain packet
// where the association wants it signed (0) or where a mandatory rule finds no association (3) is a
// peer's doing; an invalid signature (1) or a duplicate (2) is not expected of any set-up.
constexpr std::u16string_view kPacketAuthService = u"NDIS_Auth";
constexpr ULONG kPacketUnsigned = 0;
constexpr ULONG kPacketAuthMandatory = 3;
// A stream gate's report of a stream it blocks (the HTTP gate's for a signature, a black-listed URL
// or a telemetry host; the raw-stream signatures' for a hit): the block's error lines come with it.
constexpr std::u16string_view kSignatureService = u"NDIS_SigIDS";

struct Observer {
  std::mutex mutex;
  decltype(HostedReportObserver)* install = nullptr;
  std::function<void(const HostedReportNote&)> listener;
};

Observer& observer() {
  static Observer instance;
  return instance;
}

VOID observe(PVOID, const HostedReportNote* note) {
  const std::u16string_view service =
      note->service == nullptr ? std::u16string_view() : reinterpret_cast<const char16_t*>(note->service);
  if (service == kConnectionService && note->verdict == 0 && note->number == kAuthenticationMissing) {
    note_set_up(SetUp::kMandatoryAuthentication);
  }
  if (service == kPacketAuthService && note->verdict == 0 &&
      (note->number == kPacketUnsigned || note->number == kPacketAuthMandatory)) {
    note_set_up(SetUp::kUnprotectedPeer);
  }
  if (service == kSignatureService && note->verdict == 0) {
    if (note->number == kHttpEventSignature || note->number == kHttpEventURLBlackList ||
        note->number == kHttpEventTelemetry) {
      note_set_up(SetUp::kHttpGateBlock);
    }
    if (note->number == kRawStreamSigEventHit) note_set_up(SetUp::kRawStreamGateBlock);
  }
  Observer& o = observer();
  std::lock_guard lock(o.mutex);
  if (o.listener) o.listener(*note);
}

}  // namespace

GatrelReports::GatrelReports(const DriverImage& gatrel) {
  decltype(HostedReportObserver)* install = nullptr;
  try {
    install = gatrel.routine<decltype(HostedReportObserver)>("HostedReportObserver");
  } catch (const std::runtime_error&) {
    return;  // an image that tells no reports
  }
  install(&observe, nullptr);
  std::lock_guard lock(observer().mutex);
  observer().install = install;
}

GatrelReports::~GatrelReports() {
  Observer& o = observer();
  std::lock_guard lock(o.mutex);
  if (o.install != nullptr) o.install(nullptr, nullptr);
  o.install = nullptr;
}

bool gatrel_tells_reports() {
  std::lock_guard lock(observer().mutex);
  return observer().install != nullptr;
}

void listen_to_gatrel_reports(std::function<void(const HostedReportNote&)> listener) {
  std::lock_guard lock(observer().mutex);
  observer().listener = std::move(listener);
}

}  // namespace nphost
