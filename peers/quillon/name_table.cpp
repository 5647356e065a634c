/*
 * Turns a name-resolution request into a scripted answer. requested_name reads the name's byte
 * length and offset from the u32 fields after the message head, checks them against the message
 * and copies the UTF-16 name out. NameTable keeps one answer per name plus a fallback for unknown
 * names, and answer() chooses between them. responder() hands Quillon a copy, so later changes to
 * the table leave it unchanged.
 */
#include "quillon/name_table.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "corbel/kmtoum.h"

namespace peers::quillon {

namespace {

// The three u32 fields follow the head: name length, name offset, data-area size. The offset is
// counted from kNameDataAt, where those fields end.
constexpr size_t kNameLengthAt = sizeof(KmToUmMessageHeader);
constexpr size_t kNameOffsetAt = kNameLengthAt + 4;
constexpr size_t kNameDataAt = kNameLengthAt + 12;

// memcpy allows an unaligned field and reads it in host byte order; the caller must have checked
// that four bytes are there.
ULONG read_u32(const std::vector<UCHAR>& bytes, size_t at) {
  ULONG value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

}  // namespace

std::vector<UCHAR> resolved_address(ULONG address) {
  // 24 bytes less the 4-byte size field leaves 20: 16 zero bytes, then the address in the last 4.
  std::vector<UCHAR> payload(kResolveReplySize - sizeof(ULONG), 0);
  std::memcpy(payload.data() + payload.size() - sizeof address, &address, sizeof address);
  return payload;
}

std::optional<std::u16string> requested_name(const ReceivedMessage& request) {
  const std::vector<UCHAR>& bytes = request.bytes;
  if (bytes.size() < kNameDataAt) return std::nullopt;
  // Summing in 64 bits keeps start + length from wrapping: an offset of 0xFFFFFFFF is rejected,
  // not wrapped to a small start.
  const uint64_t length = read_u32(bytes, kNameLengthAt);
  const uint64_t start = kNameDataAt + uint64_t{read_u32(bytes, kNameOffsetAt)};
  if (length % 2 != 0 || start + length > bytes.size()) return std::nullopt;
  // A length of 6 bytes gives 3 UTF-16 units.
  std::u16string name(length / 2, u'\0');
  std::memcpy(name.data(), bytes.data() + start, length);
  return name;
}

NameTable& NameTable::add(std::u16string name, ULONG address) {
  return add(std::move(name), Answer::immediate(resolved_address(address)));
}

NameTable& NameTable::add(std::u16string name, Answer answer) {
  // Adding a name a second time replaces its answer.
  names_.insert_or_assign(std::move(name), std::move(answer));
  return *this;
}

NameTable& NameTable::otherwise(Answer answer) {
  unknown_ = std::move(answer);
  return *this;
}

Answer NameTable::answer(const ReceivedMessage& request) const {
  const auto name = requested_name(request);
  if (!name) return Answer::failure(STATUS_INVALID_PARAMETER);
  const auto found = names_.find(*name);
  return found == names_.end() ? unknown_ : found->second;
}

Responder NameTable::responder() const {
  // The lambda captures the table by value.
  return [table = *this](const ReceivedMessage& request) { return table.answer(request); };
}

}  // namespace peers::quillon
