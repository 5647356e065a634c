/*
 * Loads a name table from the given entries, has component1 answer names from it, then resolves
 * four names through Corbel's exported IPResolver_Resolve. Each lookup is checked on two things:
 * the address or failure it returns, and how many resolve-address messages component1 received
 * during the call. The four lookups depend on their order. The known name is asked twice in a row
 * with the cache flag set, and the second ask expects no request, so it relies on the first having
 * been answered.
 */
#include "host/name_resolution.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "base/text.h"
#include "corbel/ip_resolver.h"
#include "output/report.h"
#include "output/run_events.h"
#include "quillon/name_table.h"

namespace nphost {

namespace {

// Literals convert without a request; this one is no name of the example table.
constexpr char16_t kLiteral[] = u"10.0.0.1";
constexpr char16_t kUnknownName[] = u"no-such-host";

std::string quoted(const std::u16string& name) { return "\"" + platform::to_utf8(name) + "\""; }

struct Resolution {
  std::u16string name;
  UCHAR flags;
  std::optional<ULONG> answer;  // the address expected; none: a failure
  size_t requests;              // expected of it
};

bool resolve(const DriverImage& corbel, const Component1& component1, const Resolution& resolution) {
  auto* resolve_name = corbel.routine<decltype(IPResolver_Resolve)>("IPResolver_Resolve");
  // UNICODE_STRING lengths are in bytes, not characters: "no-such-host" has 12 characters and
  // gives 24.
  const auto bytes = static_cast<USHORT>(resolution.name.size() * sizeof(char16_t));
  const UNICODE_STRING name = {bytes, bytes, const_cast<PWCH>(resolution.name.data())};
  // Counting the messages before and after the call yields the requests this one lookup caused,
  // whatever earlier lookups sent.
  const size_t before = component1.message_count(KMTOUM_MSG_RESOLVE_ADDRESS);
  ULONG address = 0;
  const NTSTATUS status = resolve_name(&name, resolution.flags, &address);
  const size_t requests = component1.message_count(KMTOUM_MSG_RESOLVE_ADDRESS) - before;
  // Component 1 answers a name it does not know with STATUS_NOT_FOUND, whose error line is the
  // request's due.
  if (!resolution.answer && requests != 0 && status == STATUS_NOT_FOUND) note_set_up(SetUp::kUnknownNameAsked);

  char flags[8];
  std::snprintf(flags, sizeof flags, "0x%02X", resolution.flags);
  const std::string outcome = NT_SUCCESS(status) ? address_text(address) : "failed " + status_text(status);
  // A lookup counts as expected only if its request count matches and either it succeeded with
  // exactly the expected address, or it failed and left the address at 0.
  const bool expected =
      requests == resolution.requests &&
      (resolution.answer ? NT_SUCCESS(status) && address == *resolution.answer : !NT_SUCCESS(status) && address == 0);
  return report(expected, "resolved " + quoted(resolution.name) + " (flags " + flags + "): " + outcome + ", " +
                              std::to_string(requests) + " request(s)");
}

}  // namespace

std::string address_text(ULONG address) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                address & 0xFF);
  return text;
}

void print_name_request(const peers::quillon::ReceivedMessage& request) {
  IPResolverRequest head;
  const auto name = peers::quillon::requested_name(request);
  // The size is checked before the memcpy below, so a short message is reported rather than read
  // past its end.
  if (request.bytes.size() < sizeof head || !name) {
    std::printf("nphost:   name request not readable\n");
    return;
  }
  std::memcpy(&head, request.bytes.data(), sizeof head);
  std::printf("nphost:   name request for %s: name length %u, name offset %u, data size %u, reply size %u\n",
              quoted(*name).c_str(), head.name_length, head.name_offset, head.data_size, request.response_size);
}

bool run_name_resolutions(const DriverImage& corbel, Component1& component1, const std::vector<NameEntry>& names) {
  peers::quillon::NameTable table;
  for (const NameEntry& entry : names) table.add(entry.name, entry.address);
  component1.answer_names(table);

  const UCHAR cache_and_client = IPRESOLVER_CACHE | IPRESOLVER_ASK_CLIENT;
  // names must hold at least one entry, since front() is called without a check.
  const NameEntry& known = names.front();
  // The literal is expected back as 0x0A000001 with no request to component1.
  bool ok = resolve(corbel, component1, {kLiteral, IPRESOLVER_LITERAL, 0x0A000001, 0});
  ok &= resolve(corbel, component1, {known.name, cache_and_client, known.address, 1});
  // The same name again expects the same address with zero requests, so it must come right after
  // the lookup above.
  ok &= resolve(corbel, component1, {known.name, cache_and_client, known.address, 0});
  ok &= resolve(corbel, component1, {kUnknownName, cache_and_client, std::nullopt, 1});
  return ok;
}

}  // namespace nphost
