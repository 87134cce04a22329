/*
 * readall.cpp -- positioned reads of a whole range (see readall.h).
 */
#include "readall.h"

#include <unistd.h>

#include <cerrno>

int pread_all(int fd, void* buf, size_t len, off_t offset)
{
    size_t got = 0;
    while (got < len) {
        ssize_t n = pread(fd, (char*)buf + got, len - got, offset + (off_t)got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        got += (size_t)n;
    }
    return 1;
}
