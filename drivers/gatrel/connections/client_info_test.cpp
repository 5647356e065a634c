/*
 * Tests FillClientInfo and FillProcessNetClientInfo with the Corbel fixture. A live test process
 * gives back its own id and the session that Tools_GetProcessSessionID reports for it. Metadata
 * without the process id flag leaves the whole record zeroed and logs STATUS_NOT_FOUND. An unknown
 * pid keeps its id, but `filled` and the session stay zero and the failure is logged once.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "connections/connection.h"
#include "corbel/tools.h"
#include "testing/corbel/corbel_fixture.h"
#include "testing/kernel/process_fixtures.h"

namespace {

using ClientInfoTest = corbel_testing::CorbelTest;

// Every byte is set to 0xAB, so any field the code under test neither fills nor zeroes still shows
// up as nonzero.
ConnClientInfo scribbled() {
  ConnClientInfo client;
  std::memset(&client, 0xAB, sizeof client);
  return client;
}

TEST_F(ClientInfoTest, AProcessIdGivesTheProcessAndItsSession) {
  testing_support::TestProcess process{km::control::ProcessSpec{}};
  ASSERT_NE(process.get(), nullptr);
  SessionIdentity expected{};
  ASSERT_EQ(Tools_GetProcessSessionID(reinterpret_cast<HANDLE>(process.id()), &expected), STATUS_SUCCESS);

  FWPS_INCOMING_METADATA_VALUES0 metadata{};
  metadata.currentMetadataValues = FWPS_METADATA_FIELD_PROCESS_ID;
  metadata.processId = process.id();
  ConnClientInfo client = scribbled();
  ASSERT_EQ(FillClientInfo(&metadata, &client), STATUS_SUCCESS);
  EXPECT_EQ(client.filled, 1);
  EXPECT_EQ(ULONG{client.process_id}, process.id());
  EXPECT_EQ(std::memcmp(&client.session, &expected, sizeof expected), 0);
}

TEST_F(ClientInfoTest, WithoutAProcessIdTheRecordIsZeroed) {
  FWPS_INCOMING_METADATA_VALUES0 metadata{};
  // Only the process path flag is set. The processId of 1234 must therefore be ignored and must
  // not reach the record.
  metadata.currentMetadataValues = FWPS_METADATA_FIELD_PROCESS_PATH;
  metadata.processId = 1234;
  ConnClientInfo client = scribbled();
  EXPECT_EQ(FillClientInfo(&metadata, &client), STATUS_NOT_FOUND);
  const ConnClientInfo zero{};
  EXPECT_EQ(std::memcmp(&client, &zero, sizeof client), 0);
  // The log names the failed check together with the status it returned, exactly once.
  EXPECT_EQ(count_lines_containing("METADATA_FIELD_PRESENT(PROCESS_ID) failed: 0xC0000225"), 1u);
}

TEST_F(ClientInfoTest, AnUnknownProcessKeepsItsIdButIsNotFilled) {
  ConnClientInfo client = scribbled();
  // This pid is taken to match no live process, so the session query fails.
  const ULONG unknown = 0xFFF0;
  NTSTATUS status = FillProcessNetClientInfo(unknown, &client);
  EXPECT_FALSE(NT_SUCCESS(status));
  EXPECT_EQ(client.filled, 0);
  EXPECT_EQ(ULONG{client.process_id}, unknown);
  const SessionIdentity zero{};
  EXPECT_EQ(std::memcmp(&client.session, &zero, sizeof zero), 0);
  EXPECT_EQ(count_lines_containing("FillProcessNetClientInfo failed: 0x"), 1u);
}

}  // namespace
