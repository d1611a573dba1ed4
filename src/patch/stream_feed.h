// A decoded stream as the applier reads it: a bounded ring that a thread of
// its own keeps filled ahead of the reader, or that the reader fills itself
// when asked for one thread or when no thread can be started. Both give the
// same bytes and the same end.
#pragma once

#include <cstddef>

#include "bz2_decoder.h"

struct stream_feed;

// The feed over the decoder (which it owns from now on), or null when memory
// is short (the decoder is then closed).
stream_feed* stream_feed_start(bz2_decoder* decoder, size_t ring_bytes, bool threaded);
// Stops and joins the thread, closes the decoder.
void stream_feed_stop(stream_feed* f);

// Whether a thread decodes this stream.
bool stream_feed_threaded(const stream_feed* f);

// Up to n bytes into dst: fewer only once the stream has ended or failed.
// On one thread a read of a whole ring or more is decoded straight into dst.
size_t stream_feed_read(stream_feed* f, unsigned char* dst, size_t n);

// The decoded bytes available in one piece (waiting for them when needed);
// 0 only once the stream has ended or failed.
size_t stream_feed_peek(stream_feed* f, const unsigned char** o_bytes);
// Gives back the first n bytes of what the last peek showed.
void stream_feed_consume(stream_feed* f, size_t n);
// BZ_STREAM_END or the decoder's error once peek has returned 0; else BZ_OK.
int stream_feed_status(stream_feed* f);
