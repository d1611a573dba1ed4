/* fota-mtd-door: issues the MTD ioctls of a 32-bit ARM program for it (see
 * mtd_door.h). Runs as a host program of the sandbox, so the host shim
 * serves the ioctls; ends when the program closes its end. */
#define _GNU_SOURCE
#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "mtd_door.h"
#include "shim.h"

static int received_fd(struct msghdr* m) {
    for (struct cmsghdr* c = CMSG_FIRSTHDR(m); c; c = CMSG_NXTHDR(m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            int fd;
            memcpy(&fd, CMSG_DATA(c), sizeof fd);
            return fd;
        }
    return -1;
}

int main(void) {
    for (;;) {
        struct mtd_door_request q;
        union {
            char buf[CMSG_SPACE(sizeof(int))];
            struct cmsghdr align;
        } control;
        struct iovec iov = {&q, sizeof q};
        struct msghdr m = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control.buf, .msg_controllen = sizeof control.buf};
        ssize_t n = recvmsg(SIM_MTD_DOOR_FD, &m, MSG_CMSG_CLOEXEC);
        if (n == 0) return 0;
        if (n < 0 && errno == EINTR) continue;
        if (n != (ssize_t)sizeof q) return 1;
        int fd = received_fd(&m);
        struct mtd_door_reply r;
        memset(&r, 0, sizeof r);
        struct erase_info_user e32 = {(uint32_t)q.start, (uint32_t)q.length};
        struct erase_info_user64 e64 = {q.start, q.length};
        int64_t at = (int64_t)q.start;
        void* arg = q.request == FOTA_MEMGETINFO ? (void*)&r.info
                  : q.request == FOTA_MEMERASE   ? (void*)&e32
                  : q.request == SHIM_MEMERASE64 ? (void*)&e64
                                                 : (void*)&at;
        r.result = fd < 0 ? -1 : ioctl(fd, q.request, arg);
        r.error = fd < 0 ? EBADF : r.result < 0 ? errno : 0;
        if (fd >= 0) close(fd);
        if (send(SIM_MTD_DOOR_FD, &r, sizeof r, MSG_NOSIGNAL) != (ssize_t)sizeof r) return 1;
    }
}
