#include "streams.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include <cstring>
#include <stdexcept>
#include <tuple>

namespace fs = std::filesystem;

namespace {

// What a log holds before the program's output is added to it.
constexpr std::string_view kEarlierOutput = "Sat Dec 12 06:25:01 UTC 2026\n";

// A pipe of one page, the smallest, filled until `room` bytes are free.
Stdout make_filled_pipe(std::size_t room) {
  Stdout out;
  std::tie(out.reader, out.fd) = make_pipe();
  const int capacity =
      or_throw(fcntl(out.fd.get(), F_SETPIPE_SZ, 1), "F_SETPIPE_SZ");
  out.held_before.assign(static_cast<size_t>(capacity) - room, '.');
  write_all(out.fd.get(), out.held_before);
  return out;
}

// A file with no name, opened for reading and writing, as Debian's cron
// collects a job's output to mail it: O_TMPFILE, or where the file system
// cannot make one, a file removed once opened. The reader has an offset of
// its own.
Stdout make_unnamed_file(const fs::path &dir) {
  Stdout out;
  int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    const fs::path named = dir / "output";
    fd = or_throw(
        open(named.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600),
        "open");
    fs::remove(named);
  }
  out.fd = Fd(fd);
  out.reader = open_fd("/proc/self/fd/" + std::to_string(fd), O_RDONLY);
  return out;
}

Stdout make_stdout(const Situation &s, const Pty &pty,
                   const Connected &connection, const fs::path &dir,
                   const fs::path &cwd) {
  Stdout out;
  switch (s.stdio.out) {
  case Out::Pipe:
  case Out::ReaderGone:
    std::tie(out.reader, out.fd) = make_pipe();
    if (s.stdio.out == Out::ReaderGone)
      out.reader = Fd();
    break;
  case Out::NonBlockingPipe:
    out = make_filled_pipe(s.room);
    or_throw(fcntl(out.fd.get(), F_SETFL, O_NONBLOCK), "F_SETFL");
    break;
  case Out::FullPipe:
    out = make_filled_pipe(0);
    break;
  case Out::Socket:
    std::tie(out.reader, out.fd) = make_socket_pair(SOCK_STREAM);
    break;
  case Out::Connection:
    out.fd = connection.program.share();
    out.to_the_client = true;
    break;
  case Out::Terminal:
    out.fd = pty.slave.share();
    break;
  case Out::HungUpTerminal:
    out.fd = make_hung_up_terminal();
    break;
  case Out::File:
    out.file = dir / "stdout";
    out.fd = open_fd(out.file, O_WRONLY | O_CREAT | O_EXCL);
    break;
  case Out::AppendedLog:
    // Named as logs are, for a program that would look at the name.
    fs::create_directories(dir / "var/log");
    out.file = dir / "var/log/fwupdate.log";
    out.held_before = kEarlierOutput;
    create_file(out.file, out.held_before);
    out.fd = open_fd(out.file, O_WRONLY | O_APPEND);
    break;
  case Out::AfterEarlierOutput:
    // As a shell opens it for a group of commands, the first of which has
    // written: the offset, shared with the program, stands past its output.
    out.file = dir / "log";
    out.held_before = kEarlierOutput;
    out.fd = open_fd(out.file, O_WRONLY | O_CREAT | O_TRUNC);
    write_all(out.fd.get(), out.held_before);
    break;
  case Out::UnnamedFile:
    out = make_unnamed_file(dir);
    break;
  case Out::DevNull:
    out.fd = open_fd("/dev/null", O_WRONLY);
    break;
  case Out::DevFull:
    out.fd = open_fd("/dev/full", O_WRONLY);
    break;
  case Out::NohupOut:
    out.file = cwd / "nohup.out";
    out.fd = Fd(or_throw(
        open(out.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600),
        "open"));
    break;
  case Out::Closed:
    break;
  }
  return out;
}

Stdin make_stdin(const Situation &s, const Pty &pty,
                 const Connected &connection, const fs::path &dir,
                 Clock::time_point deadline) {
  if (!s.input.empty() && s.connection == Connection::None &&
      s.stdio.in != In::File && s.stdio.in != In::Pipe &&
      s.stdio.in != In::Terminal)
    throw std::invalid_argument("input needs a file, a pipe, a connection "
                                "or a terminal");
  Stdin in;
  switch (s.stdio.in) {
  case In::DevNull:
    in.fd = open_fd("/dev/null", O_RDONLY);
    break;
  case In::DevNullReadWrite:
    in.fd = open_fd("/dev/null", O_RDWR);
    break;
  case In::DevNullWriteOnly:
    in.fd = open_fd("/dev/null", O_WRONLY);
    break;
  case In::File:
    create_file(dir / "stdin", s.input);
    in.fd = open_fd(dir / "stdin", O_RDONLY);
    break;
  case In::Pipe:
    std::tie(in.fd, in.writer) = make_pipe();
    write_all(in.writer.get(), s.input);
    break;
  case In::PipeAtItsEnd:
    in.fd = make_pipe().first;
    break;
  case In::Connection:
    in.fd = connection.program.share();
    break;
  case In::Terminal:
    in.fd = pty.slave.share();
    type_ahead(pty, s.terminal, s.input, deadline);
    break;
  case In::Closed:
    break;
  }
  return in;
}

Stderr make_stderr(const Situation &s, const Stdout &out, const Pty &pty,
                   const fs::path &dir) {
  Stderr err;
  switch (s.stdio.err) {
  case Err::File:
    err.file = dir / "stderr";
    err.fd = open_fd(err.file, O_WRONLY | O_CREAT | O_EXCL);
    break;
  case Err::Pipe:
    std::tie(err.reader, err.fd) = make_pipe();
    break;
  case Err::Terminal:
    err.fd = pty.slave.share();
    break;
  case Err::Stdout: // whatever the program writes there, stdout shows
    if (out.fd.get() < 0)
      throw std::invalid_argument("stderr on stdout needs stdout open");
    err.fd = out.fd.share();
    break;
  }
  return err;
}

// A client connected over a Unix socket, or over TCP on the loopback to a
// listener of the harness's, and sent its request.
Connected connect_a_client(Connection over, std::string_view request) {
  Connected c;
  if (over == Connection::Unix) {
    std::tie(c.client, c.program) = make_socket_pair(SOCK_STREAM);
  } else {
    const Fd listener(
        or_throw(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket"));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const auto any = reinterpret_cast<sockaddr *>(&address);
    or_throw(bind(listener.get(), any, length), "bind");
    or_throw(listen(listener.get(), 1), "listen");
    or_throw(getsockname(listener.get(), any, &length), "getsockname");
    c.client =
        Fd(or_throw(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket"));
    or_throw(connect(c.client.get(), any, length), "connect");
    c.program = Fd(or_throw(
        accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC), "accept4"));
    or_throw(getsockname(c.client.get(), any, &length), "getsockname");
    c.client_port = ntohs(address.sin_port);
  }
  write_all(c.client.get(), request);
  return c;
}

// Reads a connection as its client does, to its end: what came, and how
// the connection ended.
std::pair<std::string, std::string>
read_as_the_client(int client, Clock::time_point deadline) {
  std::string got;
  char chunk[4096];
  while (ready_by(client, deadline)) {
    const ssize_t n = read(client, chunk, sizeof chunk);
    if (n > 0)
      got.append(chunk, static_cast<size_t>(n));
    else if (n == 0)
      return {got, std::string(kEndOfFile)};
    else if (errno != EINTR)
      return {got, std::strerror(errno)};
  }
  throw std::runtime_error("the connection was still open at the deadline");
}

// All that was written to fd, once every writer has gone.
std::string drain(int fd, Clock::time_point deadline) {
  Read got = read_until(fd, deadline);
  if (!got.ended)
    throw std::runtime_error("output left open: a writer is still there");
  return std::move(got.bytes);
}

} // namespace

Streams make_streams(const Situation &s, const Pty &pty, const fs::path &dir,
                     const fs::path &cwd, Clock::time_point deadline) {
  const bool on_stdio =
      s.stdio.in == In::Connection || s.stdio.out == Out::Connection;
  if (on_stdio != (s.stdio.in == In::Connection) ||
      on_stdio != (s.stdio.out == Out::Connection) ||
      (on_stdio && s.connection == Connection::None))
    throw std::invalid_argument("a connection on stdio is on stdin and "
                                "stdout, and needs one");
  Streams streams;
  if (s.connection != Connection::None)
    streams.connection = connect_a_client(s.connection, s.input);
  streams.out = make_stdout(s, pty, streams.connection, dir, cwd);
  streams.in = make_stdin(s, pty, streams.connection, dir, deadline);
  streams.err = make_stderr(s, streams.out, pty, dir);
  if (s.appending)
    for (const Fd *fd : {&streams.out.fd, &streams.err.fd})
      or_throw(fcntl(fd->get(), F_SETFL, fcntl(fd->get(), F_GETFL) | O_APPEND),
               "F_SETFL");
  if (s.connection != Connection::None && !on_stdio)
    streams.beyond.emplace_back(3, streams.connection.program.share());
  for (const auto &[fd, left] : s.left_open) {
    if (left == LeftOpen::DevNull) {
      streams.beyond.emplace_back(fd, open_fd("/dev/null", O_RDONLY));
    } else {
      auto [reader, writer] = make_pipe();
      streams.beyond.emplace_back(fd, std::move(writer));
      streams.left_open_readers.push_back(std::move(reader));
    }
  }
  return streams;
}

// A connection has no next reader: what its client sent and the program
// left unread is the client's business, and reading it would change how
// the connection ends.
std::string read_what_stdin_kept(const Streams &streams) {
  return streams.in.fd.get() < 0 || streams.connection.program.get() >= 0
             ? ""
             : read_until(streams.in.fd.get(), Clock::now()).bytes;
}

// A socket's is sent without SIGPIPE, which would end the test itself.
std::string write_as_the_caller(const Streams &streams,
                                std::string_view bytes) {
  const int fd = streams.out.fd.get();
  ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (n < 0 && errno == ENOTSOCK)
    n = write(fd, bytes.data(), bytes.size());
  return n < 0                                    ? std::strerror(errno)
         : static_cast<size_t>(n) != bytes.size() ? "a short write"
                                                  : "";
}

Received receive(Streams &streams, Clock::time_point deadline) {
  streams.in = Stdin();
  streams.out.fd = Fd();
  streams.err.fd = Fd();
  streams.connection.program = Fd();
  streams.beyond.clear();
  Received received;
  std::string client_got;
  if (streams.connection.client.get() >= 0)
    std::tie(client_got, received.client_then) =
        read_as_the_client(streams.connection.client.get(), deadline);
  const Stdout &out = streams.out;
  std::string got; // all that the pipe or file behind stdout holds
  if (out.reader.get() >= 0)
    got = drain(out.reader.get(), deadline);
  else if (!out.file.empty())
    got = slurp(out.file);
  received.output_kept_what_it_held = got.starts_with(out.held_before);
  received.output = received.output_kept_what_it_held
                        ? got.substr(out.held_before.size())
                        : got;
  if (out.to_the_client)
    received.output = client_got;
  else
    received.sent_beyond_stdio = client_got;
  for (const Fd &reader : streams.left_open_readers)
    received.sent_beyond_stdio += drain(reader.get(), deadline);
  if (streams.err.reader.get() >= 0)
    received.err = drain(streams.err.reader.get(), deadline);
  else if (!streams.err.file.empty())
    received.err = slurp(streams.err.file);
  return received;
}
