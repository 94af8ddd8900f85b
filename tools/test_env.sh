# The sanitizer settings every test run uses (tools/test.sh, tools/repeat.sh);
# sourced, with the current folder at the top of the tree. Values already in
# the environment are kept.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# detect_deadlocks=0: a connection takes all its shard locks at once (up to
# 65 locks), past the 64 that the deadlock detector can track per thread.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:detect_deadlocks=0:suppressions=$PWD/tools/tsan.supp}
