// The error numbers that the shared sources name, with their POSIX values.
#ifndef VEMO_DOS_ERRNO_H
#define VEMO_DOS_ERRNO_H
extern "C" int errno;
enum {
    ENOENT = 2, EINTR = 4, EIO = 5, EBADF = 9, ENOMEM = 12, EACCES = 13, EEXIST = 17,
    ENOTDIR = 20, EISDIR = 21, EINVAL = 22, EMFILE = 24, EFBIG = 27, ENOSPC = 28,
    ENODEV = 19, EROFS = 30, ENAMETOOLONG = 36, ELOOP = 40, EDQUOT = 122, EWOULDBLOCK = 11,
};
#endif
