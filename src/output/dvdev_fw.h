/*
 * dvdev_fw.h -- what the FireWire device (dvdev_fw.cpp) offers besides its
 * class: the parser of its names, which the start checks use too, and the
 * test for a card that the dv1394 device uses in its hint.
 */
#ifndef KORVANE_DVDEV_FW_H
#define KORVANE_DVDEV_FW_H

#include <cstdlib>
#include <cstring>

#define DVDEV_FW_PREFIX "fw:"
#define DVDEV_FW_MAX_PORT 1023

/* 0 when `name` is no FireWire device name, 1 when it is a valid one (its
 * card and channel stored when the pointers are given), -1 when it starts
 * like one but is not valid.  Inline: the start checks use it too. */
inline int dvdev_fw_name(const char* name, int* port, int* channel)
{
    if (strncmp(name, DVDEV_FW_PREFIX, strlen(DVDEV_FW_PREFIX)) != 0)
        return 0;
    long number[2] = {0, 63}; /* card, channel */
    const long most[2] = {DVDEV_FW_MAX_PORT, 63};
    const char* p = name + strlen(DVDEV_FW_PREFIX);
    for (int i = 0; i < 2; i++) {
        if (*p < '0' || *p > '9')
            return -1;
        char* end = nullptr;
        number[i] = strtol(p, &end, 10);
        if (number[i] > most[i])
            return -1;
        p = end;
        if (*p != ':')
            break;
        p++;
    }
    if (*p != '\0')
        return -1;
    if (port)
        *port = (int)number[0];
    if (channel)
        *channel = (int)number[1];
    return 1;
}

/* 1 when FireWire card `port` can be opened. */
int dvdev_fw_card_present(int port);

#endif
