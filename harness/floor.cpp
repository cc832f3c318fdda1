// The start-up floor: the same 106 bytes with one write and an exit_group,
// and no C library at all, the bench's yardstick for the program.
//
// Built with CALL_FROM_ARGUMENTS, it first makes the system call that its
// arguments give, a number and up to six arguments, each decimal or 0x
// hexadecimal, "-" before a negative one, or a text after a '"', passed as
// a pointer to that text: the tests' program for the jail to admit or to
// stop. The number may end in "xN": the call is then made N times. Given
// "spin" instead, it spins and never makes a call.
#include <sys/syscall.h>

#include "notice.hpp"

namespace {

long system_call(long number, long a = 0, long b = 0, long c = 0, long d = 0,
                 long e = 0, long f = 0) {
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  register long r9 asm("r9") = f;
  asm volatile("syscall"
               : "+a"(number)
               : "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  return number;
}

#ifdef CALL_FROM_ARGUMENTS
// An argument's value; `s` is left where the number ends.
long parse(const char *&s) {
  if (*s == '"')
    return reinterpret_cast<long>(s + 1);
  const bool negative = *s == '-';
  s += negative;
  unsigned long base = 10, value = 0;
  if (s[0] == '0' && s[1] == 'x') {
    base = 16;
    s += 2;
  }
  for (;; ++s) {
    const char lower = static_cast<char>(*s | 0x20);
    if (*s >= '0' && *s <= '9')
      value = value * base + static_cast<unsigned long>(*s - '0');
    else if (base == 16 && lower >= 'a' && lower <= 'f')
      value = value * base + static_cast<unsigned long>(lower - 'a' + 10);
    else
      break;
  }
  return negative ? -static_cast<long>(value) : static_cast<long>(value);
}
#endif

} // namespace

// The entry: the stack holds argc, then argv.
extern "C" [[noreturn]] void floor_main([[maybe_unused]] const long *stack) {
#ifdef CALL_FROM_ARGUMENTS
  const long argc = stack[0];
  char *const *argv = reinterpret_cast<char *const *>(stack + 1);
  if (argc > 1 && argv[1][0] == 's')
    for (;;)
      asm volatile("" ::: "memory"); // a loop the compiler must keep
  long call[7] = {}, times = argc > 1;
  for (long i = 1; i < argc && i <= 7; ++i) {
    const char *arg = argv[i];
    call[i - 1] = parse(arg);
    if (i == 1 && *arg == 'x')
      times = parse(++arg);
  }
  while (times-- > 0)
    system_call(call[0], call[1], call[2], call[3], call[4], call[5], call[6]);
#endif
  system_call(SYS_write, 1, reinterpret_cast<long>(kNotice),
              sizeof kNotice - 1);
  system_call(SYS_exit_group, 0);
  __builtin_unreachable();
}

asm(".globl _start\n"
    "_start:\n"
    "  mov %rsp, %rdi\n"
    "  call floor_main\n");
