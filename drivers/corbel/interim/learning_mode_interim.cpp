/*
 * Accepts every learning-mode message without reporting it, returning success.
 */
#include "corbel/learning_mode.h"
#include "km/status.h"

NTSTATUS Report_Learning_Mode_Message(LearningModeMessage*) { return STATUS_SUCCESS; }
