// Whether the unit is built with AddressSanitizer: GCC defines __SANITIZE_ADDRESS__, while clang
// (up to version 15) answers only to __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define KM_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KM_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef KM_ADDRESS_SANITIZER
#define KM_ADDRESS_SANITIZER 0
#endif
