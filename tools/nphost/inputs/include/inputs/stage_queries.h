// The example queries of the tour's block-page, auth-rules, translation and peer-lists stages, as a
// scenario's "stages" gives them (docs/nphost.md, "Scenarios"): read and checked before the kernel
// starts.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace nphost {

// The URL the block page is rendered for (its scheme left empty, so "http").
struct BlockedUrlQuery {
  std::string host;
  std::string path;
};

// A TCP connection the authentication rules are asked about: the server's side, then the client's.
struct AuthPairQuery {
  std::string server;
  unsigned short server_port = 0;
  std::string client;
  unsigned short client_port = 0;
};

// A packet looked up in the translation rules: the traffic's address, the packet's endpoint (as a
// translation rule's endpoint is written) and the direction code.
struct TranslationQuery {
  std::string traffic;
  std::string packet;
  unsigned direction = 0;
};

// The peers (addresses) and the names asked of the IP lists and the telemetry bases.
struct PeerListsQuery {
  std::vector<std::string> peers;
  std::vector<std::string> names;
};

// Each reads its stage's query. std::invalid_argument saying what is wrong: a key missing or
// unknown, a value of the wrong kind, an address or endpoint that is not one.
//   block-page:  {"host": <text>, "path": <text>}
//   auth-rules:  [{"server": <address>, "server-port": <port>, "client": <address>, "client-port": <port>}...]
//   translation: {"traffic": <address>, "packet": <endpoint>, "direction": <number>}
//   peer-lists:  {"peers": [<address>...], "names": [<text>...]}
BlockedUrlQuery read_blocked_url_query(const nlohmann::json& query);
std::vector<AuthPairQuery> read_auth_pairs_query(const nlohmann::json& query);
TranslationQuery read_translation_query(const nlohmann::json& query);
PeerListsQuery read_peer_lists_query(const nlohmann::json& query);

}  // namespace nphost
