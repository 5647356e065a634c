// Objects, handles and object attributes.
#pragma once

#include "km/types.h"

struct OBJECT_TYPE;
using POBJECT_TYPE = OBJECT_TYPE*;

struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

#define OBJ_INHERIT 0x00000002L
#define OBJ_PERMANENT 0x00000010L
#define OBJ_EXCLUSIVE 0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
#define OBJ_OPENLINK 0x00000100L
#define OBJ_KERNEL_HANDLE 0x00000200L

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES attributes, PUNICODE_STRING name, ULONG flags, HANDLE root,
                                       PVOID security_descriptor) {
  attributes->Length = sizeof(OBJECT_ATTRIBUTES);
  attributes->RootDirectory = root;
  attributes->Attributes = flags;
  attributes->ObjectName = name;
  attributes->SecurityDescriptor = security_descriptor;
  attributes->SecurityQualityOfService = nullptr;
}

struct OBJECT_HANDLE_INFORMATION {
  ULONG HandleAttributes;
  ACCESS_MASK GrantedAccess;
};
using POBJECT_HANDLE_INFORMATION = OBJECT_HANDLE_INFORMATION*;

// Access rights.
#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define WRITE_DAC 0x00040000L
#define WRITE_OWNER 0x00080000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000L
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

// What ObQueryNameString answers: the counted name, its text following the structure.
struct OBJECT_NAME_INFORMATION {
  UNICODE_STRING Name;
};
using POBJECT_NAME_INFORMATION = OBJECT_NAME_INFORMATION*;

extern "C" {
extern POBJECT_TYPE* PsThreadType;
extern POBJECT_TYPE* PsProcessType;
extern POBJECT_TYPE* ExEventObjectType;

// NtCurrentProcess() (km/process.h) stands for the calling thread's process, with every right.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK desired_access, POBJECT_TYPE object_type,
                                   KPROCESSOR_MODE mode, PVOID* object, POBJECT_HANDLE_INFORMATION handle_information);
NTSTATUS ObReferenceObjectByPointer(PVOID object, ACCESS_MASK desired_access, POBJECT_TYPE object_type,
                                    KPROCESSOR_MODE mode);
LONG_PTR ObfReferenceObject(PVOID object);
LONG_PTR ObfDereferenceObject(PVOID object);
VOID ObReferenceObject(PVOID object);
VOID ObDereferenceObject(PVOID object);
NTSTATUS ZwClose(HANDLE handle);

// The object's name into an OBJECT_NAME_INFORMATION followed by the zero-terminated text: a file
// its native name (\Device\HarddiskVolume1\dir\f.exe), other objects an empty name. A buffer
// shorter than the header is STATUS_INFO_LENGTH_MISMATCH, one without room for the text
// STATUS_BUFFER_OVERFLOW, nothing written; *return_length always gets the length needed.
// PASSIVE_LEVEL.
NTSTATUS ObQueryNameString(PVOID object, POBJECT_NAME_INFORMATION object_name_info, ULONG length, PULONG return_length);
}
