// The names of file objects.

#include "file_object.h"
#include "km/status.h"

namespace {
POBJECT_TYPE file_type_pointer = &km::file_object_type;
}

extern "C" {

POBJECT_TYPE* IoFileObjectType = &file_type_pointer;

NTSTATUS ObQueryNameString(PVOID, POBJECT_NAME_INFORMATION, ULONG, PULONG) { return STATUS_NOT_IMPLEMENTED; }

}  // extern "C"
