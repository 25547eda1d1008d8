#pragma once

// QV_TEST_ASAN is 1 in a program built with AddressSanitizer, whichever
// compiler built it: gcc announces it with __SANITIZE_ADDRESS__, clang only
// through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define QV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_TEST_ASAN 1
#endif
#endif
#ifndef QV_TEST_ASAN
#define QV_TEST_ASAN 0
#endif
