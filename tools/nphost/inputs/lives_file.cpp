/*
 * Reads a lives file in two passes over the same text. take_nphost_lines keeps nphost's own
 * per-life lines and passes the rest to hostsim::parse_life_text. The two results must pair by
 * index, so read.lines[i] belongs to read.file.lives[i]. The reader then checks three things:
 * process IDs are unique, every life names a declared process, and only TCP lives carry inspection
 * answers. Each failure becomes a runtime_error that starts with the file's path.
 */
#include "inputs/lives_file.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>

namespace nphost {

// True when at least one life has an inspection answer; an empty list of lives gives false.
bool Lives::inspected() const {
  return std::any_of(lines.begin(), lines.end(),
                     [](const LifeLines& life) { return !life.inspection.answers.empty(); });
}

bool Lives::answered_by_user_mode() const {
  return std::any_of(lines.begin(), lines.end(), [](const LifeLines& life) { return life.user_mode.has_value(); });
}

Lives read_lives(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error(file.string() + ": cannot read the file");
  // The whole file goes into one string, because both readers below work on the full text.
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  Lives read;
  try {
    NphostLines taken = take_nphost_lines(text);
    read.file = hostsim::parse_life_text(taken.lives_text);
    read.lines = std::move(taken.lives);
  } catch (const hostsim::LifeTextError& error) {
    throw std::runtime_error(file.string() + ": " + error.what());
  }
  const hostsim::LifeFile& lives = read.file;
  // Both readers open a life at each `life` line; they part only over a first word that only the
  // simulator's reading unquotes.
  if (read.lines.size() != lives.lives.size()) {
    throw std::runtime_error(file.string() + ": nphost's lines do not line up with the lives");
  }
  // A process ID seen twice makes insert's second false, so two process lines both with ID 4 stop
  // the read.
  std::set<ULONG_PTR> declared;
  for (const hostsim::ProcessLine& process : lives.processes) {
    if (!declared.insert(process.process_id).second) {
      throw std::runtime_error(file.string() + ": process " + std::to_string(process.process_id) + " twice");
    }
  }
  // The size check above makes index i valid in read.lines too, pairing each simulator life with
  // nphost's lines for it.
  for (size_t i = 0; i < lives.lives.size(); ++i) {
    const hostsim::LifeScript& life = lives.lives[i];
    if (!declared.contains(life.process_id)) {
      throw std::runtime_error(file.string() + ": life \"" + life.name + "\" runs in process " +
                               std::to_string(life.process_id) + ", which the file does not declare");
    }
    // Inspection answers on a non-TCP life are refused, even when the life is otherwise well
    // formed.
    if (life.protocol != hostsim::Protocol::kTcp && !read.lines[i].inspection.answers.empty()) {
      throw std::runtime_error(file.string() + ": life \"" + life.name +
                               "\" is UDP, whose connections have no stream inspector");
    }
  }
  return read;
}

}  // namespace nphost
