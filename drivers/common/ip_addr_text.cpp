// Address texts, written character by character so that one body serves char and WCHAR buffers:
// the kernel's printf-like routines come in one width each.

#include "common/ip_addr_text.h"

#include "common/bytes.h"

namespace {

// The families of an address, as the drivers' records store them.
constexpr USHORT kFamilyUnspecified = 0;
constexpr USHORT kFamilyIPv4 = 2;
constexpr USHORT kFamilyIPv6 = 23;

constexpr ULONG kIPv6Groups = 8;
// An IPv4 address inside an IPv6 one (::a.b.c.d, ::ffff:a.b.c.d) takes the place of the last two
// groups.
constexpr ULONG kGroupsBeforeEmbeddedIPv4 = 6;
constexpr ULONG kEmbeddedIPv4Offset = 12;

// Appends to a buffer of `chars` characters, dropping what does not fit; the text is
// NUL-terminated after every step, so a cut text is a whole string too.
template <typename CharT>
struct TextWriter {
  CharT* text;
  SIZE_T chars;
  SIZE_T length;

  TextWriter(CharT* buffer, SIZE_T buffer_chars) : text(buffer), chars(buffer_chars), length(0) {
    if (chars != 0) text[0] = 0;
  }

  void put(char c) {
    if (length + 1 >= chars) return;
    text[length++] = static_cast<CharT>(c);
    text[length] = 0;
  }

  void put(const char* piece) {
    for (; *piece != 0; ++piece) put(*piece);
  }

  // Lower-case digits without leading zeros; "0" for zero.
  void put_number(USHORT value, USHORT base) {
    char digits[16];  // a USHORT has at most 16 binary digits
    ULONG count = 0;
    do {
      digits[count++] = "0123456789abcdef"[value % base];
      value = static_cast<USHORT>(value / base);
    } while (value != 0);
    while (count != 0) put(digits[--count]);
  }

  // Four bytes as a dotted quad, in their order.
  void put_dotted_quad(const UCHAR* octets) {
    for (ULONG i = 0; i < 4; ++i) {
      if (i != 0) put('.');
      put_number(octets[i], 10);
    }
  }
};

bool all_zero(const UCHAR* bytes, ULONG count) {
  for (ULONG i = 0; i < count; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

template <typename CharT>
void write_ipv6(const UCHAR* address, TextWriter<CharT>& writer) {
  USHORT groups[kIPv6Groups];
  for (ULONG i = 0; i < kIPv6Groups; ++i) groups[i] = static_cast<USHORT>((address[2 * i] << 8) | address[2 * i + 1]);

  writer.put('[');
  ULONG written_groups = kIPv6Groups;
  const bool embeds_ipv4 = all_zero(address, 10) && (groups[5] == 0 || groups[5] == 0xFFFF);
  if (embeds_ipv4) {
    // The unspecified and loopback addresses keep their usual short forms.
    if (all_zero(address + 10, 5) && address[15] <= 1) {
      writer.put(address[15] == 0 ? "::]" : "::1]");
      return;
    }
    written_groups = kGroupsBeforeEmbeddedIPv4;
  }

  // The longest run of zero groups is compressed; a single group counts, and the later of equal
  // runs wins.
  ULONG run_start = written_groups;
  ULONG run_length = 0;
  for (ULONG i = 0; i < written_groups;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    ULONG end = i;
    while (end < written_groups && groups[end] == 0) ++end;
    if (end - i >= run_length) {
      run_start = i;
      run_length = end - i;
    }
    i = end;
  }

  for (ULONG i = 0; i < written_groups; ++i) {
    if (i == run_start) {
      writer.put(i == 0 ? "::" : ":");
      i += run_length - 1;
      continue;
    }
    writer.put_number(groups[i], 16);
    if (i != kIPv6Groups - 1) writer.put(':');
  }
  if (embeds_ipv4) {
    writer.put_dotted_quad(address + kEmbeddedIPv4Offset);
  }
  writer.put(']');
}

}  // namespace

template <typename CharT>
CharT* IPAddrToStringT(const UCHAR* address, USHORT family, CharT* text, SIZE_T chars) {
  TextWriter<CharT> writer(text, chars);
  switch (family) {
    case kFamilyUnspecified:
      writer.put("<unspecified>");
      break;
    case kFamilyIPv4: {
      // Host order: the most significant byte is the first octet.
      const ULONG value = read_le32(address);
      const UCHAR octets[] = {static_cast<UCHAR>(value >> 24), static_cast<UCHAR>(value >> 16),
                              static_cast<UCHAR>(value >> 8), static_cast<UCHAR>(value)};
      writer.put_dotted_quad(octets);
      break;
    }
    case kFamilyIPv6:
      write_ipv6(address, writer);
      break;
    default:
      writer.put("<Unsupported address family>");
      break;
  }
  return text;
}

template <typename CharT>
CharT* IPv6AddrToStringT(const UCHAR* address, CharT* text, SIZE_T chars) {
  TextWriter<CharT> writer(text, chars);
  write_ipv6(address, writer);
  return text;
}

template char* IPAddrToStringT<char>(const UCHAR*, USHORT, char*, SIZE_T);
template WCHAR* IPAddrToStringT<WCHAR>(const UCHAR*, USHORT, WCHAR*, SIZE_T);
template char* IPv6AddrToStringT<char>(const UCHAR*, char*, SIZE_T);
template WCHAR* IPv6AddrToStringT<WCHAR>(const UCHAR*, WCHAR*, SIZE_T);
