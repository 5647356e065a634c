// What a protocol's replay withholds of a tracked TCP conversation: captured bytes that answer
// bytes the drivers kept from the other side, which that side then never sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "replay/conversation_table.h"

namespace nphost::replay {

// One conversation's view. The replay hands it each direction's captured bytes in order (after
// reassembly) and what each receiver got at the stream layer, and delivers what it answers.
class Withholding {
 public:
  virtual ~Withholding() = default;
  // A direction's next captured bytes; the bytes its receiver is to get now (held ones may come
  // later, withheld ones never).
  virtual std::vector<std::uint8_t> pass(bool from_host, std::span<const std::uint8_t> bytes) = 0;
  // What the host's application (by_host) or the peer got at the stream layer since the last call,
  // passed and injected bytes in the order they came.
  virtual void received(bool by_host, std::span<const std::uint8_t> bytes) = 0;
  // At the direction's end (FIN or RST): what it still holds, to deliver as it is.
  virtual std::vector<std::uint8_t> end(bool from_host) = 0;
  // The messages withheld so far.
  virtual std::size_t withheld() const = 0;
  // The messages the drivers made themselves that the host's application (to_host) or the peer
  // got, as told so far.
  virtual std::size_t own(bool to_host) const = 0;
};

// The withholding of a conversation; null: nothing is withheld.
using WithholdRule = std::function<std::unique_ptr<Withholding>(const Conversation& conversation)>;

}  // namespace nphost::replay
