// The seccomp jail that every row's program runs in: the calls it admits,
// the child's way in, and the parent's watch over the program inside.
//
// It admits what the C library's start-up and stdio call to write the
// notice, each call with its arguments bounded (jail.cpp lists them, and
// why), and the one exec that starts the program. Where this machine gives
// a seccomp listener that can let a call go on, every write waits on it, to
// be counted and let go on, and so does every call off the list, to be
// named; the program is then killed. Elsewhere (Linux before 5.5, gVisor, a
// supervisor that holds the listener) the writes go on uncounted, and the
// kernel kills the program at any call off the list, which is then not
// named.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <string>
#include <vector>

// The descriptor on which the child hands the listener to the parent. Its
// exec closes it, and the program can make no descriptor again.
inline constexpr int kListenerHandover = 3;

// The exec that starts the program, by the pointers the child passes: the
// only exec the jail admits.
struct StartingExec {
  const void *path;
  const void *argv;
  const void *envp;
};

// "" where the jail can listen on this machine; otherwise why it cannot.
// Asked once, of a child of its own.
const std::string &why_the_jail_cannot_listen();

std::vector<sock_filter> jail_filter(const StartingExec &exec, bool listening);

// In the child, between fork and exec, and only system calls: installs the
// filter and, when listening, hands its listener over. Returns the call
// that failed, errno saying why, or null.
const char *put_under_filter(const std::vector<sock_filter> &filter,
                             bool listening);

// In the parent: the listener, received on its end of the handover; -1
// where none came, as when the child ended before it handed one over.
int receive_listener(int handover);

// What the jail saw of the program while listening.
struct Listened {
  int writes = 0;          // to stdout, each let go on
  std::string descriptors; // those open at its first write, as "0 1 2"
};

// In the parent, once the listener is readable: answers the call waiting
// on it. A write to stdout is counted and let go on, and "" returned; any
// other call is not answered, and what to report is returned: "stopped by
// the jail at its call to NAME (NUMBER), arguments ...", or why the call
// could not be answered. Either ends the run.
std::string answer_waiting_call(int listener, Listened &listened);

// How a run reads that the kernel ended at a call off the list, where the
// jail cannot listen.
std::string stopped_unnamed();
