/*
 * Checks the IDS base record builders. New records are zero-filled to their minimum size and pass
 * RecordLayout_Validate. Signature and automaton items and the assignment blob read back through
 * the layout's references, and a container takes both record types. base_item and base_blob fetch
 * one array item or one blob; a failed lookup counts as a test failure without stopping, and empty
 * bytes are returned when nothing is found.
 */
#include "sd87/ids_base_writer.h"

#include <gtest/gtest.h>

#include <string>

#include "sd87/stream_rule_writer.h"

namespace {

using namespace sd87::writer;

Bytes base_item(const Bytes& payload, ULONG ref, ULONG index) {
  const UCHAR* data = nullptr;
  ULONG length = 0;
  EXPECT_TRUE(RecordLayout_GetArrayItem(payload.data(), payload.size(), &kLayoutIDSBase, ref, index, &data, &length));
  return data == nullptr ? Bytes{} : Bytes(data, data + length);
}

Bytes base_blob(const Bytes& payload, ULONG ref) {
  const UCHAR* data = nullptr;
  ULONG length = 0;
  EXPECT_TRUE(RecordLayout_GetBlob(payload.data(), payload.size(), &kLayoutIDSBase, ref, &data, &length));
  return data == nullptr ? Bytes{} : Bytes(data, data + length);
}

TEST(Sd87IDSBaseWriter, NewRecordsAreZeroedAndValidate) {
  const Bytes information = IDSBaseInformationRecord().build();
  EXPECT_EQ(information, Bytes(kLayoutIDSBaseInformation.minimum_size, 0));
  EXPECT_TRUE(RecordLayout_Validate(information.data(), information.size(), &kLayoutIDSBaseInformation));
  const Bytes base = IDSBaseRecord().build();
  EXPECT_EQ(base, Bytes(kIDSBaseMinimumSize, 0));
  EXPECT_TRUE(RecordLayout_Validate(base.data(), base.size(), &kLayoutIDSBase));
}

TEST(Sd87IDSBaseWriter, ItemsLieBehindTheirReferences) {
  const Bytes first = IDSSignatureRecord().parser_kind(1).text("one").build();
  const Bytes second = IDSSignatureRecord().parser_kind(2).build();
  const Bytes description{1, 2, 3, 4, 5};
  // Assignments are written as slot/automaton byte pairs in the order given, so two pairs become
  // four bytes.
  const Bytes payload = IDSBaseRecord()
                            .signatures({first, second})
                            .automata({description})
                            .assignments({{0, 0}, {kIDSBaseAllSlots, kIDSBaseNoAutomaton}})
                            .build();
  ASSERT_TRUE(RecordLayout_Validate(payload.data(), payload.size(), &kLayoutIDSBase));
  EXPECT_EQ(ReadBlobArrayRef(payload.data() + kIDSBaseSignaturesRef).count, 2u);
  EXPECT_EQ(base_item(payload, kIDSBaseSignaturesRef, 0), first);
  EXPECT_EQ(base_item(payload, kIDSBaseSignaturesRef, 1), second);
  EXPECT_EQ(ReadBlobArrayRef(payload.data() + kIDSBaseAutomataRef).count, 1u);
  EXPECT_EQ(base_item(payload, kIDSBaseAutomataRef, 0), description);
  EXPECT_EQ(base_blob(payload, kIDSBaseAssignmentsRef), (Bytes{0, 0, kIDSBaseAllSlots, kIDSBaseNoAutomaton}));
}

TEST(Sd87IDSBaseWriter, AssignmentBytesAreStoredAsGiven) {
  const Bytes odd{3, 1, 7};
  // assignment_bytes stores an odd count of three bytes unchanged, and the record still validates.
  const Bytes payload = IDSBaseRecord().assignment_bytes(odd).build();
  ASSERT_TRUE(RecordLayout_Validate(payload.data(), payload.size(), &kLayoutIDSBase));
  EXPECT_EQ(base_blob(payload, kIDSBaseAssignmentsRef), odd);
}

TEST(Sd87IDSBaseWriter, ContainersCarryBothTypes) {
  const Bytes blob = ContainerBuilder().add(IDSBaseInformationRecord()).add(IDSBaseRecord()).build();
  // The expected size adds 16 once, plus 5 before each record's minimum-size bytes.
  EXPECT_EQ(blob.size(), 16u + 5 + kLayoutIDSBaseInformation.minimum_size + 5 + kIDSBaseMinimumSize);
}

}  // namespace
