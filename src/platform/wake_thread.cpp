/*
 * Makes, signals and closes the pipe that tells a polling thread to end.
 */
#include "platform/wake_thread.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace corvanta {

WakeThread::~WakeThread() {
  stop();
  // stop() has joined the thread by now, so it no longer polls these descriptors when they close.
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

Status WakeThread::open_pipe() {
  if (wake_[0] >= 0) return ok();
  if (::pipe2(wake_, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  return ok();
}

void WakeThread::stop() {
  if (!thread_.joinable()) return;
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
}

}  // namespace corvanta
