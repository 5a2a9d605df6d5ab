// Preloaded into a service process to make every bind fail with EACCES, the way a port the
// user may not use fails: the one bind failure that is not "address in use".
#include <sys/socket.h>

#include <cerrno>

extern "C" int bind(int, const struct sockaddr*, socklen_t) {
  errno = EACCES;
  return -1;
}
