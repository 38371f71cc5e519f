// ONNX Runtime is not built with ThreadSanitizer: its thread pool hands buffers between threads through
// synchronisation the sanitizer cannot see, so memory it allocates on one pool thread and frees on another
// looks like a race. Our own code stays checked; only races with a runtime frame on their stack are ignored.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() { return "race:libonnxruntime.so.1\n"; }
#endif
