// The resolver GetAddrInfoW and GetNameInfoW ask (um/ws2tcpip.h): the host's, or a table a test or
// program sets, so that nothing reaches a real resolver.
#pragma once

#include <string>
#include <vector>

namespace um::control {

// One name of the table: matched without case and with or without one trailing dot; its addresses
// as texts ("192.0.2.7", "2001:db8::7"), in the order the resolver answers them; its canonical name
// (empty: the name as asked).
struct ResolverName {
  std::u16string name;
  std::vector<std::string> addresses;
  std::u16string canonical_name;
};

// The name an address's reverse look-up answers.
struct ReverseName {
  std::string address;
  std::u16string name;
};

struct ResolverTable {
  std::vector<ResolverName> names;
  std::vector<ReverseName> reverse_names;
};

// One question GetAddrInfoW asked the table: the node and the service as given (null: empty) and
// the hints' family.
struct ResolverQuery {
  std::u16string node;
  std::u16string service;
  int family;

  bool operator==(const ResolverQuery&) const = default;
};

// From now on GetAddrInfoW and GetNameInfoW answer from `table` alone (address literals are still
// converted), and the questions are recorded. Returns false, changing nothing, when an address of
// the table is not an IPv4 or IPv6 literal.
bool set_resolver_table(const ResolverTable& table);
// Back to the host's resolver; forgets the table and its questions.
void use_host_resolver();

// The questions asked since the table was set, oldest first.
std::vector<ResolverQuery> resolver_queries();

// The lists GetAddrInfoW made that FreeAddrInfoW has not freed yet (any resolver).
unsigned open_address_lists();

}  // namespace um::control
