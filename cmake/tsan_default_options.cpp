// Linked into the programs that a ThreadSanitizer build starts through pkexec, which hands them a
// clean environment without TSAN_OPTIONS: they stop at the first report and leave it in
// "/var/log/tovi-tsan.<pid>", where the tests look for it.
extern "C" const char* __tsan_default_options() {
    return "halt_on_error=1:second_deadlock_stack=1:log_path=/var/log/tovi-tsan"
           ":suppressions=" TOVI_TSAN_SUPPRESSIONS;
}
