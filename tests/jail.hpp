// The seccomp jail: the calls it admits, the child's way in, and the
// parent's watch over the program inside.
//
// The filter admits the calls that act only on the process itself and on
// the descriptors it was handed. Every other call waits on the filter's
// listener, which the child hands to the parent before its exec. The parent
// lets through the first, that exec, which starts the program; at any other
// it stops the program before the call is made, and names the call.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <string>
#include <vector>

// The descriptor on which the child hands the listener to the parent. Its
// exec closes both, and the program can make no descriptor again.
inline constexpr int kListenerHandover = 3;

std::vector<sock_filter> admit_only_calls_on_itself_and_its_output();

// In the child, between fork and exec, and only system calls: installs the
// filter and hands its listener over. Returns the call that failed, errno
// saying why, or null.
const char *put_under_filter(const std::vector<sock_filter> &filter);

// In the parent: the listener, received on its end of the handover; -1
// where none came, as when the child ended before it handed one over.
int receive_listener(int handover);

// In the parent, once the listener is readable: answers the call that waits
// on it. The child's first, its exec, is let through (`started` then turns
// true) and "" returned. Any other is not answered, and what to report is
// returned: "stopped by the jail at its call to NAME (NUMBER), arguments
// ...", or why the call could not be answered. Either ends the run.
std::string answer_waiting_call(int listener, pid_t child, bool &started);
