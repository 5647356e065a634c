// Where our Kerberos contexts find their configuration. The configuration file comes from the
// first source that names one: the environment (KRB5_CONFIG), the product key's "krbconfig" of
// HKEY_CURRENT_USER, then of HKEY_LOCAL_MACHINE, a "krb5.ini" beside the module when it exists,
// and otherwise "krb5.ini" in the current directory (a secure context skips the environment, the
// per-user value and the module's file). A KDC context puts the KDC profile in front: the
// environment's KRB5_KDC_PROFILE, or "krb5kdc/kdc.conf" below KRB5_KDC_DB, the machine's
// "KDBPATH" or the module's directory, resolved once and cached (again each time KRB5_KDC_DB is
// set). The profile is then opened by the Kerberos library from that list; with no listed file
// present the profile is empty.
//
// Paths handed to the library are host paths: a Windows path (a registry value, the module's path)
// goes through the process's file sandbox, any other is taken as given. The module's directory ends
// at its last backslash or slash. Errors are the library's codes: 12 (ENOMEM) when memory runs
// out, KRB5_CONFIG_CANTOPEN and KRB5_CONFIG_BADFORMAT from the profile.
#pragma once

#include <krb5.h>
#include <profile.h>

#include <string>
#include <string_view>
#include <vector>

#include "um/module.h"
#include "um/registry.h"

namespace kerberos {

inline constexpr krb5_error_code kOutOfMemory = 12;
inline constexpr const char* kConfigFileName = "krb5.ini";
inline constexpr const char* kKdcProfileName = "krb5kdc/kdc.conf";

// The module holding this code (VirtualQuery of an address of its own): the region's allocation
// base when the region is committed, else null.
HMODULE GetCurrentModuleHandle();

// The hive's product key's "krbconfig" (a string value read as stored, um_common/product_key.h)
// into `path`; a missing key or value, another type or an empty text leaves `path` empty. 0, or 12
// when memory runs out (`path` then unchanged).
krb5_error_code ReadKrbConfigFromRegistry(std::u16string& path, HKEY hive);

// The host path of "krb5.ini" in the module's directory, in `path` only when that file exists
// (else emptied). 0, or 12.
krb5_error_code FindKrb5IniInModuleDir(std::string& path);

// The one configuration file (a host path) as the first source gives it, into `files`. 12 when a
// registry read runs out of memory, KRB5_CONFIG_CANTOPEN when the current directory's path cannot
// be made; `files` is unchanged on failure.
krb5_error_code FindKerberosConfigFiles(std::vector<std::string>& files, bool secure);

// The path of a KDC file named relative to the KDC database: an absolute path (host or Windows) as
// given; otherwise KRB5_KDC_DB, else the machine's non-empty "KDBPATH", else the module's
// directory, immediately followed by `path` (no separator added); without a module path, `path`
// alone. Throws std::bad_alloc when memory runs out.
std::string ResolveKdcDatabasePath(std::string_view path, HMODULE module);

// Puts the KDC profile's host path in front of `files`. 0, or 12 (`files` unchanged).
krb5_error_code AddKdcConfigFile(std::vector<std::string>& files);

// Opens the profile from the list FindKerberosConfigFiles (and, when asked, AddKdcConfigFile)
// makes; an empty profile when none of the files exists. The caller releases it
// (profile_release). The profile library's format errors become KRB5_CONFIG_BADFORMAT and a
// missing file KRB5_CONFIG_CANTOPEN; other codes pass unchanged.
krb5_error_code InitProfilePaths(bool secure, bool withKdcProfile, profile_t* profile);

// The host path the library is given for a path of ours.
std::string HostPath(std::string_view path);

}  // namespace kerberos
