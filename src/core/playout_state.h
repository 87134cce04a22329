/*
 * playout_state.h -- the playout states, the values of the instance
 * record's `schd_state`.  Written by the state controller only; a module
 * that only needs to tell the states apart includes this and not the whole
 * record.
 */
#ifndef KORVANE_PLAYOUT_STATE_H
#define KORVANE_PLAYOUT_STATE_H

enum {
    SCHD_IDLE = 0,
    SCHD_CUE_INIT = 1,
    SCHD_CUE_DONE = 2,
    SCHD_PLAYBACK = 3,
    SCHD_POSTROLL = 4,
};

#endif
