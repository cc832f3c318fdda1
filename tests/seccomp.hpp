// Seccomp filters for x86-64, written out in classic BPF: the harness's jail
// and `refuse` are both made with them.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

// A test on one argument of a call: its low 32 bits, or its high 32 bits
// where `high`, must be one of `values`. Arguments that the kernel takes as
// an int are tested on their low half alone, as the kernel reads them.
struct ArgumentIs {
  unsigned argument;
  std::vector<std::uint32_t> values;
  bool high = false;
};

// What becomes of a call when every test on its arguments passes: `action`,
// a SECCOMP_RET_* value.
struct SeccompRule {
  unsigned call;
  std::uint32_t action;
  std::vector<ArgumentIs> when = {};
};

// A filter that applies the first rule that matches a call, and `otherwise`
// to a call that none matches, a call of another ABI (i386, x32) included:
// its numbers mean other calls.
inline std::vector<sock_filter>
seccomp_filter(const std::vector<SeccompRule> &rules, std::uint32_t otherwise) {
  const auto ret = [](std::uint32_t action) {
    return sock_filter BPF_STMT(BPF_RET | BPF_K, action);
  };
  const auto jump = [](std::uint32_t op, std::uint32_t value,
                       std::size_t skip_if_true, std::size_t skip_if_false) {
    // A jump of a classic BPF program reaches at most 255 instructions on.
    if (skip_if_true > 255 || skip_if_false > 255)
      throw std::length_error("a seccomp rule too long to jump over");
    return sock_filter BPF_JUMP(BPF_JMP | op | BPF_K, value,
                                static_cast<unsigned char>(skip_if_true),
                                static_cast<unsigned char>(skip_if_false));
  };
  const auto load = [](std::size_t offset) {
    return sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                static_cast<std::uint32_t>(offset));
  };
  const sock_filter load_call = load(offsetof(seccomp_data, nr));
  std::vector<sock_filter> filter = {
      load(offsetof(seccomp_data, arch)),
      jump(BPF_JEQ, AUDIT_ARCH_X86_64, 1, 0),
      ret(otherwise),
      load_call,
      jump(BPF_JGE, __X32_SYSCALL_BIT, 0, 1),
      ret(otherwise),
  };
  for (const SeccompRule &rule : rules) {
    // The rule: its call, each test as a load and one comparison per value,
    // and the action. A test that fails skips to the next rule.
    std::size_t length = 3;
    for (const ArgumentIs &test : rule.when)
      length += 1 + test.values.size();
    const std::size_t start = filter.size();
    const auto to_next_rule = [&] {
      return start + length - filter.size() - 1;
    };
    filter.push_back(load_call);
    filter.push_back(jump(BPF_JEQ, rule.call, 0, to_next_rule()));
    for (const ArgumentIs &test : rule.when) {
      // x86-64 is little-endian: an argument's low 32 bits come first.
      filter.push_back(load(offsetof(seccomp_data, args) +
                            test.argument * sizeof(seccomp_data::args[0]) +
                            (test.high ? 4 : 0)));
      for (std::size_t i = 0; i < test.values.size(); ++i) {
        const bool last = i + 1 == test.values.size();
        filter.push_back(jump(BPF_JEQ, test.values[i],
                              test.values.size() - i - 1,
                              last ? to_next_rule() : 0));
      }
    }
    filter.push_back(ret(rule.action));
  }
  filter.push_back(ret(otherwise));
  return filter;
}

// Puts the calling thread, and all it starts, under the filter for good.
// Only system calls, so a child may call it between fork and exec. Returns
// the call that failed, errno saying why, or null; with
// SECCOMP_FILTER_FLAG_NEW_LISTENER, `listener` receives the descriptor on
// which the filter's SECCOMP_RET_USER_NOTIF calls wait for an answer.
inline const char *install(const std::vector<sock_filter> &filter,
                           unsigned flags = 0, int *listener = nullptr) {
  const sock_fprog program{static_cast<unsigned short>(filter.size()),
                           const_cast<sock_filter *>(filter.data())};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
    return "prctl(PR_SET_NO_NEW_PRIVS)";
  const long installed =
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
  if (installed < 0)
    return "seccomp(SECCOMP_SET_MODE_FILTER)";
  if (listener)
    *listener = static_cast<int>(installed);
  return nullptr;
}
