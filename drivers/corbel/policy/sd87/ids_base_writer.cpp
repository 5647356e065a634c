// The IDS base record builders. See sd87/ids_base_writer.h.

#include "sd87/ids_base_writer.h"

namespace sd87::writer {

IDSBaseRecord& IDSBaseRecord::assignments(const std::vector<IDSBaseAssignment>& pairs) {
  Bytes bytes;
  for (const IDSBaseAssignment& pair : pairs) {
    bytes.push_back(pair.slot);
    bytes.push_back(pair.automaton);
  }
  return assignment_bytes(bytes);
}

}  // namespace sd87::writer
