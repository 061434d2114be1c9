/*
 * Forks a child that installs a seccomp filter on itself. The filter's user-notification listener
 * goes to the parent over a socketpair, and then the child runs the body. The parent polls that
 * listener and runs the hook once, at the first held call. It lets that call and every later held
 * call continue unchanged, and ends when the child is gone or after a long silence. The child must
 * finish install and send_fd before body runs, because the parent learns of the hold only through
 * that descriptor.
 */
#include "testing/syscall_hook.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

namespace korvane::testing {
namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kArch = 0;  // unknown: nothing is ever held
#endif

// How long the test waits for the child between two held calls; only a
// hung child reaches it.
constexpr int kPollMillis = 120 * 1000;

// Installs the filter on the calling thread; answers its listener or -1.
int install(const SyscallMatch& m) {
  // Calls from another architecture are allowed. So are calls with another number: each JEQ jumps
  // over the following allow only on a match.
  std::vector<sock_filter> code = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(m.nr), 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // Argument 2, for example, is read at offsetof(args) + 16.
  if (m.arg >= 0) {
    // The low word of the argument (both known architectures are
    // little-endian).
    const uint32_t offset = offsetof(seccomp_data, args) + 8 * m.arg;
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset));
    // The call is held only when some bit of mask is set in the low word; with mask 0 no call is
    // ever held.
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, m.mask, 1, 0));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  // Without no_new_privs an unprivileged process may not install a filter; an unknown architecture
  // fails here before any filter exists.
  if (kArch == 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  // NEW_LISTENER makes the call answer the listener descriptor, or -1 on failure.
  return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                    SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
}

// Sends `fd` (or, when negative, a message without one) over `sock`.
void send_fd(int sock, int fd) {
  // One data byte travels even without a descriptor, so the parent's recvmsg returns instead of
  // blocking until the child exits.
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // A negative fd sends the byte alone; receive_fd then finds no SCM_RIGHTS and answers -1.
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  (void)::sendmsg(sock, &msg, 0);
}

// The descriptor sent over `sock`, or -1.
int receive_fd(int sock) {
  char byte;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // A result of 0 means the child closed its end without sending anything.
  if (::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) <= 0) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
  return fd;
}

// Answers the child's held calls until it is gone; false on a hang.
bool serve(int listener, const std::function<void()>& hook, bool* ran) {
  for (;;) {
    pollfd p{listener, POLLIN, 0};
    const int n = ::poll(&p, 1, kPollMillis);
    if (n < 0 && errno == EINTR) continue;
    // A poll error or a timeout of kPollMillis counts as a hang.
    if (n <= 0) return false;
    // Readiness without POLLIN is taken as the filter having no task left, that is, the child has
    // exited.
    if ((p.revents & POLLIN) == 0) return true;  // the child is gone
    seccomp_notif request{};
    // A failed receive is skipped, and polling starts again.
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
    // Only the first held call waits for the hook; later ones are answered at once.
    if (!*ran) {
      *ran = true;
      hook();
    }
    seccomp_notif_resp response{};
    response.id = request.id;
    // CONTINUE has the kernel run the call itself, which is why val and error stay zero.
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
  }
}

}  // namespace

int run_with_syscall_hook(const SyscallMatch& match,
                          const std::function<int()>& body,
                          const std::function<void()>& hook, bool* hook_ran) {
  bool ran = false;
  if (hook_ran != nullptr) *hook_ran = false;
  int socks[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socks) != 0) {
    return -1;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(socks[0]);
    const int listener = install(match);
    send_fd(socks[1], listener);
    // Exits only after the negative message is sent, so the parent never waits on a descriptor.
    if (listener < 0) ::_exit(255);
    ::close(listener);
    ::close(socks[1]);
    ::_exit(body() & 0xff);
  }
  ::close(socks[1]);
  const int listener = child < 0 ? -1 : receive_fd(socks[0]);
  ::close(socks[0]);
  bool served = false;
  if (listener >= 0) {
    served = serve(listener, hook, &ran);
    ::close(listener);
  }
  if (child < 0) return -1;
  // A hung child is killed so that waitpid below returns.
  if (!served) ::kill(child, SIGKILL);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (hook_ran != nullptr) *hook_ran = ran;
  if (listener < 0) return -1;
  // A failed setup answers -1, a hang or a death by signal answers -2, and anything else answers
  // the child's exit code.
  return served && WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

}  // namespace korvane::testing
