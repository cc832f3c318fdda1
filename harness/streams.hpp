// Standard input, output and error as a situation has them: what each is,
// what the parent keeps of each to look at and read, and what they received.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "descriptors.hpp"
#include "situation.hpp"
#include "terminals.hpp"
#include "waits.hpp"

// Fd 0.
struct Stdin {
  Fd fd;     // what the child gets as fd 0, and the next reader reads
  Fd writer; // a pipe's write end, held open through the run
};

// Fd 1.
struct Stdout {
  Fd fd;                      // what the child gets as fd 1
  Fd reader;                  // where the parent reads what was written, or
  std::filesystem::path file; // the file that holds it
  std::string held_before;    // what the pipe or file held before the run
  bool to_the_client = false; // the connection: its client reads it
};

// Fd 2.
struct Stderr {
  Fd fd;                      // what the child gets as fd 2
  Fd reader;                  // a pipe's read end
  std::filesystem::path file; // the file that holds what was written
};

// A connection's two ends: the program's, and the client's, which has sent
// its request.
struct Connected {
  Fd program;
  Fd client;
  int client_port = 0; // over TCP
};

struct Streams {
  Stdin in;
  Stdout out;
  Stderr err;
  Connected connection;
  // What the program gets past 2, by number: the connection on 3, or what
  // was left open.
  std::vector<std::pair<int, Fd>> beyond;
  // The read ends of the pipes left open, held through the run, so that
  // what the program writes to them is seen.
  std::vector<Fd> left_open_readers;
};

// The three as the situation has them, on its terminal where it has one,
// files in `dir` (nohup's in its working directory, `cwd`), and the
// descriptors beyond them.
Streams make_streams(const Situation &s, const Pty &pty,
                     const std::filesystem::path &dir,
                     const std::filesystem::path &cwd,
                     Clock::time_point deadline);

// What the next reader of stdin finds: all there is now, without waiting
// for a writer that is still there.
std::string read_what_stdin_kept(const Streams &streams);

// The caller's own write to stdout after the program: "" or its error.
std::string write_as_the_caller(const Streams &streams, std::string_view bytes);

// What stdout, stderr, the client and the pipes left open received, read
// once the program has gone.
struct Received {
  // What stdout received after what it held before: the pipe's, socket's
  // or file's new bytes, or what the client received where stdout is the
  // connection; where it is the terminal, all the terminal showed (filled
  // in by start.cpp).
  std::string output;
  bool output_kept_what_it_held = true;
  std::string err; // what stderr received, where it is a file or a pipe
  // What a descriptor past 2 received: a connection passed as 3 (its
  // client's), a pipe left open.
  std::string sent_beyond_stdio;
  // How the connection ended, as its client read it.
  std::string client_then;
};

// Closes the parent's copies of what the program was handed, for a reader
// sees the end of a pipe or socket only once every writer has let go, and a
// client sees its connection end only once the program's end has gone; and
// reads what stdout, stderr, the client and the pipes left open received.
Received receive(Streams &streams, Clock::time_point deadline);
