// The writer of stored filter expressions: a readable S-expression becomes the blob an access
// rule record carries, with the value-stack capacity the loader requires computed from the tree. The parsed
// tree stays editable before it is written, so tests can break it in the ways the loader must refuse (shared
// nodes, cycles, offsets beyond the blob, short constants).
//
//   (and (eq (var 5) (i32 6)) (ge (var 7) (i64 1024)))
//
// Leaves: (i64 N), (i32 N) or (i32 a.b.c.d), (mac 00:11:22:33:44:55) in wire order, (str "text") (ASCII, \"
// and \\ escapes), (bytes 0a0b0c) in hex. (const) is a constant node without a constant. (var [ID]) and (call
// [ID] args...) take an optional number, stored as the node's 64-bit constant; so does (convert [TYPE] x).
// Every other operator by its name: none, reserved, add, sub, neg, mul, div, mod, cond, or, and, not, bitor,
// bitxor, bitand, bitnot, eq, ne, gt, ge, lt, le, shr, shl; (op ID args...) gives any operator id (-128 to
// 127). An argument `_` leaves its child slot empty. At most three arguments.
//
// Ordinary C++: values, std::vector, exceptions for malformed input.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sd87/expression_format.h"

namespace sd87::writer {

using Bytes = std::vector<uint8_t>;

// A malformed S-expression: the text says what is wrong and at which character.
class MalformedExpression : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// One stored node. The writer lays the nodes out one after the other in index order.
struct StoredNode {
  int8_t kind = 0;
  int8_t operator_id = 0;
  std::array<uint16_t, kLangNodeChildren> children{};  // node indices, 0 = none
  Bytes constant;                                      // the image; empty = no constant
  std::optional<uint16_t> constant_length;             // L when it should differ from the image's size
  std::optional<uint32_t> offset;                      // the offset-table entry, when not where the node lies
};

struct StoredTree {
  uint32_t magic = kLangTreeMagic;
  std::optional<uint32_t> node_count;  // N when it should differ from nodes.size()
  uint32_t stack_capacity = 0;         // D
  std::vector<StoredNode> nodes;       // node 0 is the root

  Bytes build() const;
};

// The image of a constant: the LangValue header (type, length, offset 0, capacity max(length, 4)) and the
// data, zero-padded to the capacity.
Bytes constant_image(uint32_t type, const Bytes& data);

// The tree of an S-expression, nodes in pre-order (so node 0 is the root), with its stack capacity set to
// what evaluation needs. Throws MalformedExpression.
StoredTree parse_expression(std::string_view text);

// The largest number of values waiting on the value stack at once while `tree` evaluates: each operator other
// than And and Or pushes its present children one after the other, which wait while the later ones evaluate;
// And and Or take theirs one at a time without pushing. Throws std::invalid_argument for a tree that is not a
// proper tree.
uint32_t required_stack_capacity(const StoredTree& tree);

// parse_expression(text).build().
Bytes write_expression(std::string_view text);

// The S-expression write_expression turns back into these same bytes; nullopt when there is none (a
// tree this writer would lay out differently, a node kind other than 0, a constant no leaf gives, a text
// that is not plain ASCII, bytes that are no tree).
std::optional<std::string> print_expression(std::span<const uint8_t> stored);

}  // namespace sd87::writer
