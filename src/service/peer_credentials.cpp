// Peer socket owner through NETLINK_SOCK_DIAG (inet_diag), one exact lookup per connection.
#include "service/peer_credentials.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/tcp.h>  // TCP_SYN_RECV

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "service/socket.hpp"

namespace zub::service {

namespace {

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// Fills `id` with the peer's socket as seen from the peer: its local end is our remote end.
bool describe_peer_socket(int fd, inet_diag_sockid& id, uint8_t& family) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t local_length = sizeof local;
  socklen_t remote_length = sizeof remote;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) return false;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_length) != 0) return false;
  if (local.ss_family != remote.ss_family) return false;
  family = static_cast<uint8_t>(local.ss_family);
  if (family == AF_INET) {
    const auto& ours = reinterpret_cast<const sockaddr_in&>(local);
    const auto& theirs = reinterpret_cast<const sockaddr_in&>(remote);
    id.idiag_sport = theirs.sin_port;
    id.idiag_dport = ours.sin_port;
    std::memcpy(id.idiag_src, &theirs.sin_addr, sizeof theirs.sin_addr);
    std::memcpy(id.idiag_dst, &ours.sin_addr, sizeof ours.sin_addr);
    return true;
  }
  if (family == AF_INET6) {
    const auto& ours = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& theirs = reinterpret_cast<const sockaddr_in6&>(remote);
    id.idiag_sport = theirs.sin6_port;
    id.idiag_dport = ours.sin6_port;
    std::memcpy(id.idiag_src, &theirs.sin6_addr, sizeof theirs.sin6_addr);
    std::memcpy(id.idiag_dst, &ours.sin6_addr, sizeof ours.sin6_addr);
    return true;
  }
  return false;
}

// One netlink socket for the whole process: creating one per connection would double the
// cost of the lookup. Queries take turns; the kernel answers each before sendto returns.
struct PeerSocket {
  uint32_t uid;
  uint32_t inode;  // 0 once no file holds it: its process closed it
  uint8_t state;   // TCP_SYN_RECV while it is still a half-open request, which names no owner
};

struct Answer {
  enum class Verdict {
    Found,          // `peer` holds the kernel's word
    NoSuchSocket,   // the kernel knows no such connection
    NotConnected,   // `fd` names no connection to look up
    Unmatched,      // the kernel answered about another socket
    KernelRefused,  // the kernel refused the query or did not answer it
  };
  Verdict verdict = Verdict::KernelRefused;
  PeerSocket peer{};
};
using Verdict = Answer::Verdict;

class DiagChannel {
 public:
  Answer query(DiagRequest& request) {
    std::lock_guard lock(mutex_);
    if (!socket_.valid() && !open()) return {};
    request.header.nlmsg_seq = ++sequence_;
    const Answer answer = exchange(request);
    // Start afresh rather than read a stale reply later.
    if (answer.verdict == Verdict::KernelRefused) socket_.reset();
    return answer;
  }

 private:

  bool open() {
    socket_ = Socket(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!socket_.valid()) return false;
    // Only guards against the unexpected: the answer is queued before sendto returns.
    (void)set_receive_timeout(socket_.fd(), std::chrono::milliseconds(1000));
    return true;
  }

  // Requires: mutex_ held.
  Answer exchange(const DiagRequest& request) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = ::sendto(socket_.fd(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof request)) return {};

    alignas(nlmsghdr) char reply[8192];
    ssize_t got;
    do {
      got = ::recv(socket_.fd(), reply, sizeof reply, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return {};

    int length = static_cast<int>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_seq != request.header.nlmsg_seq) return {};
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        const bool unknown = header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT;
        return {unknown ? Verdict::NoSuchSocket : Verdict::KernelRefused};
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) return {};
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return {};
      const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // Guard against answering for the wrong end of the connection. An IPv4 connection to a
      // dual-stack listener has an IPv6 socket on that side, found by its IPv4-mapped addresses.
      const bool family_fits = message->idiag_family == request.body.sdiag_family ||
                               (request.body.sdiag_family == AF_INET && message->idiag_family == AF_INET6);
      if (family_fits && message->id.idiag_sport == request.body.id.idiag_sport &&
          message->id.idiag_dport == request.body.id.idiag_dport) {
        return {Verdict::Found, PeerSocket{message->idiag_uid, message->idiag_inode, message->idiag_state}};
      }
    }
    return {Verdict::Unmatched};
  }

  std::mutex mutex_;
  Socket socket_;          // guarded by mutex_
  uint32_t sequence_ = 0;  // guarded by mutex_
};

// The kernel's word on the peer's socket of `fd`.
Answer ask_about_peer(int fd) noexcept {
  DiagRequest request{};
  if (!describe_peer_socket(fd, request.body.id, request.body.sdiag_family)) return {Verdict::NotConnected};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // No NLM_F_DUMP: the kernel looks up exactly this 4-tuple instead of walking every socket.
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  request.body.id.idiag_if = 0;
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // Never destroyed: detached connection threads may still ask while the process exits.
  static DiagChannel* const channel = new DiagChannel;
  try {
    return channel->query(request);
  } catch (const std::system_error&) {  // the mutex
    return {};
  }
}

}  // namespace

SocketOwner peer_owner(int fd) noexcept {
  const Answer answer = ask_about_peer(fd);
  switch (answer.verdict) {
    case Verdict::Found: return {answer.peer.uid};
    case Verdict::KernelRefused: return {std::nullopt, OwnerUnknown::KernelSilent};
    case Verdict::NoSuchSocket:
    case Verdict::NotConnected:
    case Verdict::Unmatched: break;
  }
  return {std::nullopt, OwnerUnknown::NoSocket};
}

std::optional<uint32_t> peer_uid(int fd) noexcept { return peer_owner(fd).uid; }

SocketOwner await_server_owner(const std::function<ServerLook()>& look, std::chrono::milliseconds limit) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    ServerLook seen;
    try {
      seen = look();
    } catch (...) {
      seen = {ServerEnd::KernelSilent};
    }
    switch (seen.end) {
      case ServerEnd::Owned: return {seen.uid};
      case ServerEnd::KernelSilent: return {std::nullopt, OwnerUnknown::KernelSilent};
      case ServerEnd::NotConnected: return {std::nullopt, OwnerUnknown::NoSocket};
      case ServerEnd::Pending: break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return {std::nullopt, OwnerUnknown::NotAccepted};
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

SocketOwner server_owner(int fd, std::chrono::milliseconds limit) noexcept {
  return await_server_owner(
      [fd]() -> ServerLook {
        const Answer answer = ask_about_peer(fd);
        switch (answer.verdict) {
          // A half-open request names no owner: the server has not taken our last handshake
          // segment yet (a moment on loopback, longer while its accept queue is full).
          case Verdict::Found:
            return answer.peer.state == TCP_SYN_RECV ? ServerLook{ServerEnd::Pending}
                                                     : ServerLook{ServerEnd::Owned, answer.peer.uid};
          // A SYN-cookie connection gets a socket on the server only once its queue has room.
          case Verdict::NoSuchSocket: return {ServerEnd::Pending};
          case Verdict::KernelRefused: return {ServerEnd::KernelSilent};
          case Verdict::NotConnected:
          case Verdict::Unmatched: break;
        }
        return {ServerEnd::NotConnected};
      },
      limit);
}

std::optional<bool> peer_holds_socket(int fd) noexcept {
  const Answer answer = ask_about_peer(fd);
  switch (answer.verdict) {
    case Verdict::Found: return answer.peer.inode != 0;
    case Verdict::NoSuchSocket: return false;  // gone altogether
    case Verdict::NotConnected:
    case Verdict::Unmatched:
    case Verdict::KernelRefused: break;
  }
  return std::nullopt;
}

}  // namespace zub::service
