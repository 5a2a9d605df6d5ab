// Preloaded into the command line and its service to refuse the kernel's socket-diagnostics
// queries, as some sandboxes do: every NETLINK_SOCK_DIAG socket fails with EACCES, every other
// socket is made as usual.
#include <dlfcn.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>

extern "C" int socket(int domain, int type, int protocol) {
  if (domain == AF_NETLINK && protocol == NETLINK_SOCK_DIAG) {
    errno = EACCES;
    return -1;
  }
  using Socket = int (*)(int, int, int);
  static const auto real = reinterpret_cast<Socket>(::dlsym(RTLD_NEXT, "socket"));
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(domain, type, protocol);
}
