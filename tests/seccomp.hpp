// Seccomp filters for x86-64, written out in classic BPF: the harness's jail
// and `refuse` are both made with them.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// What becomes of one system call: `action` (a SECCOMP_RET_* value), unless
// its argument number `argument`, in its low 32 bits, is one of `allowed`.
struct SeccompRule {
  unsigned call;
  std::uint32_t action;
  std::vector<std::uint32_t> allowed = {};
  unsigned argument = 0;
};

// A filter that applies the rules and allows every other x86-64 call. A call
// of any other ABI (i386, x32) is killed: its numbers mean other calls.
inline std::vector<sock_filter>
seccomp_filter(const std::vector<SeccompRule> &rules) {
  const auto ret = [](std::uint32_t action) {
    return sock_filter BPF_STMT(BPF_RET | BPF_K, action);
  };
  const auto jump_if = [](std::uint32_t value, unsigned char skip_if_true,
                          unsigned char skip_if_false) {
    return sock_filter BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, skip_if_true,
                                skip_if_false);
  };
  const auto load = [](std::size_t offset) {
    return sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                static_cast<std::uint32_t>(offset));
  };
  std::vector<sock_filter> filter = {
      load(offsetof(seccomp_data, arch)),
      jump_if(AUDIT_ARCH_X86_64, 1, 0),
      ret(SECCOMP_RET_KILL_PROCESS),
      load(offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1),
      ret(SECCOMP_RET_KILL_PROCESS),
  };
  for (const SeccompRule &rule : rules) {
    const std::size_t allowed = rule.allowed.size();
    // The rule's own instructions after this jump: the action, and where
    // arguments are allowed, their load, one test each and the allow.
    const std::size_t rest = allowed == 0 ? 1 : allowed + 3;
    filter.push_back(jump_if(rule.call, 0, static_cast<unsigned char>(rest)));
    if (allowed > 0) {
      // x86-64 is little-endian: an argument's low 32 bits come first.
      filter.push_back(load(offsetof(seccomp_data, args) +
                            rule.argument * sizeof(seccomp_data::args[0])));
      for (std::size_t i = 0; i < allowed; ++i)
        filter.push_back(jump_if(rule.allowed[i],
                                 static_cast<unsigned char>(allowed - i), 0));
    }
    filter.push_back(ret(rule.action));
    if (allowed > 0)
      filter.push_back(ret(SECCOMP_RET_ALLOW));
  }
  filter.push_back(ret(SECCOMP_RET_ALLOW));
  return filter;
}

// Puts the calling thread, and all it starts, under the filter for good.
// Only system calls, so a child may call it between fork and exec. Returns
// the call that failed, errno saying why, or null.
inline const char *install(const std::vector<sock_filter> &filter) {
  const sock_fprog program{static_cast<unsigned short>(filter.size()),
                           const_cast<sock_filter *>(filter.data())};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
    return "prctl(PR_SET_NO_NEW_PRIVS)";
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) < 0)
    return "prctl(PR_SET_SECCOMP)";
  return nullptr;
}
