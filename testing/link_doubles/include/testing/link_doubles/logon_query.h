// Corbel's LogonSession_QueryInfo as the code of a test executable linking np_testing_logon_query
// sees it: the routine's answers until a test makes the queries fail. The routine fails only on a
// corrupt table, so this is how a test sees a caller's failure path.
#pragma once

namespace logon_query_double {

// The next `answered` queries get the routine's answer; every one after them fails with
// STATUS_UNSUCCESSFUL and no record, until answer_all(). Safe on any thread.
void fail_after(int answered);

// Every query gets the routine's answer again.
void answer_all();

}  // namespace logon_query_double
