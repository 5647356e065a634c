// The test compiler of fast-match automata: a trie of the patterns' symbols, numbered breadth-first,
// with the classic fail and output links, laid out in one of the six node encodings; and the broken
// forms, each the good description with one field changed.

#include "fast_match/compiler.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

#include "common/bytes.h"
#include "sd87/fast_match_format.h"

namespace fast_match_compiling {
namespace {

// Every refusal: its name, and whether the pre-check (rather than the full check) refuses it.
struct RefusalInfo {
  // Each Refusal value has one row here, so info_of always finds a match.
  Refusal refusal;
  const char* name;
  bool pre_check;
};
constexpr RefusalInfo kRefusalTable[] = {
    {Refusal::ShortDescription, "ShortDescription", true},
    {Refusal::SizeAboveLength, "SizeAboveLength", true},
    {Refusal::NoNodes, "NoNodes", true},
    {Refusal::FlagsTwo, "FlagsTwo", true},
    {Refusal::KindZero, "KindZero", true},
    {Refusal::KindSeven, "KindSeven", true},
    {Refusal::CountBeyondBytes, "CountBeyondBytes", true},
    {Refusal::SizeBelowLength, "SizeBelowLength", false},
    {Refusal::TruncatedNode, "TruncatedNode", false},
    {Refusal::CountTooSmall, "CountTooSmall", false},
    {Refusal::CountTooLarge, "CountTooLarge", false},
    {Refusal::OutputAtSignatureCount, "OutputAtSignatureCount", false},
    {Refusal::MapOutOfOrder, "MapOutOfOrder", false},
    {Refusal::TreeTooLarge, "TreeTooLarge", false},
    {Refusal::TreeOutOfOrder, "TreeOutOfOrder", false},
    {Refusal::SymbolOutsideAlphabet, "SymbolOutsideAlphabet", false},
    {Refusal::TargetNotNode, "TargetNotNode", false},
    {Refusal::FailNotNode, "FailNotNode", false},
    {Refusal::OutputLinkNotNode, "OutputLinkNotNode", false},
    {Refusal::EmptyBlock, "EmptyBlock", false},
    {Refusal::OutputLinkForward, "OutputLinkForward", false},
    {Refusal::FailForward, "FailForward", false},
    {Refusal::OutputLinkPastFail, "OutputLinkPastFail", false},
    {Refusal::OutputLinkWithoutFail, "OutputLinkWithoutFail", false},
    {Refusal::FailCycle, "FailCycle", false},
};

// The refusals alone, in table order, built at compile time for all_refusals to return as a span.
constexpr auto kRefusals = [] {
  std::array<Refusal, std::size(kRefusalTable)> refusals{};
  for (size_t i = 0; i < refusals.size(); ++i) refusals[i] = kRefusalTable[i].refusal;
  return refusals;
}();

const RefusalInfo& info_of(Refusal refusal) {
  return *std::find_if(std::begin(kRefusalTable), std::end(kRefusalTable),
                       [&](const RefusalInfo& info) { return info.refusal == refusal; });
}

// The refusals that set one header field to a value of their own.
struct HeaderFault {
  Refusal refusal;
  uint32_t field;
  uint32_t value;
};
// Only these four refusals change a header field to a fixed value; break_layout applies the row
// whose refusal matches.
constexpr HeaderFault kHeaderFaults[] = {
    {Refusal::NoNodes, kFastMatchNodeCountOffset, 0},
    {Refusal::FlagsTwo, kFastMatchFlagsOffset, 2},
    {Refusal::KindZero, kFastMatchKindOffset, 0},
    {Refusal::KindSeven, kFastMatchKindOffset, kFastMatchKindLast + 1},
};

// The automaton over symbols, nodes numbered breadth-first (the root 0).
struct TrieNode {
  std::map<uint32_t, uint32_t> children;  // symbol -> node
  // The node index (after renumbering) that the walk falls back to on a missing child; the root
  // and its children fail to 0.
  uint32_t fail = 0;
  uint32_t output_link = 0;  // the nearest node along the fail links with outputs; 0 for none
  // Duplicate patterns land on the same node, so it holds all their outputs in pattern order.
  std::vector<uint32_t> outputs;
};

// Every byte, in patterns and in searched data, passes through here, so folding is applied
// identically on both sides.
uint32_t symbol_of(uint8_t byte, bool folded) { return folded ? FastMatch_FoldByte(byte) : byte; }

// Builds the trie in insertion order, renumbers it breadth-first with children taken in ascending
// symbol order, then sets fail and output links. Example with patterns "he"(0) and "e"(7): root 0,
// 'e' 1, 'h' 2, "he" 3. Node 3's fail is 1, found by probing root for 'e'. Its output_link is also
// 1, since node 1 has outputs.
std::vector<TrieNode> build_trie(const CompileRequest& request) {
  std::vector<TrieNode> nodes(1);
  for (const Pattern& pattern : request.patterns) {
    // An empty pattern would put outputs on the root.
    if (pattern.bytes.empty()) throw std::invalid_argument("fast-match patterns are not empty");
    uint32_t at = 0;
    for (char c : pattern.bytes) {
      const uint32_t s = symbol_of(static_cast<uint8_t>(c), request.case_insensitive);
      auto found = nodes[at].children.find(s);
      if (found == nodes[at].children.end()) {
        nodes.emplace_back();
        found = nodes[at].children.emplace(s, static_cast<uint32_t>(nodes.size() - 1)).first;
      }
      at = found->second;
    }
    nodes[at].outputs.push_back(pattern.output);
  }
  // Renumber breadth-first, children by symbol.
  std::vector<uint32_t> order = {0};
  // order doubles as the breadth-first queue: it grows while being read, and std::map yields the
  // children by ascending symbol.
  for (size_t i = 0; i < order.size(); ++i) {
    for (const auto& [symbol, child] : nodes[order[i]].children) order.push_back(child);
  }
  // number maps an insertion index to its breadth-first index; it is used to rewrite child indices
  // in the renumbered nodes.
  std::vector<uint32_t> number(nodes.size());
  for (uint32_t i = 0; i < order.size(); ++i) number[order[i]] = i;
  std::vector<TrieNode> numbered(nodes.size());
  for (uint32_t i = 0; i < order.size(); ++i) {
    numbered[i].outputs = nodes[order[i]].outputs;
    for (const auto& [symbol, child] : nodes[order[i]].children) numbered[i].children[symbol] = number[child];
  }
  // Fail and output links, parents before children.
  for (uint32_t i = 0; i < numbered.size(); ++i) {
    for (const auto& [symbol, child] : numbered[i].children) {
      uint32_t fail = 0;
      if (i != 0) {
        uint32_t probe = numbered[i].fail;
        while (true) {
          auto found = numbered[probe].children.find(symbol);
          if (found != numbered[probe].children.end()) {
            fail = found->second;
            break;
          }
          // The root was probed and lacks the symbol, so the child fails to the root.
          if (probe == 0) break;
          probe = numbered[probe].fail;
        }
      }
      numbered[child].fail = fail;
      // Root has no outputs, because patterns are non-empty, so an output_link of 0 reliably means
      // none.
      numbered[child].output_link = numbered[fail].outputs.empty() ? numbered[fail].output_link : fail;
    }
  }
  return numbered;
}

// The full transition of node i on symbol s (kind 1).
uint32_t next_node(const std::vector<TrieNode>& nodes, uint32_t i, uint32_t s) {
  // Walks the fail chain until a node has a child on s. With "he" and "e", next_node(3, 'h') goes
  // 3, then 1, then 0, and returns 2.
  while (true) {
    auto found = nodes[i].children.find(s);
    if (found != nodes[i].children.end()) return found->second;
    if (i == 0) return 0;
    i = nodes[i].fail;
  }
}

// Symbols sorted ascending laid out as the balanced pre-order tree.
void pre_order(const std::vector<uint32_t>& sorted, size_t begin, size_t size, std::vector<uint32_t>* out) {
  // Emits the middle element (index size>>1), then the left part, then the right part. For sorted
  // c0..c3 that gives c2 c1 c0 c3.
  if (size == 0) return;
  const size_t left = size >> 1;
  out->push_back(sorted[begin + left]);
  pre_order(sorted, begin, left, out);
  pre_order(sorted, begin + left + 1, size - 1 - left, out);
}

// Where each field of a node lies in the description (absolute positions; 0 when the kind has no
// such field).
struct NodePlace {
  // Relative to the start of the node area, unlike the other fields, which are positions in the
  // whole description.
  uint32_t offset = 0;  // in the node area
  size_t outputs = 0;   // the u32 n
  size_t fail = 0;
  size_t output_link = 0;
  size_t next = 0;  // kind 1
  size_t tree = 0;  // kind 2: the u16 m
  size_t map = 0;
  size_t blocks = 0;
};

struct Layout {
  std::vector<uint8_t> bytes;
  std::vector<NodePlace> places;
  std::vector<TrieNode> nodes;
  uint32_t kind = 1;
  bool folded = false;
};

// Folded descriptions give map entry 14 a different block length from every other entry.
uint32_t block_targets(bool folded, uint32_t entry) {
  return folded && entry == 14 ? kFastMatchLastFoldedBlockTargets : kFastMatchBlockTargets;
}

// The map entries of a node: entry h is set when a child's symbol has high nibble h.
std::vector<uint32_t> map_entries(const TrieNode& node) {
  std::vector<uint32_t> entries;
  for (const auto& [symbol, child] : node.children) {
    // Children come in ascending symbol order, so entries come out ascending and distinct. For
    // example, symbols 0x30, 0x61, 0x65 and 0x68 give entries 3 and 6.
    if (entries.empty() || entries.back() != symbol >> 4) entries.push_back(symbol >> 4);
  }
  return entries;
}

size_t node_size(const TrieNode& node, uint32_t kind, bool folded) {
  // The fixed part depends on kind and folding, plus 4 bytes per output. Kind 2 adds a symbol byte
  // and a 4-byte target per child. Map kinds add a block of 4-byte targets per set map entry.
  size_t size = FastMatch_NodeFixedSize(kind, folded) + 4 * node.outputs.size();
  if (kind == 2) size += 5 * node.children.size();
  if (FastMatch_KindHasMap(kind)) {
    for (uint32_t h : map_entries(node)) size += 4 * block_targets(folded, h);
  }
  return size;
}

// The first pass sums node sizes into area offsets; the second pass writes each node at its offset
// and records where its fields landed. Links and targets are stored as area offsets, and root's
// offset 0 stands for the root and for none.
Layout lay_out(const CompileRequest& request) {
  if (request.kind < kFastMatchKindFirst || request.kind > kFastMatchKindLast) {
    throw std::invalid_argument("fast-match kinds are 1 to 6");
  }
  Layout layout;
  layout.nodes = build_trie(request);
  layout.kind = request.kind;
  layout.folded = request.case_insensitive;
  const uint32_t kind = layout.kind;
  const bool folded = layout.folded;
  const auto& nodes = layout.nodes;

  std::vector<uint32_t> offsets;
  size_t area = 0;
  for (const TrieNode& node : nodes) {
    offsets.push_back(static_cast<uint32_t>(area));
    area += node_size(node, kind, folded);
  }
  std::vector<uint8_t>& bytes = layout.bytes;
  // The buffer starts zeroed, so unset map entries and absent block targets need no separate
  // writes.
  bytes.assign(kFastMatchHeaderSize + area, 0);
  write_le32(&bytes[kFastMatchKindOffset], kind);
  write_le32(&bytes[kFastMatchSizeOffset], static_cast<uint32_t>(bytes.size()));
  write_le32(&bytes[kFastMatchFlagsOffset], folded ? kFastMatchCaseInsensitive : 0);
  write_le32(&bytes[kFastMatchNodeCountOffset], static_cast<uint32_t>(nodes.size()));

  const uint32_t map_size = FastMatch_MapEntries(folded);
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    const TrieNode& node = nodes[i];
    NodePlace place;
    place.offset = offsets[i];
    size_t at = kFastMatchHeaderSize + offsets[i];
    // Writes a little-endian u32 at the cursor and moves it on, so field positions follow the
    // order of the put calls.
    auto put32 = [&](uint32_t value) {
      write_le32(&bytes[at], value);
      at += 4;
    };
    auto put_outputs = [&] {
      place.outputs = at;
      put32(static_cast<uint32_t>(node.outputs.size()));
      for (uint32_t output : node.outputs) put32(output);
    };
    // Fail and output links are stored as the target node's area offset, not its index.
    const uint32_t fail = offsets[node.fail];
    const uint32_t link = node.output_link == 0 ? 0 : offsets[node.output_link];
    if (kind == 1) {
      place.next = at;
      // One entry per symbol of the alphabet, each the full transition's offset, so kind 1 stores
      // no fail link.
      for (uint32_t s = 0; s < FastMatch_SymbolCount(folded); ++s) put32(offsets[next_node(nodes, i, s)]);
      place.output_link = at;
      put32(link);
      put_outputs();
    } else if (kind == 2) {
      put_outputs();
      place.fail = at;
      put32(i == 0 ? 0 : fail);
      place.tree = at;
      std::vector<uint32_t> sorted;
      for (const auto& [symbol, child] : node.children) sorted.push_back(symbol);
      std::vector<uint32_t> tree;
      // The m symbols are written in pre-order, followed by their targets in the same order, so
      // the k-th target belongs to the k-th symbol.
      pre_order(sorted, 0, sorted.size(), &tree);
      write_le16(&bytes[at], static_cast<uint16_t>(tree.size()));
      at += 2;
      for (uint32_t symbol : tree) bytes[at++] = static_cast<uint8_t>(symbol);
      for (uint32_t symbol : tree) put32(offsets[node.children.at(symbol)]);
    } else {
      place.map = at;
      const std::vector<uint32_t> entries = map_entries(node);
      // Set entries get block numbers 1, 2, … in ascending nibble order; for entries 3 and 6, map
      // byte 3 is 1 and map byte 6 is 2.
      for (uint32_t k = 0; k < entries.size(); ++k) bytes[at + entries[k]] = static_cast<uint8_t>(k + 1);
      at += map_size;
      place.fail = at;
      put32(i == 0 ? 0 : fail);
      if (kind >= 5) {
        place.output_link = at;
        put32(link);
      }
      put_outputs();
      place.blocks = at;
      for (uint32_t h : entries) {
        for (uint32_t low = 0; low < block_targets(folded, h); ++low) {
          // Each block is indexed by the low nibble, so the child for symbol h*16+low sits at slot
          // low.
          auto found = node.children.find(h * 16 + low);
          put32(found == node.children.end() ? 0 : offsets[found->second]);
        }
      }
    }
    layout.places.push_back(place);
  }
  return layout;
}

uint32_t get32(const std::vector<uint8_t>& bytes, size_t at) { return read_le32(&bytes[at]); }
void set32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) { write_le32(&bytes[at], value); }

// The first node (not the root) for which `wanted` holds, or nothing.
template <typename Wanted>
std::optional<uint32_t> find_node(const Layout& layout, Wanted wanted) {
  // Starting at 1 skips the root, whose fail is 0 and whose output link is always 0.
  for (uint32_t i = 1; i < layout.places.size(); ++i) {
    if (wanted(i)) return i;
  }
  return std::nullopt;
}

// The first block of node i (kinds 3 to 6): where it lies and how many targets it has.
struct BlockPlace {
  size_t at = 0;
  uint32_t targets = 0;
};
// The first block belongs to the lowest set map entry; without a set entry, the node has no
// children and no blocks.
std::optional<BlockPlace> first_block(const Layout& layout, uint32_t i) {
  const uint8_t* entries = &layout.bytes[layout.places[i].map];
  for (uint32_t h = 0; h < FastMatch_MapEntries(layout.folded); ++h) {
    if (entries[h] != 0) return BlockPlace{layout.places[i].blocks, block_targets(layout.folded, h)};
  }
  return std::nullopt;
}

// The layout is taken by value, so the good description stays untouched. Each case changes one
// spot and returns the bytes, or nullopt when the kind lacks the field or no node offers a place.
std::optional<std::vector<uint8_t>> break_layout(Layout layout, Refusal refusal, uint64_t signature_count) {
  std::vector<uint8_t>& bytes = layout.bytes;
  const uint32_t kind = layout.kind;
  const auto& places = layout.places;
  const uint32_t length = static_cast<uint32_t>(bytes.size());
  const uint32_t count = static_cast<uint32_t>(places.size());
  const bool map = FastMatch_KindHasMap(kind);
  const bool five_six = kind >= 5;
  auto fail_of = [&](uint32_t i) { return get32(bytes, places[i].fail); };
  switch (refusal) {
    case Refusal::ShortDescription:
      bytes.resize(kFastMatchHeaderSize - 1);
      return bytes;
    case Refusal::SizeAboveLength:
      set32(bytes, kFastMatchSizeOffset, length + 1);
      return bytes;
    case Refusal::NoNodes:
    case Refusal::FlagsTwo:
    case Refusal::KindZero:
    case Refusal::KindSeven:
      for (const HeaderFault& fault : kHeaderFaults) {
        if (fault.refusal == refusal) set32(bytes, fault.field, fault.value);
      }
      return bytes;
    case Refusal::CountBeyondBytes:
      // One more node than the area holds at the fixed node size: a 100-byte area with 12-byte
      // nodes would get count 9.
      set32(bytes, kFastMatchNodeCountOffset,
            (length - kFastMatchHeaderSize) / FastMatch_NodeFixedSize(kind, layout.folded) + 1);
      return bytes;
    case Refusal::SizeBelowLength:
      set32(bytes, kFastMatchSizeOffset, length - 1);
      return bytes;
    case Refusal::TruncatedNode:
      // The size field follows the shortened length, so only the node walk, not the size checks,
      // finds the cut.
      bytes.resize(length - 4);
      set32(bytes, kFastMatchSizeOffset, length - 4);
      return bytes;
    case Refusal::CountTooSmall:
      // At least one node must remain, because a count of 0 would be refused as NoNodes instead.
      if (count < 2) return std::nullopt;
      set32(bytes, kFastMatchNodeCountOffset, count - 1);
      return bytes;
    case Refusal::CountTooLarge:
      // Unless the bytes could hold one more node, the pre-check refuses the count first.
      if (uint64_t{count + 1} * FastMatch_NodeFixedSize(kind, layout.folded) > length - kFastMatchHeaderSize) {
        return std::nullopt;
      }
      set32(bytes, kFastMatchNodeCountOffset, count + 1);
      return bytes;
    case Refusal::OutputAtSignatureCount: {
      // The signature count must fit the u32 output field.
      if (signature_count > UINT32_MAX) return std::nullopt;
      auto found = find_node(layout, [&](uint32_t i) { return get32(bytes, places[i].outputs) != 0; });
      if (!found) return std::nullopt;
      // The output area begins with n, so the node's first output sits 4 bytes past it.
      set32(bytes, places[*found].outputs + 4, static_cast<uint32_t>(signature_count));
      return bytes;
    }
    case Refusal::MapOutOfOrder: {
      if (!map) return std::nullopt;
      for (const NodePlace& place : places) {
        int seen = 0;
        for (uint32_t h = 0; h < FastMatch_MapEntries(layout.folded); ++h) {
          // Block numbers run 1, 2, … in order, so giving the second set entry 3 leaves it out of
          // sequence.
          if (bytes[place.map + h] != 0 && ++seen == 2) {
            bytes[place.map + h] = 3;
            return bytes;
          }
        }
      }
      return std::nullopt;
    }
    case Refusal::TreeTooLarge:
      if (kind != 2) return std::nullopt;
      // Only the root's m is raised; its bytes after the count stay as they were.
      write_le16(&bytes[places[0].tree], static_cast<uint16_t>(kFastMatchMaxTreeSymbols + 1));
      return bytes;
    case Refusal::TreeOutOfOrder: {
      if (kind != 2) return std::nullopt;
      for (const NodePlace& place : places) {
        const uint16_t m = read_le16(&bytes[place.tree]);
        if (m < 2) continue;
        const size_t symbols = place.tree + 2;
        // The first two symbols and their first two targets are swapped together, so each symbol
        // keeps its target and only the order breaks: c2 c1 c0 c3 becomes c1 c2 c0 c3.
        std::swap(bytes[symbols], bytes[symbols + 1]);
        const uint32_t first = get32(bytes, symbols + m);
        set32(bytes, symbols + m, get32(bytes, symbols + m + 4));
        set32(bytes, symbols + m + 4, first);
        return bytes;
      }
      return std::nullopt;
    }
    case Refusal::SymbolOutsideAlphabet: {
      if (kind != 2 || !layout.folded) return std::nullopt;
      for (const NodePlace& place : places) {
        const uint16_t m = read_le16(&bytes[place.tree]);
        if (m == 0) continue;
        // The greatest symbol ends the right spine, so raising it keeps the order.
        size_t start = 0;
        size_t size = m;
        // In pre-order, a subtree of size n holds its middle, then n>>1 left entries, then
        // n-1-(n>>1) right ones. Following right subtrees until one is empty lands on the greatest
        // symbol: for m=4, start moves to 3.
        while (size - 1 - (size >> 1) != 0) {
          start += 1 + (size >> 1);
          size -= 1 + (size >> 1);
        }
        bytes[place.tree + 2 + start] = kFastMatchFoldedSymbols;
        return bytes;
      }
      return std::nullopt;
    }
    case Refusal::TargetNotNode: {
      size_t at = 0;
      if (kind == 1) {
        for (uint32_t s = 0; s < FastMatch_SymbolCount(layout.folded) && at == 0; ++s) {
          // Root's first non-zero entry in the next table; the root's own offset 0 is skipped.
          if (get32(bytes, places[0].next + 4 * s) != 0) at = places[0].next + 4 * s;
        }
      } else if (kind == 2) {
        // The root's first target follows its m symbol bytes; it is a child's offset and therefore
        // non-zero.
        if (read_le16(&bytes[places[0].tree]) != 0) at = places[0].tree + 2 + read_le16(&bytes[places[0].tree]);
      } else if (const auto block = first_block(layout, 0)) {
        for (uint32_t k = 0; k < block->targets && at == 0; ++k) {
          if (get32(bytes, block->at + 4 * k) != 0) at = block->at + 4 * k;
        }
      }
      // Positions inside the description are never 0 here because the header comes first, so 0
      // means no target was found.
      if (at == 0) return std::nullopt;
      set32(bytes, at, get32(bytes, at) + 1);
      return bytes;
    }
    case Refusal::FailNotNode: {
      if (!FastMatch_KindHasFail(kind) || count < 2) return std::nullopt;
      // Node 1's fail is changed by adding one to it.
      set32(bytes, places[1].fail, fail_of(1) + 1);
      return bytes;
    }
    case Refusal::OutputLinkNotNode: {
      if (!FastMatch_KindHasOutputLink(kind)) return std::nullopt;
      // Below the fail offset, as kinds 5 and 6 require, and no node's offset.
      auto found = find_node(layout, [&](uint32_t i) { return kind == 1 || fail_of(i) > 1; });
      if (!found) return std::nullopt;
      // The kind-1 clause takes node 1 outright, since kind 1 stores no fail to compare with.
      set32(bytes, places[*found].output_link, 1);
      return bytes;
    }
    case Refusal::EmptyBlock: {
      const auto block = map ? first_block(layout, 0) : std::nullopt;
      if (!block) return std::nullopt;
      // Zeros every target of the root's first block, while the map entry still points to that
      // block.
      std::fill_n(&bytes[block->at], 4 * block->targets, 0);
      return bytes;
    }
    case Refusal::OutputLinkForward:
      if (kind != 1 || count < 2) return std::nullopt;
      // A link equal to the node's own offset is not below it.
      set32(bytes, places[1].output_link, places[1].offset);
      return bytes;
    case Refusal::FailForward:
      if (!five_six || count < 2) return std::nullopt;
      // A fail equal to the node's own offset is not below it.
      set32(bytes, places[1].fail, places[1].offset);
      return bytes;
    case Refusal::OutputLinkPastFail: {
      if (!five_six) return std::nullopt;
      // A fail link points to a shallower node, which is numbered and placed earlier, so the
      // node's own offset lies above its fail offset.
      auto found = find_node(layout, [&](uint32_t i) { return fail_of(i) != 0; });
      if (!found) return std::nullopt;
      set32(bytes, places[*found].output_link, places[*found].offset);
      return bytes;
    }
    case Refusal::OutputLinkWithoutFail: {
      if (!five_six) return std::nullopt;
      // The first non-root node whose fail is the root gets a non-zero output link.
      auto found = find_node(layout, [&](uint32_t i) { return fail_of(i) == 0; });
      if (!found) return std::nullopt;
      set32(bytes, places[*found].output_link, places[*found].offset);
      return bytes;
    }
    case Refusal::FailCycle:
      // Two nodes failing to each other: the walk from either never reaches the root.
      if (kind < 2 || kind > 4 || count < 3) return std::nullopt;
      // Nodes 1 and 2 are both root children whose real fail is 0; pointing them at each other
      // leaves the root unreachable.
      set32(bytes, places[1].fail, places[2].offset);
      set32(bytes, places[2].fail, places[1].offset);
      return bytes;
  }
  return std::nullopt;
}

}  // namespace

std::span<const Refusal> all_refusals() { return kRefusals; }

const char* refusal_name(Refusal refusal) { return info_of(refusal).name; }

bool refused_by_pre_check(Refusal refusal) { return info_of(refusal).pre_check; }

std::vector<uint8_t> compile(const CompileRequest& request) { return lay_out(request).bytes; }

// The description is laid out exactly as compile does it before the one change is applied.
std::optional<std::vector<uint8_t>> compile_broken(const CompileRequest& request, Refusal refusal,
                                                   uint64_t signature_count) {
  return break_layout(lay_out(request), refusal, signature_count);
}

// A slow reference that compares every start position symbol by symbol, through the same symbol_of
// as the trie. It reports overlapping and repeated matches each time.
std::vector<Hit> naive_search(std::span<const Pattern> patterns, bool case_insensitive, std::string_view data) {
  std::vector<Hit> hits;
  for (const Pattern& pattern : patterns) {
    const std::string_view bytes = pattern.bytes;
    // An empty pattern never matches here; build_trie throws for one instead.
    for (size_t start = 0; !bytes.empty() && start + bytes.size() <= data.size(); ++start) {
      bool same = true;
      for (size_t k = 0; k < bytes.size() && same; ++k) {
        same = symbol_of(static_cast<uint8_t>(data[start + k]), case_insensitive) ==
               symbol_of(static_cast<uint8_t>(bytes[k]), case_insensitive);
      }
      if (same) hits.push_back({start + bytes.size(), pattern.output});
    }
  }
  // Hit's defaulted ordering compares end, then output, so results from separate patterns merge
  // into one sorted list.
  std::sort(hits.begin(), hits.end());
  return hits;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> sample_descriptions() {
  // Overlapping words (each suffix a prefix of another), a root with several high nibbles, bytes
  // that fold and bytes above 0x7F.
  const std::vector<Pattern> patterns = {{"he", 0}, {"She", 1},   {"his", 2}, {"hers", 3},
                                         {"0a", 4}, {"\xE1[", 5}, {"{z}", 6}, {"e", 7}};
  std::vector<std::pair<std::string, std::vector<uint8_t>>> samples;
  // Six kinds times two foldings give twelve samples, built from the same patterns.
  for (uint32_t kind = kFastMatchKindFirst; kind <= kFastMatchKindLast; ++kind) {
    for (bool folded : {false, true}) {
      samples.emplace_back("kind" + std::to_string(kind) + (folded ? "_folded" : "_exact"),
                           compile({patterns, folded, kind}));
    }
  }
  return samples;
}

DescriptionSummary summarize(std::span<const uint8_t> description) {
  // A description shorter than the header yields all-zero fields.
  if (description.size() < kFastMatchHeaderSize) return {};
  return {read_le32(&description[kFastMatchKindOffset]), read_le32(&description[kFastMatchFlagsOffset]),
          read_le32(&description[kFastMatchNodeCountOffset])};
}

}  // namespace fast_match_compiling
