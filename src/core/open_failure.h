/*
 * open_failure.h -- why a device or line could not be opened, in words an
 * operator can act on: the system's error text and, for a refused
 * permission, the group the program's user is missing (or that nobody but
 * the owner may use the node); for a busy device, that another program
 * holds it.  Called where an open failure is logged, on the failing path
 * only (it looks at the node and the user database).
 */
#ifndef KORVANE_OPEN_FAILURE_H
#define KORVANE_OPEN_FAILURE_H

#include <cstddef>

/* Write into `text` (of `size` bytes) why opening failed with `err`.
 * `node` is the file whose permissions decide (the device node, the FIFO,
 * the serial port), or nullptr when there is none to look at.
 * `denied_anyway`: describe the node's permissions even when `err` is not a
 * refused permission (a library that skips the nodes it may not open and
 * then finds no device). */
void describe_open_failure(int err, const char* node, bool denied_anyway, char* text, size_t size);

#endif
