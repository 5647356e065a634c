// The telemetry base's record builders and the name trie's encoder. See sd87/telemetry_writer.h.

#include "sd87/telemetry_writer.h"

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

namespace sd87::writer {

namespace {

// Writes `value` little-endian into four bytes that already exist. bytes.at throws if they run
// past the end.
void set_le32(Bytes& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<uint8_t>(value >> (8 * i));
}

// Copies the text and appends one zero when `terminated` is set.
Bytes text_bytes(std::string_view text, bool terminated) {
  Bytes bytes(text.begin(), text.end());
  if (terminated) bytes.push_back(0);
  return bytes;
}

// The trie of the reversed names, as the encoder builds it.
struct TrieNode {
  // Set on the node where a name ends, holding that name's flags.
  std::optional<uint8_t> flags;  // a name ends here
  // Children keyed by byte. The map keeps them in ascending order, so entries are always written
  // in character order.
  std::map<uint8_t, std::unique_ptr<TrieNode>> children;
  // Counts the names whose reversed path passes through or ends at this node. The root counts
  // every name.
  size_t names = 0;  // in this subtree
};

// The characters and flags of the one name below `node` (whose subtree holds exactly one).
void single_name(const TrieNode* node, Bytes& tail, uint8_t& flags) {
  // The subtree holds one name, so each node without flags on the way has exactly one child. The
  // loop follows it and collects the characters in trie order, which is the name reversed.
  while (!node->flags) {
    const auto& [character, child] = *node->children.begin();
    tail.push_back(character);
    node = child.get();
  }
  flags = *node->flags;
}

// Lays the trie out as bytes. Offsets written into entries are positions in bytes_ plus base_, so
// they are relative to wherever the caller places the bytes.
class Encoder {
 public:
  Encoder(TrieForm form, uint32_t base) : form_(form), base_(base) {}

  // Writes the node and everything below it; returns the node's reference length.
  uint32_t node(const TrieNode& node) {
    const size_t start = bytes_.size();
    const uint32_t count = static_cast<uint32_t>(node.children.size() + (node.flags ? 1 : 0));
    append_le32(bytes_, count);
    bytes_.resize(bytes_.size() + size_t{count} * kNameTrieEntrySize, 0);
    size_t entry = start + kNameTrieNodeHeaderSize;
    if (node.flags) {
      const Bytes terminal = {0, *node.flags};
      put_entry(entry, 0, kNameTrieKindTail, terminal);
      entry += kNameTrieEntrySize;
    }
    for (const auto& [character, child] : node.children) {
      // In the Tails form, a child whose subtree holds one name becomes a single tail entry: its
      // character, then the rest of that name reversed, 0 and the flags. For example, names "ab"
      // and "cb" reverse to "ba" and "bc". The root's 'b' child holds two names and is written as
      // a node, while its 'a' and 'c' children become tails {0, flags}. The Chains form writes a
      // node for every character.
      if (form_ == TrieForm::Tails && child->names == 1) {
        Bytes tail;
        uint8_t flags = 0;
        single_name(child.get(), tail, flags);
        tail.push_back(0);
        tail.push_back(flags);
        put_entry(entry, character, kNameTrieKindTail, tail);
      } else {
        // The child's start is noted before the recursion because the child writes itself at the
        // current end of bytes_.
        const size_t child_start = bytes_.size();
        const uint32_t length = this->node(*child);
        write_entry(entry, character, kNameTrieKindNode, length, offset_of(child_start));
      }
      entry += kNameTrieEntrySize;
    }
    // The node's reference length: its header plus all its entries.
    return static_cast<uint32_t>(kNameTrieNodeHeaderSize + size_t{count} * kNameTrieEntrySize);
  }

  Bytes& bytes() { return bytes_; }
  // Adds base_ to a position in bytes_, giving the offset the entry stores.
  uint32_t offset_of(size_t at) const { return static_cast<uint32_t>(base_ + at); }

 private:
  // Appends `part` at the end and points the entry at it, with the part's size as the length.
  void put_entry(size_t at, uint8_t character, uint8_t kind, const Bytes& part) {
    const size_t part_start = bytes_.size();
    bytes_.insert(bytes_.end(), part.begin(), part.end());
    write_entry(at, character, kind, static_cast<uint32_t>(part.size()), offset_of(part_start));
  }

  // Entry layout: byte 0 is the character, byte 1 the kind, bytes 2 to 5 the length and bytes 6 to
  // 9 the offset, both little-endian.
  void write_entry(size_t at, uint8_t character, uint8_t kind, uint32_t length, uint32_t offset) {
    bytes_.at(at) = character;
    bytes_.at(at + 1) = kind;
    set_le32(bytes_, at + 2, length);
    set_le32(bytes_, at + 6, offset);
  }

  TrieForm form_;
  uint32_t base_;
  Bytes bytes_;
};

}  // namespace

TelemetryAddressListRecord& TelemetryAddressListRecord::name(std::string_view text, bool terminated) {
  return with_blob(kTelemetryAddressListNameRef, text_bytes(text, terminated));
}

// Each address becomes four little-endian bytes, in the given order.
TelemetryAddressListRecord& TelemetryAddressListRecord::ipv4_addresses(const std::vector<uint32_t>& addresses) {
  Bytes bytes;
  for (uint32_t address : addresses) append_le32(bytes, address);
  return with_blob(kTelemetryIPv4AddressesRef, bytes);
}

// Eight bytes per range: first, then last, each little-endian.
TelemetryAddressListRecord& TelemetryAddressListRecord::ipv4_ranges(const std::vector<IPv4Span>& ranges) {
  Bytes bytes;
  for (const IPv4Span& range : ranges) {
    append_le32(bytes, range.first);
    append_le32(bytes, range.last);
  }
  return with_blob(kTelemetryIPv4RangesRef, bytes);
}

// The raw bytes of each address, back to back in the given order.
TelemetryAddressListRecord& TelemetryAddressListRecord::ipv6_addresses(const std::vector<IPv6Bytes>& addresses) {
  Bytes bytes;
  for (const IPv6Bytes& address : addresses) bytes.insert(bytes.end(), address.begin(), address.end());
  return with_blob(kTelemetryIPv6AddressesRef, bytes);
}

// For each range, the first address's bytes followed by the last's.
TelemetryAddressListRecord& TelemetryAddressListRecord::ipv6_ranges(const std::vector<IPv6Span>& ranges) {
  Bytes bytes;
  for (const IPv6Span& range : ranges) {
    bytes.insert(bytes.end(), range.first.begin(), range.first.end());
    bytes.insert(bytes.end(), range.last.begin(), range.last.end());
  }
  return with_blob(kTelemetryIPv6RangesRef, bytes);
}

// Inserts each name reversed, so names sharing a suffix share a path. Zero bytes are refused
// because a zero ends a tail when decoding. A name given twice is refused when its end node
// already holds flags. An empty name ends at the root itself.
EncodedTrie encode_name_trie(const std::vector<TrieName>& names, TrieForm form, uint32_t base) {
  TrieNode root;
  for (const TrieName& name : names) {
    if (name.name.find('\0') != std::string::npos) throw std::invalid_argument("a trie name cannot hold a zero byte");
    TrieNode* node = &root;
    ++node->names;
    for (auto character = name.name.rbegin(); character != name.name.rend(); ++character) {
      auto& child = node->children[static_cast<uint8_t>(*character)];
      if (!child) child = std::make_unique<TrieNode>();
      node = child.get();
      ++node->names;
    }
    if (node->flags) throw std::invalid_argument("the name '" + name.name + "' is given twice");
    node->flags = name.flags;
  }
  Encoder encoder(form, base);
  // Encoding starts at the root, so the root's entries open the bytes and its header sits at
  // offset `base`.
  const uint32_t root_length = encoder.node(root);
  // The name count is names.size(), which matches the names stored because duplicates throw
  // earlier.
  return {std::move(encoder.bytes()), root_length, static_cast<uint32_t>(names.size())};
}

namespace {

// Walks one node's entries. A node entry pushes its character onto `reversed`, recurses into the
// child and pops the character afterwards. A tail entry forms a name from the prefix, its
// character when nonzero, and the tail bytes up to their zero. The flags byte follows that zero,
// and the name is reversed back before it is stored.
void decode_node(const NameTrie& trie, BlobRef ref, std::string& reversed, DecodedTrie& out, bool& tail_branch) {
  const UCHAR* node = trie.variable_part + ref.offset;
  const ULONG count = read_le32(node);
  for (ULONG i = 0; i < count; ++i) {
    const UCHAR* entry = node + kNameTrieNodeHeaderSize + ULONG64{i} * kNameTrieEntrySize;
    const UCHAR character = entry[0];
    const BlobRef part = {read_le32(entry + 2), read_le32(entry + 6)};
    const UCHAR* bytes = trie.variable_part + part.offset;
    if (entry[1] == kNameTrieKindNode) {
      reversed.push_back(static_cast<char>(character));
      decode_node(trie, part, reversed, out, tail_branch);
      reversed.pop_back();
      continue;
    }
    std::string name = reversed;
    if (character != 0) {
      name.push_back(static_cast<char>(character));
      // Only the Tails form writes a tail entry with a nonzero character, so seeing one marks the
      // trie as Tails.
      tail_branch = true;
    }
    ULONG at = 0;
    while (bytes[at] != 0) name.push_back(static_cast<char>(bytes[at++]));
    out.names.push_back({std::string(name.rbegin(), name.rend()), bytes[at + 1]});
  }
}

}  // namespace

DecodedTrie decode_name_trie(const NameTrie& trie) {
  DecodedTrie out{{}, TrieForm::Tails};
  std::string reversed;
  bool tail_branch = false;
  decode_node(trie, trie.root, reversed, out, tail_branch);
  // With no tail-branch entry, the names decode as Chains. A trie holding only the empty name
  // therefore reads as Chains whichever form encoded it; an empty trie stays Tails.
  if (!out.names.empty() && !tail_branch) out.form = TrieForm::Chains;
  return out;
}

TelemetryDNSListRecord& TelemetryDNSListRecord::names(const std::vector<TrieName>& names, TrieForm form) {
  // The base is the variable part's current size, so the trie's offsets match the position where
  // trie() appends it.
  return trie(encode_name_trie(names, form, static_cast<uint32_t>(variable_part().size())));
}

TelemetryDNSListRecord& TelemetryDNSListRecord::trie(EncodedTrie trie) {
  // Pads the bytes with zeros to at least kNameTrieNodeFirstEntryEnd before appending.
  if (trie.bytes.size() < kNameTrieNodeFirstEntryEnd) trie.bytes.resize(kNameTrieNodeFirstEntryEnd, 0);
  const uint32_t base = append(trie.bytes);
  // The root reference gets the encoder's root length and the offset that append returned.
  set_blob_ref(kTelemetryDNSListRootRef, {trie.root_length, base});
  return name_count(trie.names);
}

TelemetryDNSListRecord& TelemetryDNSListRecord::list_name(std::string_view text, bool terminated) {
  return with_blob(kTelemetryDNSListNameRef, text_bytes(text, terminated));
}

}  // namespace sd87::writer
