// The writer of stored filter expressions: S-expression parsing, the stack capacity a tree needs, and the
// blob layout (header, offset table, node area).

#include "sd87/expression_writer.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "common/bytes.h"
#include "corbel/lang_value.h"

namespace sd87::writer {

namespace {

// Grows the buffer first and then writes into the new two-byte tail, low byte first; put_u32 does
// the same with four bytes.
void put_u16(Bytes& bytes, uint16_t value) {
  bytes.resize(bytes.size() + 2);
  write_le16(bytes.data() + bytes.size() - 2, value);
}

void put_u32(Bytes& bytes, uint32_t value) {
  bytes.resize(bytes.size() + 4);
  write_le32(bytes.data() + bytes.size() - 4, value);
}

// Lowest byte first; bits above count bytes are dropped. A negative number already wrapped to 64
// bits comes out as two's complement, e.g. -1 with count 8 gives eight 0xFF bytes.
Bytes le_bytes(uint64_t number, size_t count) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(number >> (8 * i));
  return bytes;
}

// Maps S-expression names to operator ids. Parser looks names up here, and std::less<> lets it
// search with a string_view. Printer searches by value to print a name back. var, call, convert
// and const are not in this map; both classes spell them separately.
const std::map<std::string, LangOperatorId, std::less<>>& operator_names() {
  static const std::map<std::string, LangOperatorId, std::less<>> names = {
      {"none", LangOpNone},     {"reserved", LangOpReserved},
      {"add", LangOpAdd},       {"sub", LangOpSub},
      {"neg", LangOpNeg},       {"mul", LangOpMul},
      {"div", LangOpDiv},       {"mod", LangOpMod},
      {"cond", LangOpCond},     {"or", LangOpOr},
      {"and", LangOpAnd},       {"not", LangOpNot},
      {"bitor", LangOpBitOr},   {"bitxor", LangOpBitXor},
      {"bitand", LangOpBitAnd}, {"bitnot", LangOpBitNot},
      {"eq", LangOpEq},         {"ne", LangOpNe},
      {"gt", LangOpGt},         {"ge", LangOpGe},
      {"lt", LangOpLt},         {"le", LangOpLe},
      {"shr", LangOpShr},       {"shl", LangOpShl},
  };
  return names;
}

// Recursive-descent reader that appends nodes to a StoredTree in pre-order. A node's index is
// taken before its arguments are parsed, so the root is always 0 and every child index is greater
// than its parent's. Every error goes through fail, which throws MalformedExpression with the
// current character position and the whole text.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // The text must be exactly one parenthesised expression with only blanks around it. The stack
  // capacity is computed last because it needs the finished tree.
  StoredTree parse() {
    StoredTree tree;
    skip_blanks();
    if (at_end() || peek() != '(') fail("an expression must start with '('");
    parse_node(tree);
    skip_blanks();
    if (!at_end()) fail("text after the expression");
    tree.stack_capacity = required_stack_capacity(tree);
    return tree;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw MalformedExpression("malformed expression at character " + std::to_string(position_) + ": " + what +
                              " in \"" + std::string(text_) + "\"");
  }

  bool at_end() const { return position_ >= text_.size(); }
  // No bounds check here: every caller tests at_end first.
  char peek() const { return text_[position_]; }

  void skip_blanks() {
    while (!at_end() && std::isspace(static_cast<unsigned char>(peek())) != 0) ++position_;
  }

  // A run of characters up to a blank or a parenthesis.
  std::string_view atom() {
    skip_blanks();
    const size_t start = position_;
    while (!at_end() && std::isspace(static_cast<unsigned char>(peek())) == 0 && peek() != '(' && peek() != ')' &&
           peek() != '"') {
      ++position_;
    }
    // An empty run is an error, so a '(' or ')' where a name should be fails here, as '()' does.
    if (position_ == start) fail("a name or number expected");
    return text_.substr(start, position_ - start);
  }

  void expect_close() {
    skip_blanks();
    if (at_end() || peek() != ')') fail("')' expected");
    ++position_;
  }

  bool next_is_close() {
    skip_blanks();
    // Hitting the end inside a list throws instead of returning false, so the argument loop in
    // children cannot run past the text.
    if (at_end()) fail("')' missing");
    return peek() == ')';
  }

  bool next_is_number() {
    skip_blanks();
    if (at_end()) return false;
    const char c = peek();
    // Only a look ahead: a leading digit or minus means the optional number after var, call or
    // convert. Anything else, such as '(' or '_', is left for children.
    return std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '-';
  }

  // Decimal (with an optional minus) or 0x hexadecimal, kept as 64 bits.
  uint64_t number(std::string_view word) {
    const bool negative = !word.empty() && word.front() == '-';
    std::string_view digits = negative ? word.substr(1) : word;
    int base = 10;
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
      digits.remove_prefix(2);
      base = 16;
    }
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
      fail("bad number '" + std::string(word) + "'");
    }
    // from_chars into an unsigned value rejects a second sign and fails on magnitudes above 64
    // bits. A leading minus is applied by unsigned wrap-around, so '-1' gives 0xFFFFFFFFFFFFFFFF
    // and '-0x10' gives 0 - 16.
    return negative ? 0 - value : value;
  }

  uint64_t bounded_number(std::string_view word, int64_t low, uint64_t high) {
    const uint64_t value = number(word);
    const bool negative = word.starts_with('-');
    // A negative word is compared with low as a signed value; any other word is compared with high
    // as unsigned. So 'op -3' passes for -128..127, while 'op 200' fails. With low 0, every word
    // below zero fails.
    if ((negative && static_cast<int64_t>(value) < low) || (!negative && value > high)) {
      fail("number out of range '" + std::string(word) + "'");
    }
    return value;
  }

  uint32_t int32_constant(std::string_view word) {
    if (word.find('.') == std::string_view::npos) return static_cast<uint32_t>(bounded_number(word, 0, 0xFFFFFFFF));
    uint32_t address = 0;
    int parts = 0;
    size_t start = 0;
    // The loop runs while start <= size, so a trailing dot produces an empty last part, which
    // fails. The last part is read by clamping dot to the word's end. Each part must be 0..255,
    // and exactly four parts are accepted.
    while (start <= word.size()) {
      const size_t dot = std::min(word.find('.', start), word.size());
      const std::string_view part = word.substr(start, dot - start);
      if (part.empty() || part.starts_with('-')) fail("bad address '" + std::string(word) + "'");
      address = (address << 8) | static_cast<uint32_t>(bounded_number(part, 0, 255));
      ++parts;
      start = dot + 1;
    }
    if (parts != 4) fail("an address has four octets: '" + std::string(word) + "'");
    return address;
  }

  // Reads pairs of hex digits, each through bounded_number with a '0x' prefix, so both cases are
  // accepted. With a separator, exactly one must come between pairs: '00:AA' gives {0x00, 0xAA}.
  // With 0 the pairs run together, and 'abc' fails as odd.
  Bytes hex_bytes(std::string_view word, char separator) {
    Bytes bytes;
    size_t i = 0;
    while (i < word.size()) {
      if (i + 2 > word.size()) fail("odd number of hex digits in '" + std::string(word) + "'");
      bytes.push_back(static_cast<uint8_t>(bounded_number("0x" + std::string(word.substr(i, 2)), 0, 0xFF)));
      i += 2;
      if (separator != 0 && i < word.size()) {
        if (word[i] != separator) fail("octets are separated by '" + std::string(1, separator) + "'");
        ++i;
      }
    }
    return bytes;
  }

  // A quoted ASCII text as UTF-16LE units.
  Bytes text() {
    skip_blanks();
    if (at_end() || peek() != '"') fail("a quoted text expected");
    ++position_;
    Bytes units;
    for (;;) {
      if (at_end()) fail("unterminated text");
      char c = peek();
      ++position_;
      if (c == '"') break;
      if (c == '\\') {
        if (at_end()) fail("unterminated text");
        c = peek();
        ++position_;
        if (c != '"' && c != '\\') fail("only \\\" and \\\\ are escapes");
      }
      if (static_cast<unsigned char>(c) >= 0x80) fail("only ASCII text");
      units.push_back(static_cast<uint8_t>(c));
      units.push_back(0);
    }
    return units;
  }

  uint16_t new_node(StoredTree& tree, int64_t operator_id) {
    // The size is checked before the push, so at most 65536 nodes get indices 0..0xFFFF. Children
    // start at 0, and 0 means an empty slot; that is possible because index 0 is always the root.
    // The id is narrowed to int8_t, and op numbers are bounded to -128..127 to fit.
    if (tree.nodes.size() > 0xFFFF) fail("more nodes than a 16-bit child index reaches");
    tree.nodes.push_back(StoredNode{});
    tree.nodes.back().operator_id = static_cast<int8_t>(operator_id);
    return static_cast<uint16_t>(tree.nodes.size() - 1);
  }

  // A leaf must close right after its value, so any extra argument fails at expect_close.
  uint16_t constant_node(StoredTree& tree, uint32_t type, const Bytes& data) {
    const uint16_t index = new_node(tree, LangOpConst);
    tree.nodes[index].constant = constant_image(type, data);
    expect_close();
    return index;
  }

  // Parses the arguments up to the closing parenthesis into the node's child slots.
  void children(StoredTree& tree, uint16_t index) {
    // Slots fill in argument order, and '_' leaves a slot at 0 but still uses it up. So in (or _ _
    // (var 1)) the child lands in slot 2. Any argument beyond kLangNodeChildren fails.
    size_t slot = 0;
    while (!next_is_close()) {
      if (slot == kLangNodeChildren) fail("more than three arguments");
      if (peek() == '(') {
        const uint16_t child = parse_node(tree);
        tree.nodes[index].children[slot] = child;
      } else if (atom() != "_") {
        fail("an argument is an expression or '_'");
      }
      ++slot;
    }
    expect_close();
  }

  // The node starting at '('; returns its index.
  uint16_t parse_node(StoredTree& tree) {
    // Entered only with the current character at '(', which parse and children check first.
    ++position_;  // '('
    const std::string_view name = atom();
    if (name == "i64") return constant_node(tree, LangTypeInt64, le_bytes(number(atom()), 8));
    if (name == "i32") return constant_node(tree, LangTypeInt32, le_bytes(int32_constant(atom()), 4));
    if (name == "mac") {
      Bytes octets = hex_bytes(atom(), ':');
      if (octets.size() != 6) fail("a MAC address has six octets");
      // Octets are stored reversed: 00:11:22:33:44:55 becomes 55 44 33 22 11 00. Printer reverses
      // them again on output.
      std::reverse(octets.begin(), octets.end());
      return constant_node(tree, LangTypeMac, octets);
    }
    if (name == "str") return constant_node(tree, LangTypeString, text());
    if (name == "bytes") {
      // (bytes) with no digits gives an image with length 0, which still carries four zero data
      // bytes of capacity.
      if (next_is_close()) return constant_node(tree, LangTypeBytes, {});
      return constant_node(tree, LangTypeBytes, hex_bytes(atom(), 0));
    }
    // (const) makes a constant node with no image at all, unlike (bytes), whose image is never
    // empty.
    if (name == "const") {
      const uint16_t index = new_node(tree, LangOpConst);
      expect_close();
      return index;
    }

    int64_t operator_id;
    bool numbered = false;  // takes an optional number as its constant
    if (name == "var") {
      operator_id = LangOpVariable;
      numbered = true;
    } else if (name == "call") {
      operator_id = LangOpCall;
      numbered = true;
    } else if (name == "convert") {
      operator_id = LangOpConvert;
      numbered = true;
    } else if (name == "op") {
      // op sets any id in the int8_t range by number, including ids that have names; Printer
      // prints those by name, so 'op 14' can come back as 'and'.
      operator_id = static_cast<int64_t>(bounded_number(atom(), -128, 127));
    } else {
      const auto found = operator_names().find(name);
      if (found == operator_names().end()) fail("unknown operator '" + std::string(name) + "'");
      operator_id = found->second;
    }
    const uint16_t index = new_node(tree, operator_id);
    // Only var, call and convert may carry a leading number, stored as an Int64 image; without one
    // their constant stays empty.
    if (numbered && next_is_number())
      tree.nodes[index].constant = constant_image(LangTypeInt64, le_bytes(number(atom()), 8));
    children(tree, index);
    return index;
  }

  std::string_view text_;
  size_t position_ = 0;
};

}  // namespace

// The image is four u32 fields — type, length, a zero, and capacity = max(length, 4) — then the
// data, zero-padded to sizeof(LangValue) + capacity. One byte 0xAB gives capacity 4 and a 20-byte
// image. Printer reads the data back at sizeof(LangValue).
Bytes constant_image(uint32_t type, const Bytes& data) {
  const auto length = static_cast<uint32_t>(data.size());
  const uint32_t capacity = std::max<uint32_t>(length, 4);
  Bytes image;
  put_u32(image, type);
  put_u32(image, length);
  put_u32(image, 0);
  put_u32(image, capacity);
  image.insert(image.end(), data.begin(), data.end());
  image.resize(sizeof(LangValue) + capacity, 0);
  return image;
}

// Gives the most values waiting at once during evaluation. Children are taken in slot order: each
// child's own need is added to the values its earlier siblings left. The child's result then waits
// as one more value, except under and/or, which push nothing. In (add (i64 1) (add (i64 2) (i64
// 3))) the inner add needs 2 on top of 1 waiting, giving 3. Leaves need 0.
uint32_t required_stack_capacity(const StoredTree& tree) {
  if (tree.nodes.empty()) return 0;
  std::vector<bool> visited(tree.nodes.size(), false);
  std::function<uint32_t(uint16_t)> need = [&](uint16_t index) -> uint32_t {
    // An index past the end or a second visit, from a shared node or a cycle, throws
    // invalid_argument. visited also limits the recursion to one call per node. Zero slots are
    // skipped as empty, so index 0 is entered only as the root.
    if (index >= tree.nodes.size() || visited[index]) throw std::invalid_argument("not a proper tree");
    visited[index] = true;
    const StoredNode& node = tree.nodes[index];
    const bool lazy = node.operator_id == LangOpAnd || node.operator_id == LangOpOr;
    uint32_t waiting = 0;  // values this node has pushed so far
    uint32_t most = 0;
    for (uint16_t child : node.children) {
      if (child == 0) continue;
      most = std::max(most, waiting + need(child));
      if (!lazy) most = std::max(most, ++waiting);
    }
    return most;
  };
  return need(0);
}

// The blob is a header (magic, node count, stack capacity), one u32 offset per node, then the node
// area. Each node is 10 fixed bytes — kind, operator, three u16 children, u16 constant length —
// then its constant. Offsets count from the start of the area, so the second node of (not (i64 1))
// is at 10. The optional offset, constant_length and node_count replace the computed values when
// set, even where they disagree with the content.
Bytes StoredTree::build() const {
  Bytes area;
  std::vector<uint32_t> offsets;
  for (const StoredNode& node : nodes) {
    offsets.push_back(node.offset.value_or(static_cast<uint32_t>(area.size())));
    area.push_back(static_cast<uint8_t>(node.kind));
    area.push_back(static_cast<uint8_t>(node.operator_id));
    for (uint16_t child : node.children) put_u16(area, child);
    put_u16(area, node.constant_length.value_or(static_cast<uint16_t>(node.constant.size())));
    area.insert(area.end(), node.constant.begin(), node.constant.end());
  }
  Bytes blob;
  put_u32(blob, magic);
  put_u32(blob, node_count.value_or(static_cast<uint32_t>(nodes.size())));
  put_u32(blob, stack_capacity);
  for (uint32_t offset : offsets) put_u32(blob, offset);
  blob.insert(blob.end(), area.begin(), area.end());
  return blob;
}

StoredTree parse_expression(std::string_view text) { return Parser(text).parse(); }

namespace {

// Reads stored bytes back into the writer's own S-expression spelling, checking bounds at every
// step. Any node that no S-expression would produce makes node return false, and out may then hold
// a partial text.
class Printer {
 public:
  explicit Printer(std::span<const uint8_t> stored) : stored_(stored) {}

  // Prints the node at `index` and below; false for what no S-expression gives.
  bool node(uint32_t index, std::string& out, unsigned depth = 0) {
    if (stored_.size() < kLangTreeHeaderSize || depth > kMaxDepth) return false;
    // The node count is at byte 4, and the offset table follows the header. Offsets are relative
    // to the table's end, as build writes them. Both are re-read on each call.
    const uint32_t count = read_le32(stored_.data() + 4);
    const uint64_t table_end = kLangTreeHeaderSize + 4ull * count;
    if (index >= count || table_end > stored_.size()) return false;
    const uint64_t at = table_end + read_le32(stored_.data() + kLangTreeHeaderSize + 4ull * index);
    if (at + kLangNodeFixedSize > stored_.size()) return false;
    // A proper tree reaches each node once; this also keeps shared nodes from multiplying the work.
    if (!visited_.insert(index).second) return false;
    const uint8_t* fixed = stored_.data() + at;
    const auto operator_id = static_cast<int8_t>(fixed[1]);
    const uint16_t length = read_le16(fixed + 8);
    // Only kind 0 is printed, since the parser never sets another kind; the constant must also fit
    // inside the bytes.
    if (fixed[0] != 0 || at + kLangNodeFixedSize + length > stored_.size()) return false;
    const std::span<const uint8_t> constant(fixed + kLangNodeFixedSize, length);
    // A constant node with an empty constant prints as (const); otherwise its constant must decode
    // as a leaf image.
    if (operator_id == LangOpConst) return constant.empty() ? (out += "(const)", true) : leaf(constant, out);

    const auto named = std::ranges::find(operator_names(), operator_id, [](const auto& entry) { return entry.second; });
    const bool numbered = operator_id == LangOpVariable || operator_id == LangOpCall || operator_id == LangOpConvert;
    if (numbered) {
      out += operator_id == LangOpVariable ? "(var" : operator_id == LangOpCall ? "(call" : "(convert";
      if (!constant.empty()) {
        // A numbered operator's constant must be exactly an Int64 image with 8 data bytes, the
        // only form the parser gives these operators.
        if (constant.size() != sizeof(LangValue) + 8 || read_le32(constant.data()) != LangTypeInt64) return false;
        out.append(" ").append(std::to_string(static_cast<int64_t>(read_le64(constant.data() + sizeof(LangValue)))));
      }
    } else {
      if (!constant.empty()) return false;
      out += named != operator_names().end() ? "(" + named->first : "(op " + std::to_string(operator_id);
    }
    // Trailing empty slots are dropped, while inner ones print as '_', mirroring how children
    // fills slots. (or _ _ (var 1)) keeps both underscores, and (add a b) prints no third slot.
    size_t last = kLangNodeChildren;
    while (last > 0 && read_le16(fixed + 2 + 2 * (last - 1)) == 0) --last;
    for (size_t slot = 0; slot < last; ++slot) {
      const uint16_t child = read_le16(fixed + 2 + 2 * slot);
      out += ' ';
      if (child == 0)
        out += '_';
      else if (!node(child, out, depth + 1))
        return false;
    }
    out += ')';
    return true;
  }

 private:
  // Deeper trees are not printed: the recursion stays bounded whatever the bytes.
  static constexpr unsigned kMaxDepth = 256;

  static bool leaf(std::span<const uint8_t> image, std::string& out) {
    if (image.size() < sizeof(LangValue)) return false;
    const uint32_t type = read_le32(image.data());
    const uint32_t length = read_le32(image.data() + 4);
    // Only the declared length, the type and the length each type needs are checked here.
    // Capacity, the zero field and the padding are caught by the rewrite in print_expression.
    if (length > image.size() - sizeof(LangValue)) return false;
    const uint8_t* data = image.data() + sizeof(LangValue);
    char hex[3];
    switch (type) {
      case LangTypeInt64:
        if (length != 8) return false;
        out += "(i64 " + std::to_string(static_cast<int64_t>(read_le64(data))) + ")";
        return true;
      case LangTypeInt32:
        if (length != 4) return false;
        out += "(i32 " + std::to_string(read_le32(data)) + ")";
        return true;
      case LangTypeMac:
        if (length != 6) return false;
        out += "(mac ";
        // MAC octets are printed last-stored first, undoing the parser's reversal, as lowercase
        // hex.
        for (int i = 5; i >= 0; --i) {
          std::snprintf(hex, sizeof hex, "%02x", data[i]);
          out += hex;
          if (i != 0) out += ':';
        }
        out += ')';
        return true;
      case LangTypeString:
        if (length % 2 != 0) return false;
        out += "(str \"";
        for (uint32_t i = 0; i < length; i += 2) {
          const char c = static_cast<char>(data[i]);
          // Each unit must be an ASCII byte followed by a zero. Quotes and backslashes are escaped
          // again, so the text parses back to the same units.
          if (data[i + 1] != 0 || data[i] >= 0x80) return false;
          if (c == '"' || c == '\\') out += '\\';
          out += c;
        }
        out += "\")";
        return true;
      case LangTypeBytes:
        out += "(bytes";
        if (length != 0) out += ' ';
        for (uint32_t i = 0; i < length; ++i) {
          std::snprintf(hex, sizeof hex, "%02x", data[i]);
          out += hex;
        }
        out += ')';
        return true;
      default:
        return false;
    }
  }

  std::span<const uint8_t> stored_;
  std::set<uint32_t> visited_;
};

}  // namespace

std::optional<std::string> print_expression(std::span<const uint8_t> stored) {
  std::string text;
  if (!Printer(stored).node(0, text)) return std::nullopt;
  // Shared nodes, unusual offsets, a stack capacity other than the computed one: the text would give
  // other bytes.
  try {
    // Besides the cases above, this catches a different magic, a node that the root never reaches
    // and padding bytes that differ, none of which node checks. The comparison is byte for byte
    // with what the writer makes from the printed text.
    if (write_expression(text) != Bytes(stored.begin(), stored.end())) return std::nullopt;
  } catch (const MalformedExpression&) {
    return std::nullopt;
  }
  return text;
}

Bytes write_expression(std::string_view text) { return parse_expression(text).build(); }

}  // namespace sd87::writer
