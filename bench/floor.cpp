// The start-up floor: the same 106 bytes with one write and an exit_group,
// and no C library at all. Nothing that prints them can start faster.
//
// Built with FIRST_CALL, a system call number, it makes that call first,
// all arguments 0: the tests' program that the jail must stop at it.
#include <sys/syscall.h>

namespace {
constexpr char kNotice[] =
    "Usage: \n"
    "Execute ./dorvenquil_1.04.sh to update FW\n"
    "Execute ./dorvenquil_1.04.sh -i to discover controller\n"
    "\n";
}

extern "C" [[noreturn]] void _start() {
#ifdef FIRST_CALL
  long first = FIRST_CALL;
  asm volatile("syscall"
               : "+a"(first)
               : "D"(0), "S"(0), "d"(0)
               : "rcx", "r11", "memory");
#endif
  long call = SYS_write;
  asm volatile("syscall"
               : "+a"(call)
               : "D"(1), "S"(kNotice), "d"(sizeof kNotice - 1)
               : "rcx", "r11", "memory");
  asm volatile("syscall" : : "a"(SYS_exit_group), "D"(0));
  __builtin_unreachable();
}
