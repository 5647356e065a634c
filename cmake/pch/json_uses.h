// What the code that works with nlohmann's JSON instantiates alike, for the precompiled header of
// its targets (CodePch.cmake): a header precompiled with its templates' instantiations holds them
// once, where each of its users instantiated the same parser, serializer and conversions for
// itself, 3 to 4 of its 10 seconds of compile. Never called.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace np_json_uses {

template <typename Json>
inline void use(const std::string& text, std::string_view view, const char* chars) {
  Json parsed = Json::parse(text);
  Json from_view = Json::parse(view);
  Json from_chars = Json::parse(chars);
  Json from_range = Json::parse(text.begin(), text.end());
  (void)(parsed == from_view);
  (void)(parsed != from_chars);
  (void)(parsed == from_range);
  (void)parsed.dump();
  (void)parsed.dump(2);
  Json object = Json::object();
  Json array = Json::array();
  object["key"] = 1;
  object["key"] = 1u;
  object["key"] = int64_t{1};
  object["key"] = uint64_t{1};
  object["key"] = 1.0;
  object["key"] = true;
  object["key"] = "text";
  object["key"] = text;
  object["key"] = view;
  object["key"] = nullptr;
  object["key"] = array;
  array.push_back(object);
  array.push_back(Json(1));
  array.emplace_back(object);
  const Json& held = object;
  (void)held["key"];
  (void)held.at("key");
  (void)held.at(0);
  (void)held.contains("key");
  (void)held.find("key");
  (void)held.count("key");
  (void)held.size();
  (void)held.empty();
  (void)held.is_object();
  (void)held.is_array();
  (void)held.is_string();
  (void)held.is_boolean();
  (void)held.is_number_unsigned();
  (void)held.is_number_integer();
  (void)held.value("key", std::string());
  (void)held.value("key", 0);
  (void)held.template get<std::string>();
  (void)held.template get<int>();
  (void)held.template get<unsigned>();
  (void)held.template get<int64_t>();
  (void)held.template get<uint64_t>();
  (void)held.template get<double>();
  (void)held.template get<bool>();
  for (const auto& item : held.items()) {
    (void)item.key();
    (void)item.value();
  }
  for (const auto& element : held) (void)element;
  std::optional<Json> optional = held;
  (void)optional;
  Json listed = {{"key", 1}, {"other", "text"}};
  Json numbers = Json::array({1, 2});
  (void)(listed == numbers);
  (void)(held == 1);
  (void)(held == "text");
  (void)(held == text);
  (void)(held == true);
  object.erase("key");
}

inline void use_both() {
  use<nlohmann::json>({}, {}, "");
  use<nlohmann::ordered_json>({}, {}, "");
}

}  // namespace np_json_uses
