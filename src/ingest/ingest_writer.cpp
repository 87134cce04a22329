/*
 * ingest_writer.cpp -- korvane-ingest's writer thread (see
 * ingest_writer.h).
 *
 * The queue is a ring of a few slots, each a picture or a frame's sound.
 * The reading thread fills the slot at the tail under the lock; the writer
 * takes the slot at the head, works on it outside the lock (the reader
 * never touches a slot the count includes) and frees it afterwards.  Both
 * sleep on a condition variable: the reader for room, the writer for work.
 *
 * Encoded pictures wait in a ring of DV buffers for their sound; the ring
 * grows while sound comes late (the reader holds at most a few hundred
 * pictures back) and is then reused, so a clip's frames cost no
 * allocation once the first few are through.
 */
#include "ingest_writer.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#define DV_BYTES 144000
#define PCM_SAMPLES (2 * 1920)
/* Slots between the threads: enough to ride over the unevenness of the
 * decoding (a burst of pictures from a frame-rate conversion, a long
 * packet), few enough to hold little memory. */
#define QUEUE_SLOTS 8

enum slot_kind { SLOT_PICTURE, SLOT_SOUND };

struct writer_slot {
    slot_kind kind;
    AVFrame* picture;
    int16_t pcm[PCM_SAMPLES];
};

struct ingest_writer {
    ingest_writer_parts parts;    /* the writer thread's alone while it runs */
    pthread_t thread;
    int joined;                   /* reader only */

    std::mutex lock;
    std::condition_variable work; /* the writer waits here for a slot or the end */
    std::condition_variable room; /* the reader waits here for a free slot or the writer's end */
    writer_slot slots[QUEUE_SLOTS];
    int head;                     /* under lock */
    int count;                    /* under lock */
    int ending;                   /* under lock: write what is queued, then end */
    int abandon;                  /* under lock: end now, write nothing more */
    int stopped;                  /* under lock: the thread has left its loop */
    int failure;                  /* under lock: what stopped it, 0 none */

    /* Encoded pictures waiting for their sound: dv_count of them from
     * dv_head on, in a ring.  Writer thread only. */
    std::vector<std::vector<unsigned char>> dv;
    size_t dv_head, dv_count;

    std::atomic<uint32_t> frames; /* written; the writer writes, anyone reads */
};

/* ---- The writer thread ------------------------------------------------- */

/* A DV buffer for the next picture, at the ring's end; the ring grows by
 * one when every buffer is waiting. */
static unsigned char* dv_next(ingest_writer* w)
{
    if (w->dv_count == w->dv.size()) {
        std::rotate(w->dv.begin(), w->dv.begin() + (ptrdiff_t)w->dv_head, w->dv.end());
        w->dv_head = 0;
        w->dv.emplace_back(DV_BYTES);
    }
    return w->dv[(w->dv_head + w->dv_count) % w->dv.size()].data();
}

static int picture_in(ingest_writer* w, AVFrame* f)
{
    ingest_qc_picture(w->parts.qc, f->data[0], f->linesize[0], f->width, f->height);
    unsigned char* dv = dv_next(w);
    int ok = ingest_dvenc_frame(w->parts.enc, f, dv);
    av_frame_free(&f);
    if (!ok)
        return INGEST_WRITER_ENCODER_FAILED;
    w->dv_count++;
    return 0;
}

static int frame_out(ingest_writer* w, const int16_t* pcm)
{
    if (w->dv_count == 0)
        return INGEST_WRITER_NO_PICTURE;
    ingest_meter_s16(w->parts.meter, pcm, PCM_SAMPLES / 2);
    ingest_qc_sound(w->parts.qc, pcm, PCM_SAMPLES / 2);
    int err = ingest_avi_frame(w->parts.avi, w->dv[w->dv_head].data(), (const unsigned char*)pcm);
    w->dv_head = (w->dv_head + 1) % w->dv.size();
    w->dv_count--;
    if (!err)
        w->frames.fetch_add(1, std::memory_order_relaxed);
    return err;
}

static int slot_work(ingest_writer* w, writer_slot& s)
{
    if (s.kind == SLOT_PICTURE) {
        AVFrame* f = s.picture;
        s.picture = nullptr;
        return picture_in(w, f);
    }
    return frame_out(w, s.pcm);
}

static void* writer_main(void* arg)
{
    ingest_writer* w = (ingest_writer*)arg;
    std::unique_lock<std::mutex> held(w->lock);
    for (;;) {
        w->work.wait(held, [w] { return w->count > 0 || w->ending || w->abandon; });
        if (w->abandon || w->count == 0)
            break;
        writer_slot& s = w->slots[w->head];
        held.unlock();
        int status = slot_work(w, s);
        held.lock();
        w->head = (w->head + 1) % QUEUE_SLOTS;
        w->count--;
        w->room.notify_one();
        if (status) {
            w->failure = status;
            break;
        }
    }
    w->stopped = 1;
    w->room.notify_one();
    return nullptr;
}

/* ---- The reading thread's side ----------------------------------------- */

ingest_writer* ingest_writer_start(const ingest_writer_parts& parts)
{
    ingest_writer* w = new (std::nothrow) ingest_writer();
    if (!w)
        return nullptr;
    w->parts = parts;
    if (pthread_create(&w->thread, nullptr, writer_main, w) != 0) {
        w->joined = 1;
        delete w;
        return nullptr;
    }
    return w;
}

/* The free slot at the tail, with the lock held in `held`; null when the
 * writer has stopped. */
static writer_slot* slot_free(ingest_writer* w, std::unique_lock<std::mutex>& held)
{
    w->room.wait(held, [w] { return w->count < QUEUE_SLOTS || w->stopped; });
    if (w->stopped)
        return nullptr;
    return &w->slots[(w->head + w->count) % QUEUE_SLOTS];
}

static int stop_status(const ingest_writer* w)
{
    return w->failure ? w->failure : INGEST_WRITER_NO_PICTURE;
}

int ingest_writer_picture(ingest_writer* w, AVFrame* picture)
{
    std::unique_lock<std::mutex> held(w->lock);
    writer_slot* s = slot_free(w, held);
    if (!s) {
        av_frame_free(&picture);
        return stop_status(w);
    }
    s->kind = SLOT_PICTURE;
    s->picture = picture;
    w->count++;
    w->work.notify_one();
    return 0;
}

int ingest_writer_sound(ingest_writer* w, const int16_t* pcm)
{
    std::unique_lock<std::mutex> held(w->lock);
    writer_slot* s = slot_free(w, held);
    if (!s)
        return stop_status(w);
    s->kind = SLOT_SOUND;
    memcpy(s->pcm, pcm, sizeof s->pcm);
    w->count++;
    w->work.notify_one();
    return 0;
}

static void writer_join(ingest_writer* w, int abandon)
{
    if (w->joined)
        return;
    {
        std::lock_guard<std::mutex> held(w->lock);
        w->ending = 1;
        w->abandon |= abandon;
        w->work.notify_one();
    }
    pthread_join(w->thread, nullptr);
    w->joined = 1;
}

int ingest_writer_end(ingest_writer* w)
{
    writer_join(w, 0);
    return w->failure;
}

uint32_t ingest_writer_frames(const ingest_writer* w)
{
    return w->frames.load(std::memory_order_relaxed);
}

void ingest_writer_free(ingest_writer* w)
{
    if (!w)
        return;
    writer_join(w, 1);
    for (int i = 0; i < w->count; i++) {
        writer_slot& s = w->slots[(w->head + i) % QUEUE_SLOTS];
        if (s.kind == SLOT_PICTURE)
            av_frame_free(&s.picture);
    }
    delete w;
}
