// The ring between a stream's decoder and the applier. Positions are counts
// of bytes since the start; the ring index is the count modulo its size.
#include "stream_feed.h"

#include <bzlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "worker_thread.h"

namespace {

// A thread publishes at most this much at a time, so the reader can start on
// the first bytes while the rest of the ring fills.
const size_t kPublishChunk = 64 * 1024;

}  // namespace

struct stream_feed {
    bz2_decoder* decoder;
    unsigned char* ring;
    size_t size;
    bool threaded;

    // Shared with the thread, under its lock.
    worker_thread w;
    uint64_t produced;
    uint64_t released;
    bool ended;  // the decoder delivered its last byte
    int status;

    // The reader's own view: bytes [consumed, visible) may be read.
    uint64_t consumed;
    uint64_t visible;
};

namespace {

// The free part of the ring after produced, in one piece, at most limit.
size_t free_run(const stream_feed* f, uint64_t produced, uint64_t released, size_t limit) {
    const size_t at = static_cast<size_t>(produced % f->size);
    size_t n = f->size - static_cast<size_t>(produced - released);
    if (n > f->size - at) n = f->size - at;
    return n < limit ? n : limit;
}

void* produce(void* arg) {
    stream_feed* f = static_cast<stream_feed*>(arg);
    pthread_mutex_lock(&f->w.lock);
    for (;;) {
        while (!f->w.stop && f->produced - f->released == f->size) pthread_cond_wait(&f->w.changed, &f->w.lock);
        if (f->w.stop) break;
        const uint64_t produced = f->produced;
        const size_t want = free_run(f, produced, f->released, kPublishChunk);
        pthread_mutex_unlock(&f->w.lock);
        const size_t got = bz2_decoder_read(f->decoder, f->ring + produced % f->size, want);
        pthread_mutex_lock(&f->w.lock);
        f->produced += got;
        if (got < want) {
            f->ended = true;
            f->status = bz2_decoder_status(f->decoder);
        }
        pthread_cond_broadcast(&f->w.changed);
        if (f->ended) break;
    }
    pthread_mutex_unlock(&f->w.lock);
    return nullptr;
}

// One thread: the ring is refilled only once it is empty, from its start.
void fill_inline(stream_feed* f) {
    f->produced = f->released = f->consumed = f->visible = 0;
    const size_t got = bz2_decoder_read(f->decoder, f->ring, f->size);
    f->produced = f->visible = got;
    if (got < f->size) {
        f->ended = true;
        f->status = bz2_decoder_status(f->decoder);
    }
}

}  // namespace

stream_feed* stream_feed_start(bz2_decoder* decoder, size_t ring_bytes, bool threaded) {
    stream_feed* f = static_cast<stream_feed*>(calloc(1, sizeof(stream_feed)));
    unsigned char* ring = static_cast<unsigned char*>(malloc(ring_bytes));
    if (f == nullptr || ring == nullptr || ring_bytes == 0) {
        free(f);
        free(ring);
        bz2_decoder_close(decoder);
        return nullptr;
    }
    f->decoder = decoder;
    f->ring = ring;
    f->size = ring_bytes;
    f->status = BZ_OK;
    // A thread that cannot be started leaves the decoding to the reader.
    f->threaded = threaded && worker_start(&f->w, produce, f);
    return f;
}

void stream_feed_stop(stream_feed* f) {
    if (f == nullptr) return;
    if (f->threaded) worker_stop(&f->w);
    bz2_decoder_close(f->decoder);
    free(f->ring);
    free(f);
}

bool stream_feed_threaded(const stream_feed* f) { return f->threaded; }

size_t stream_feed_peek(stream_feed* f, const unsigned char** o_bytes) {
    if (f->consumed == f->visible) {
        if (!f->threaded) {
            if (!f->ended) fill_inline(f);
        } else {
            pthread_mutex_lock(&f->w.lock);
            if (f->released != f->consumed) {
                f->released = f->consumed;
                pthread_cond_broadcast(&f->w.changed);
            }
            while (f->produced == f->consumed && !f->ended) pthread_cond_wait(&f->w.changed, &f->w.lock);
            f->visible = f->produced;
            pthread_mutex_unlock(&f->w.lock);
        }
    }
    const size_t at = static_cast<size_t>(f->consumed % f->size);
    size_t n = static_cast<size_t>(f->visible - f->consumed);
    if (n > f->size - at) n = f->size - at;
    *o_bytes = f->ring + at;
    return n;
}

size_t stream_feed_read(stream_feed* f, unsigned char* dst, size_t n) {
    size_t got = 0;
    while (got < n) {
        if (!f->threaded && f->consumed == f->visible && n - got >= f->size) {
            if (f->ended) break;
            const size_t k = bz2_decoder_read(f->decoder, dst + got, n - got);
            got += k;
            if (got < n) {
                f->ended = true;
                f->status = bz2_decoder_status(f->decoder);
            }
            break;
        }
        const unsigned char* p;
        size_t k = stream_feed_peek(f, &p);
        if (k == 0) break;
        if (k > n - got) k = n - got;
        memcpy(dst + got, p, k);
        stream_feed_consume(f, k);
        got += k;
    }
    return got;
}

void stream_feed_consume(stream_feed* f, size_t n) {
    f->consumed += n;
    // Space is handed back a quarter of the ring at a time, so the thread
    // decodes on while the reader works through what it has.
    if (!f->threaded || f->consumed - f->released < f->size / 4) return;
    pthread_mutex_lock(&f->w.lock);
    f->released = f->consumed;
    f->visible = f->produced;
    pthread_cond_broadcast(&f->w.changed);
    pthread_mutex_unlock(&f->w.lock);
}

int stream_feed_status(stream_feed* f) {
    if (!f->threaded) return f->consumed == f->visible && f->ended ? f->status : BZ_OK;
    pthread_mutex_lock(&f->w.lock);
    const int status = f->ended && f->consumed == f->produced ? f->status : BZ_OK;
    pthread_mutex_unlock(&f->w.lock);
    return status;
}
