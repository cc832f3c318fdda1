#include "terminals.hpp"

#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace {

Pty open_pty() {
  Pty pty;
  pty.master =
      Fd(or_throw(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), "posix_openpt"));
  or_throw(grantpt(pty.master.get()), "grantpt");
  or_throw(unlockpt(pty.master.get()), "unlockpt");
  pty.slave = open_fd(ptsname(pty.master.get()), O_RDWR | O_NOCTTY);
  return pty;
}

// A line speed as termios states it.
speed_t line_speed(unsigned bits_per_second) {
  switch (bits_per_second) {
  case 38400:
    return B38400;
  case 115200:
    return B115200;
  }
  throw std::invalid_argument("a line speed termios has no constant for");
}

// Types keys on the terminal, as someone does while a command runs, and
// waits for their echo, which it takes off the screen, so that the screen
// shows only what the program writes. Returns the echo.
std::string type_keys(const Pty &pty, std::string_view keys,
                      std::string_view echo, Clock::time_point deadline) {
  write_all(pty.master.get(), keys);
  return read_until(pty.master.get(), deadline, echo.size()).bytes;
}

// The device's mode and group, as whoever opened the terminal made them.
// The group tty is given where the tests may give it: as root, as one of
// its members, or where /dev/pts makes every terminal that group already.
void set_device_mode(int slave, bool opened_by_a_container_runtime) {
  constexpr gid_t kTtyGroup = 5; // Debian's
  if (!opened_by_a_container_runtime) {
    or_throw(fchmod(slave, 0600), "fchmod");
    or_throw(fchown(slave, -1, getegid()), "fchown");
    return;
  }
  or_throw(fchmod(slave, 0620), "fchmod");
  if (fchown(slave, -1, kTtyGroup) < 0 && errno != EPERM)
    or_throw(-1, "fchown");
}

} // namespace

Pty make_terminal(const Terminal &t) {
  Pty pty = open_pty();
  termios mode{};
  or_throw(tcgetattr(pty.slave.get(), &mode), "tcgetattr");
  switch (t.modes) {
  case Modes::Emulator:
    mode.c_iflag |= IUTF8;
    break;
  case Modes::AsOpened:
    break;
  case Modes::Getty:
    mode.c_iflag |= IXOFF;
    mode.c_cflag |= HUPCL;
    mode.c_lflag &= ~IEXTEN;
    break;
  case Modes::Raw:
    cfmakeraw(&mode);
    break;
  case Modes::Curses:
    mode.c_iflag = (mode.c_iflag | IUTF8) & ~ICRNL;
    mode.c_oflag &= ~ONLCR;
    mode.c_lflag &= ~(ICANON | ECHO);
    break;
  }
  if (t.tostop)
    mode.c_lflag |= TOSTOP;
  if (!t.echo)
    mode.c_lflag &= ~ECHO;
  or_throw(cfsetspeed(&mode, line_speed(t.speed)), "cfsetspeed");
  or_throw(tcsetattr(pty.slave.get(), TCSANOW, &mode), "tcsetattr");
  const winsize size{t.rows, t.columns, 0, 0};
  or_throw(ioctl(pty.slave.get(), TIOCSWINSZ, &size), "TIOCSWINSZ");
  set_device_mode(pty.slave.get(), t.opened_by_a_container_runtime);
  return pty;
}

Fd make_hung_up_terminal() {
  Pty pty = open_pty();
  pty.master = Fd();
  return std::move(pty.slave);
}

void type_ahead(const Pty &pty, const Terminal &t, std::string_view keys,
                Clock::time_point deadline) {
  if (keys.empty())
    return;
  // What the terminal shows of them.
  const std::string echo =
      t.modes != Modes::Raw && t.modes != Modes::Curses && t.echo
          ? on_screen(keys)
          : "";
  const std::string shown = type_keys(pty, keys, echo, deadline);
  if (shown != echo)
    throw std::runtime_error("the keys typed ahead echoed as '" + shown + "'");
  // In canonical mode a reader sees nothing before a whole line is typed.
  if (!ready_by(pty.slave.get(), deadline))
    throw std::runtime_error("the keys typed ahead never reached the reader");
}

void type_ctrl_c(const Pty &pty, Clock::time_point deadline) {
  type_keys(pty, "\x03", "^C", deadline);
}

// A marker is written last and read back, so that nothing depends on when
// the kernel lets the terminal's reader see the end of its writers (gVisor
// never does).
std::string read_screen(const Pty &pty, Clock::time_point deadline) {
  constexpr std::string_view kEnd = "[end of the run]";
  write_all(pty.slave.get(), kEnd);
  std::string screen;
  char chunk[4096];
  while (!screen.ends_with(kEnd)) {
    const ssize_t n = ready_by(pty.master.get(), deadline)
                          ? read(pty.master.get(), chunk, sizeof chunk)
                          : 0;
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      throw std::runtime_error("the terminal never showed the end of the run");
    screen.append(chunk, static_cast<size_t>(n));
  }
  screen.resize(screen.size() - kEnd.size());
  return screen;
}

std::string describe_terminal(int fd) {
  termios mode{};
  or_throw(tcgetattr(fd, &mode), "tcgetattr");
  winsize size{};
  or_throw(ioctl(fd, TIOCGWINSZ, &size), "TIOCGWINSZ");
  std::ostringstream line;
  line << std::oct << "iflag " << mode.c_iflag << " oflag " << mode.c_oflag
       << " cflag " << mode.c_cflag << " lflag " << mode.c_lflag << " line "
       << +mode.c_line << " cc";
  for (cc_t c : mode.c_cc)
    line << ' ' << +c;
  line << std::dec << " speed " << cfgetispeed(&mode) << '/'
       << cfgetospeed(&mode) << " size " << size.ws_col << 'x' << size.ws_row
       << ' ' << size.ws_xpixel << 'x' << size.ws_ypixel;
  return line.str();
}
