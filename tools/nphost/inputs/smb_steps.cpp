/*
 * Reads a list file of SMB steps, in order, into SmbStep values. A step is a client answer to a
 * lock question, an acquire or release of a server context, an access check, or a wait. Acquire
 * and release keep a count per server name. Release and access both need that count above zero, so
 * a context must be acquired on an earlier line than its use. A file with no step is refused.
 */
#include "inputs/smb_steps.h"

#include <map>
#include <stdexcept>
#include <string_view>

#include "inputs/line_words.h"
#include "inputs/list_lines.h"

namespace nphost {

namespace {

using peers::quillon::LockDecision;

// "lock [blocking] [weak]", "unlock" or "reply", each word at most once.
SmbStep client_step(const std::string& text) {
  const std::vector<std::string_view> words = words_of(text);
  SmbStep step;
  step.kind = SmbStep::Kind::client;
  // One error text serves every malformed client answer, so the message always shows all accepted
  // forms.
  const auto refused = [&] {
    return std::runtime_error("a client answer is \"lock [blocking] [weak]\", \"unlock\" or \"reply\": " + text);
  };
  if (words.empty()) throw refused();
  if (words[0] == "lock") {
    step.decision = LockDecision::lock();
    step.decision_text = "lock";
    for (size_t i = 1; i < words.size(); ++i) {
      // block_non_owner and weak_lock at zero mean the word was not seen yet, so lock weak weak is
      // refused at the second weak.
      if (words[i] == "blocking" && step.decision.block_non_owner == 0) {
        step.decision.blocking();
      } else if (words[i] == "weak" && step.decision.weak_lock == 0) {
        step.decision.weak();
      } else {
        throw refused();
      }
      // decision_text is rebuilt from the accepted words with single spaces, so lock  blocking
      // weak reads "lock blocking weak".
      step.decision_text += " " + std::string(words[i]);
    }
  } else if (words.size() == 1 && (words[0] == "unlock" || words[0] == "reply")) {
    step.decision = words[0] == "unlock" ? LockDecision::unlock() : LockDecision::reply();
    step.decision_text = std::string(words[0]);
  } else {
    throw refused();
  }
  return step;
}

// "<n> clean-up notice" or "<n> clean-up notices".
size_t cleanup_count(const std::string& text) {
  const std::vector<std::string_view> words = words_of(text);
  // Exactly three words; both notice and notices are taken, so 1 clean-up notices passes as well.
  if (words.size() != 3 || words[1] != "clean-up" || (words[2] != "notice" && words[2] != "notices")) {
    throw std::runtime_error("a wait's count reads \"<n> clean-up notices\": " + text);
  }
  return static_cast<size_t>(number_of(std::string(words[0]), 1000));
}

}  // namespace

std::vector<SmbStep> read_smb_steps(const std::filesystem::path& file) {
  std::vector<SmbStep> steps;
  // Counts acquires minus releases for each server name seen so far in the file.
  std::map<std::string, size_t> held;  // references by name
  read_list_file(file, [&](const std::vector<std::string>& fields) {
    const std::string& kind = fields[0];
    const auto server_of = [&](const std::string& name, bool acquiring) {
      if (name.empty()) throw std::runtime_error(kind + " needs a server name");
      wide(name);
      // held[name] inserts a zero count for a name never acquired, which then reads as not held.
      if (!acquiring && held[name] == 0) throw std::runtime_error("no context of \"" + name + "\" held above");
      return name;
    };
    SmbStep step;
    if (kind == "client") {
      if (fields.size() != 2) throw std::runtime_error("client needs an answer");
      step = client_step(fields[1]);
    } else if (kind == "acquire" || kind == "release") {
      if (fields.size() != 2) throw std::runtime_error(kind + " needs a server name");
      step.kind = kind == "acquire" ? SmbStep::Kind::acquire : SmbStep::Kind::release;
      step.server = server_of(fields[1], step.kind == SmbStep::Kind::acquire);
      if (step.kind == SmbStep::Kind::acquire) {
        ++held[step.server];
      } else {
        // server_of has already refused a count of zero, so a release only ever lowers a positive
        // count.
        --held[step.server];
      }
    } else if (kind == "access") {
      if (fields.size() != 5) throw std::runtime_error("access needs a server name, a session, a mode and a decision");
      step.kind = SmbStep::Kind::access;
      step.server = server_of(fields[1], false);
      // The session is bounded by 0xFFFFFFFF so it fits a ULONG.
      step.session = static_cast<ULONG>(number_of(fields[2], 0xFFFFFFFF));
      if (fields[3] != "user" && fields[3] != "kernel") {
        throw std::runtime_error("an access's mode is user or kernel: " + fields[3]);
      }
      step.kernel_mode = fields[3] == "kernel";
      if (fields[4] != "allowed" && fields[4] != "blocked") {
        throw std::runtime_error("an access's decision is allowed or blocked: " + fields[4]);
      }
      step.blocked = fields[4] == "blocked";
    } else if (kind == "wait") {
      if (fields.size() != 2 && fields.size() != 3) throw std::runtime_error("wait needs a time");
      step.kind = SmbStep::Kind::wait;
      const std::optional<ULONG> ms = time_ms(fields[1]);
      // time_ms gives no value for text it cannot read as a time, and the wait is refused.
      if (!ms) throw std::runtime_error("not a time (\"30s\", \"250ms\", at most an hour): " + fields[1]);
      step.wait_ms = *ms;
      // The clean-up count is optional; without a third field, cleanups keeps its default.
      if (fields.size() == 3) step.cleanups = cleanup_count(fields[2]);
    } else {
      throw std::runtime_error("not a step: " + kind);
    }
    steps.push_back(std::move(step));
  });
  if (steps.empty()) throw std::runtime_error(file.string() + ": no step");
  return steps;
}

}  // namespace nphost
