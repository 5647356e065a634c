// The shared list of registered firewall products.
#include "base/firewall_products.h"

#include <unistd.h>

#include <atomic>
#include <charconv>

#include "base/service_table.h"
#include "base/shared_state.h"

namespace platform::firewall {
namespace {

// Every parse error carries the 1-based line number in this fixed prefix, which the tests match by
// substring.
MalformedList malformed(size_t line, const std::string& what) {
  return MalformedList("firewall product list, line " + std::to_string(line) + ": " + what);
}

template <typename Number>
bool parse_number(std::string_view text, Number& number) {
  const auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The text is accepted only when it is non-empty and from_chars consumed all of it without
  // error, so trailing characters and values out of range for Number are refused.
  return !text.empty() && error == std::errc{} && at == text.data() + text.size();
}

// Cuts the text before the next space off `rest`; false when there is no space.
bool next_field(std::string_view& rest, std::string_view& field) {
  // Two spaces in a row yield an empty field, which the number parse then refuses.
  const size_t space = rest.find(' ');
  if (space == std::string_view::npos) return false;
  field = rest.substr(0, space);
  rest.remove_prefix(space + 1);
  return true;
}

std::vector<Registration> live(std::vector<Registration> registrations) {
  // Keeps, in order, only the registrations whose owner services::process_runs reports as running.
  std::erase_if(registrations,
                [](const Registration& registration) { return !services::process_runs(registration.owner); });
  return registrations;
}

}  // namespace

// Each line reads "<id> <owner> <categories> <name>" and ends in a line feed. The name is the rest
// of the line and may hold spaces or be empty. categories is - or a comma list of 0 to 3, and
// owner must be positive. Empty text gives an empty list.
std::vector<Registration> parse_list(std::string_view text) {
  std::vector<Registration> registrations;
  size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) throw malformed(line_number, "the last line has no line feed");
    std::string_view rest = text.substr(0, end);
    text.remove_prefix(end + 1);
    std::string_view id;
    std::string_view owner;
    std::string_view categories;
    Registration registration;
    if (!next_field(rest, id) || !next_field(rest, owner) || !next_field(rest, categories)) {
      throw malformed(line_number, "not \"<id> <owner> <categories> <name>\"");
    }
    if (!parse_number(id, registration.id)) throw malformed(line_number, "the id is not a number");
    if (!parse_number(owner, registration.owner) || registration.owner <= 0) {
      throw malformed(line_number, "the owner is not a process ID");
    }
    if (categories != "-") {
      while (true) {
        const size_t comma = categories.find(',');
        int category = 0;
        // With no comma left, substr takes the rest whole; a trailing comma leaves an empty piece,
        // so "0," fails.
        if (!parse_number(categories.substr(0, comma), category) || category < 0 || category > 3) {
          throw malformed(line_number, "a category is not 0 to 3");
        }
        registration.categories.push_back(category);
        if (comma == std::string_view::npos) break;
        categories.remove_prefix(comma + 1);
      }
    }
    registration.name = std::string(rest);
    registrations.push_back(std::move(registration));
  }
  return registrations;
}

// The inverse of the category field: {0, 2} becomes "0,2" and an empty list becomes "-", so
// parse_list reads it back unchanged.
std::string category_text(const std::vector<int>& categories) {
  std::string text;
  for (const int category : categories) text += (text.empty() ? "" : ",") + std::to_string(category);
  return text.empty() ? "-" : text;
}

// Every line ends in a line feed, as parse_list requires; a name holding a line feed would split
// its line, which add refuses up front.
std::string format_list(const std::vector<Registration>& registrations) {
  std::string text;
  for (const Registration& registration : registrations) {
    text += std::to_string(registration.id) + " " + std::to_string(registration.owner) + " " +
            category_text(registration.categories) + " " + registration.name + "\n";
  }
  return text;
}

std::vector<Registration> ProductList::entries() const {
  SharedState state(file_);
  // When read_if_changed gives no text, the list counts as empty; entries of ended processes are
  // filtered from the result, but the file is not rewritten here.
  return live(parse_list(state.read_if_changed().value_or(std::string())));
}

uint64_t ProductList::add(const std::string& name, const std::vector<int>& categories) const {
  if (name.find('\n') != std::string::npos) throw std::invalid_argument("a product name holds a line feed");
  for (const int category : categories) {
    if (category < 0 || category > 3) throw std::invalid_argument("a rule category is not 0 to 3");
  }
  // The process ID in the high half and a count of this process's registrations in the low one:
  // an id is never handed out twice, so a held registration never removes another one.
  static std::atomic<uint32_t> made{0};
  // For process ID 1234 the first call gives (1234 << 32) | 1; the counter is static, so every
  // ProductList in the process shares it.
  const uint64_t id = (static_cast<uint64_t>(::getpid()) << 32) | (made.fetch_add(1) + 1);
  // Inside update the current contents are parsed, entries of ended processes are dropped, and the
  // new entry is appended before the text is written back.
  SharedState(file_).update([&](std::string_view current) {
    std::vector<Registration> registrations = live(parse_list(current));
    registrations.push_back({id, static_cast<int64_t>(::getpid()), categories, name});
    return format_list(registrations);
  });
  return id;
}

bool ProductList::remove(uint64_t id) const {
  bool removed = false;
  // The file is rewritten even when the id is absent, which also drops entries of ended processes;
  // the result says whether any live entry had this id.
  SharedState(file_).update([&](std::string_view current) {
    std::vector<Registration> registrations = live(parse_list(current));
    removed = std::erase_if(registrations, [&](const Registration& registration) { return registration.id == id; }) != 0;
    return format_list(registrations);
  });
  return removed;
}

}  // namespace platform::firewall
