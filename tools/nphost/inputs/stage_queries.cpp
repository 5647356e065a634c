// The tour's example queries (stage_queries.h).

#include "inputs/stage_queries.h"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

#include "sd87/net_addr_text.h"

namespace nphost {
namespace {

// The object's keys must be exactly `keys`.
void check_keys(const nlohmann::json& object, std::initializer_list<std::string_view> keys) {
  // Two passes: the first refuses any key outside keys, the second any of keys that is absent. So
  // {"host": "a"} alone fails for having no "path".
  if (!object.is_object()) throw std::invalid_argument("not an object");
  for (const auto& [key, value] : object.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      throw std::invalid_argument("unknown key \"" + key + "\"");
    }
  }
  for (std::string_view key : keys) {
    if (!object.contains(key)) throw std::invalid_argument("no \"" + std::string(key) + "\"");
  }
}

std::string text_of(const nlohmann::json& value, const std::string& what) {
  if (!value.is_string()) throw std::invalid_argument(what + " is not a string");
  return value.get<std::string>();
}

// The text, once sd87's reading of addresses takes it.
std::string address_of(const nlohmann::json& value, const std::string& what) {
  // The text is parsed only as a check; the text is returned as given, and only MalformedAddress
  // becomes invalid_argument.
  std::string text = text_of(value, what);
  try {
    sd87::writer::parse_net_addr(text);
  } catch (const sd87::writer::MalformedAddress& error) {
    throw std::invalid_argument(what + ": " + error.what());
  }
  return text;
}

unsigned number_of(const nlohmann::json& value, const std::string& what, unsigned most) {
  // is_number_unsigned is false for negative and floating values, so -1 and 2.5 are refused. The
  // 64-bit read checks the bound first, so 70000 fails against 65535.
  if (!value.is_number_unsigned() || value.get<unsigned long long>() > most) {
    throw std::invalid_argument(what + " is not a number from 0 to " + std::to_string(most));
  }
  return value.get<unsigned>();
}

std::vector<std::string> texts_of(const nlohmann::json& value, const std::string& what,
                                  std::string (*read)(const nlohmann::json&, const std::string&)) {
  if (!value.is_array()) throw std::invalid_argument(what + " is not a list");
  std::vector<std::string> texts;
  for (const nlohmann::json& item : value) texts.push_back(read(item, what));
  return texts;
}

}  // namespace

BlockedUrlQuery read_blocked_url_query(const nlohmann::json& query) {
  check_keys(query, {"host", "path"});
  return {text_of(query["host"], "\"host\""), text_of(query["path"], "\"path\"")};
}

std::vector<AuthPairQuery> read_auth_pairs_query(const nlohmann::json& query) {
  // Each element must be an object with exactly the four keys below.
  if (!query.is_array()) throw std::invalid_argument("not a list of connections");
  std::vector<AuthPairQuery> pairs;
  for (const nlohmann::json& pair : query) {
    check_keys(pair, {"server", "server-port", "client", "client-port"});
    // The bound of 65535 keeps both ports within unsigned short's range before the cast.
    pairs.push_back({address_of(pair["server"], "\"server\""),
                     static_cast<unsigned short>(number_of(pair["server-port"], "\"server-port\"", 65535)),
                     address_of(pair["client"], "\"client\""),
                     static_cast<unsigned short>(number_of(pair["client-port"], "\"client-port\"", 65535))});
  }
  return pairs;
}

TranslationQuery read_translation_query(const nlohmann::json& query) {
  check_keys(query, {"traffic", "packet", "direction"});
  TranslationQuery lookup{address_of(query["traffic"], "\"traffic\""), text_of(query["packet"], "\"packet\""),
                          number_of(query["direction"], "\"direction\"", 0xFFFFFFFF)};
  try {
    // The packet is parsed only to check it reads as a translation endpoint; lookup keeps the
    // text.
    sd87::writer::parse_translation_endpoint(lookup.packet);
  } catch (const sd87::writer::MalformedAddress& error) {
    throw std::invalid_argument(std::string("\"packet\": ") + error.what());
  }
  return lookup;
}

PeerListsQuery read_peer_lists_query(const nlohmann::json& query) {
  check_keys(query, {"peers", "names"});
  // Peers are each checked as addresses, while names need only be strings.
  return {texts_of(query["peers"], "\"peers\"", address_of), texts_of(query["names"], "\"names\"", text_of)};
}

}  // namespace nphost
