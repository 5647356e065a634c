// The export check of a plug-in: whether a shared object's dynamic symbol table defines a name,
// read from the file's bytes (a read-only mapping) without running or loading anything. Every
// offset, size and count is checked against the bytes before it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kerberos {

// The value (the address relative to the object's load base) of the dynamic symbol `name` (exact,
// case-sensitive) when the image is a 64-bit ELF object of this machine's byte order and the
// symbol is a defined function or object, global or weak. None otherwise: not ELF, another class
// or byte order, a malformed or truncated table, no dynamic symbol table, or the name only
// imported (undefined: it stands for a forwarder, which another object defines).
std::optional<uint64_t> FindExportInDataFileImage(std::span<const std::byte> image, std::string_view name);

}  // namespace kerberos
