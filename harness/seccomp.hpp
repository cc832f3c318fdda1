// Seccomp filters for x86-64, written out in classic BPF: the harness's jail
// and `refuse` are both made with them.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// A test on one argument of a call: it must be one of `values`. A wide test
// compares all 64 bits, for an argument the kernel takes as a long or a
// pointer; otherwise only the low 32 bits are compared, as the kernel reads
// an argument that it takes as an int.
struct ArgumentIs {
  unsigned argument;
  std::vector<std::uint64_t> values;
  bool wide = false;
};

// What becomes of a call when every test on its arguments passes: `action`,
// a SECCOMP_RET_* value.
struct SeccompRule {
  unsigned call;
  std::uint32_t action;
  std::vector<ArgumentIs> when = {};
};

// Whether an x86-64 call is one the rule is for, as the filter decides it.
inline bool matches(const SeccompRule &rule, const seccomp_data &call) {
  if (static_cast<unsigned>(call.nr) != rule.call)
    return false;
  return std::all_of(rule.when.begin(), rule.when.end(), [&](const auto &is) {
    const std::uint64_t argument = call.args[is.argument];
    return std::any_of(is.values.begin(), is.values.end(), [&](auto value) {
      return is.wide ? argument == value
                     : static_cast<std::uint32_t>(argument) ==
                           static_cast<std::uint32_t>(value);
    });
  });
}

// A filter that applies the first rule that matches a call, and `otherwise`
// to a call that none matches, a call of another ABI (i386, x32) included:
// its numbers mean other calls. A test with no values, which no call could
// pass, and a filter longer than the kernel takes, are refused here rather
// than misread later.
inline std::vector<sock_filter>
seccomp_filter(const std::vector<SeccompRule> &rules, std::uint32_t otherwise) {
  for (const SeccompRule &rule : rules)
    for (const ArgumentIs &test : rule.when)
      if (test.values.empty())
        throw std::invalid_argument("a seccomp test with no values");
  std::vector<sock_filter> filter;
  const auto ret = [&](std::uint32_t action) {
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, action));
  };
  const auto load = [&](std::size_t offset) {
    filter.push_back(
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offset)));
  };
  // x86-64 is little-endian: an argument's low 32 bits come first.
  const auto load_argument = [&](unsigned argument, bool high) {
    load(offsetof(seccomp_data, args) +
         argument * sizeof(seccomp_data::args[0]) + (high ? 4 : 0));
  };
  // A jump's branches are filled in once their target is known.
  struct Branch {
    std::size_t at;
    bool if_true;
  };
  using Branches = std::vector<Branch>;
  const auto jump_if_equal = [&](std::uint32_t value, Branches *if_true,
                                 Branches *if_false) {
    if (if_true)
      if_true->push_back({filter.size(), true});
    if (if_false)
      if_false->push_back({filter.size(), false});
    filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0));
  };
  const auto land_here = [&](Branches &branches) {
    for (const Branch &b : branches) {
      // A jump of a classic BPF program reaches at most 255 instructions on.
      const std::size_t skip = filter.size() - b.at - 1;
      if (skip > 255)
        throw std::length_error("a seccomp rule too long to jump over");
      (b.if_true ? filter[b.at].jt : filter[b.at].jf) =
          static_cast<unsigned char>(skip);
    }
    branches.clear();
  };

  load(offsetof(seccomp_data, arch));
  filter.push_back(
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0));
  ret(otherwise);
  load(offsetof(seccomp_data, nr));
  filter.push_back(
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1));
  ret(otherwise);
  for (const SeccompRule &rule : rules) {
    // Any comparison that fails for good skips to the next rule.
    Branches to_next_rule;
    load(offsetof(seccomp_data, nr));
    jump_if_equal(rule.call, nullptr, &to_next_rule);
    for (const ArgumentIs &test : rule.when) {
      Branches passed;
      for (std::size_t i = 0; i < test.values.size(); ++i) {
        const std::uint64_t value = test.values[i];
        Branches to_next_value;
        Branches &failed =
            i + 1 == test.values.size() ? to_next_rule : to_next_value;
        load_argument(test.argument, false);
        if (test.wide) {
          jump_if_equal(static_cast<std::uint32_t>(value), nullptr, &failed);
          load_argument(test.argument, true);
          jump_if_equal(static_cast<std::uint32_t>(value >> 32), &passed,
                        &failed);
        } else {
          jump_if_equal(static_cast<std::uint32_t>(value), &passed, &failed);
        }
        land_here(to_next_value);
      }
      land_here(passed);
    }
    ret(rule.action);
    land_here(to_next_rule);
  }
  ret(otherwise);
  if (filter.size() > BPF_MAXINSNS)
    throw std::length_error("a seccomp filter longer than the kernel's " +
                            std::to_string(BPF_MAXINSNS) + " instructions");
  return filter;
}

// Loads the filter: puts the calling thread, and all it starts, under it
// for good.
// Only system calls, so a child may call it between fork and exec. Returns
// the call that failed, errno saying why, or null; with
// SECCOMP_FILTER_FLAG_NEW_LISTENER, `listener` receives the descriptor on
// which the filter's SECCOMP_RET_USER_NOTIF calls wait for an answer.
// no_new_privs is set first, as the kernel requires of a thread without
// CAP_SYS_ADMIN, unless `keep_privileges`: a set-user-ID or set-group-ID
// file exec'd after it would otherwise run as the caller.
inline const char *load_filter(const std::vector<sock_filter> &filter,
                               unsigned flags = 0, int *listener = nullptr,
                               bool keep_privileges = false) {
  // seccomp_filter() kept the length within BPF_MAXINSNS.
  const sock_fprog program{static_cast<unsigned short>(filter.size()),
                           const_cast<sock_filter *>(filter.data())};
  if (!keep_privileges && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
    return "prctl(PR_SET_NO_NEW_PRIVS)";
  const long installed =
      syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
  if (installed < 0)
    return flags & SECCOMP_FILTER_FLAG_NEW_LISTENER
               ? "seccomp(SECCOMP_FILTER_FLAG_NEW_LISTENER)"
               : "seccomp(SECCOMP_SET_MODE_FILTER)";
  if (listener)
    *listener = static_cast<int>(installed);
  return nullptr;
}
