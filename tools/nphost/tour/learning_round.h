// nphost: the learning-mode messages the connection lives reported, handed to component 1 by
// Corbel's sender in one batch.
#pragma once

#include "host/component1.h"

namespace nphost {

// Until now component 1 has told Corbel that nobody subscribed to learning-mode messages, so the
// sender's rounds kept them queued. Now it subscribes and 15 s of virtual time pass, one period of
// the sender: its next round sends the queue (component 1 prints the batch as it comes), and this
// prints how many batches came. False for more than one; learning mode being off (no batch) is no
// failure.
bool run_learning_round(Component1& component1);

}  // namespace nphost
