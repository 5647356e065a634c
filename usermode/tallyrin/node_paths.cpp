/*
 * Walks an XML element tree along a slash-separated path, stepping to one child element per
 * component and optionally renaming that child. SplitRequestPath drops empty components.
 * ResolveNodePath hands each component to MatchChild, which takes the first child whose name
 * equals it, or, under "Node:", whose "path" attribute does. Renames edit the caller's document in
 * place.
 */
#include <string_view>

#include "tallyrin/report_builders.h"
#include "um_common/out_of_memory.h"

namespace {

constexpr std::string_view kAttributeMode = "Node:";
constexpr std::string_view kRename = "-->";
constexpr std::string_view kFirst = "<first>";
constexpr char kPathAttribute[] = "path";

// The child of `parent` that one path component names, renamed when the component says so.
tinyxml2::XMLElement* MatchChild(tinyxml2::XMLElement& parent, std::string_view component) {
  const bool byAttribute = component.starts_with(kAttributeMode);
  if (byAttribute) component.remove_prefix(kAttributeMode.size());
  std::string_view match = component;
  std::string newName;
  bool rename = false;
  // Only the first arrow splits: "a-->b-->c" matches "a" and renames it "b-->c".
  if (const size_t arrow = component.find(kRename); arrow != std::string_view::npos) {
    match = component.substr(0, arrow);
    newName = component.substr(arrow + kRename.size());
    rename = true;
  }
  bool first = true;
  for (tinyxml2::XMLElement* child = parent.FirstChildElement(); child != nullptr; child = child->NextSiblingElement()) {
    // This is taken before the key test, so in attribute mode a first child without "path" uses up
    // the <first> match.
    const bool isFirst = first;
    first = false;
    const char* key = byAttribute ? child->Attribute(kPathAttribute) : child->Name();
    if (key == nullptr) continue;
    if (match != key && !(isFirst && match == kFirst)) continue;
    if (rename) {
      if (byAttribute) {
        child->SetAttribute(kPathAttribute, newName.c_str());
      } else {
        child->SetName(newName.c_str());
      }
    }
    return child;
  }
  return nullptr;
}

}  // namespace

void SplitRequestPath(const char* path, std::vector<std::string>& parts) {
  um_common::OrOutOfMemory([&] {
    parts.clear();
    std::string_view rest = path != nullptr ? path : "";
    while (!rest.empty()) {
      const size_t slash = rest.find('/');
      // A slash at 0 marks an empty part, which is skipped; npos takes the whole rest.
      if (slash != 0) parts.emplace_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  });
}

tinyxml2::XMLElement* ResolveNodePath(tinyxml2::XMLElement* start, const char* path) {
  // Null here, like an empty path below, returns start even when start is null.
  if (path == nullptr) return start;
  std::vector<std::string> components;
  SplitRequestPath(path, components);
  tinyxml2::XMLElement* element = start;
  for (const std::string& component : components) {
    if (element == nullptr) return nullptr;
    element = MatchChild(*element, component);
  }
  return element;
}
