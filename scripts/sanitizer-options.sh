# The sanitizer options CI runs with (sourced by scripts/check-sanitizers.sh and the test of the
# leak suppressions). Leaks count. Allocation stacks keep the allocating frame only
# (malloc_context_size=2: the allocator and its caller), so that scripts/lsan.supp, whose rules
# match any frame of a leak's stack, decides by the code that allocated the memory: a system
# library's own allocation is suppressed, memory our code allocates in a callback that the Qt or
# GLib loop runs (a system frame further down the stack) is still reported. To see deeper stacks
# while chasing a leak, raise it in ASAN_OPTIONS by hand.
sanitizer_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_init_order=1:malloc_context_size=2"
export LSAN_OPTIONS="suppressions=$sanitizer_root/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
unset sanitizer_root
