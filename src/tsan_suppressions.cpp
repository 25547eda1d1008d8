// ThreadSanitizer's suppressions, built into the gateway, the simulated
// broker and every test program of a ThreadSanitizer build. Each one is a
// race inside a library we do not build with the sanitizer and cannot mend;
// a race in our own code is fixed, never listed here.
//
// glog computes the local-time offset of every log record with mktime(),
// which re-reads the time zone in glibc's tzset_internal under a lock that
// lives inside libc, where ThreadSanitizer cannot see it. Records written
// from several threads at once are therefore reported as a race on the
// time-zone string.
//
// The protobuf library (not built with ThreadSanitizer) builds a message
// class's descriptors once, on first use, behind its own once-flag and
// mutex; two links sending their first requests at once are reported as a
// race on that mutex's allocation. Nothing else is suppressed.

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:tzset_internal\n"
         "race:google::protobuf::internal::AssignDescriptors\n";
}
#endif
