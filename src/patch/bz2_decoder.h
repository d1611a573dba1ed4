// A streaming bzip2 decoder for the applier's three streams. It accepts what
// libbz2 accepts (randomised blocks aside, which no bzip2 since 0.9.5 writes),
// checks what libbz2 checks, and reports with libbz2's codes; it differs in
// speed only: runs come out with memset and the block CRC is taken 8 bytes at
// a time.
#pragma once

#include <cstddef>
#include <cstdint>

struct bz2_decoder;

// Block arrays that the decoders of one thread may share, for bzip2's largest
// block: each walks a block from both ends into bytes of its own as soon as it
// has read it, so the arrays are free again before another decoder reads one.
// room_bytes is what a decoder may take beside them: a stream uses them where
// that is five bytes a symbol of its block size. Null where no block size
// would, or memory is short.
struct bz2_shared_arrays;
bz2_shared_arrays* bz2_shared_arrays_new(size_t room_bytes);
// After every decoder using them is closed.
void bz2_shared_arrays_free(bz2_shared_arrays* s);

// A decoder reading the file from its current position to the end of the
// file (as libbz2 reads a FILE*), or null when memory is short. With
// ahead_bytes of room for a second block array and two blocks' bytes (six
// bytes a symbol of the stream's block size), a thread of its own reads and
// walks every other block while the decoder writes out the one before. Given
// shared arrays whose room allows it, it walks each block from both ends on
// those instead (and starts no thread). The output and its end are the same
// every way.
bz2_decoder* bz2_decoder_open(int fd, size_t ahead_bytes, bz2_shared_arrays* shared);
void bz2_decoder_close(bz2_decoder* d);

// Up to n bytes of output. Fewer only once the stream has ended or failed;
// bz2_decoder_status then says which (BZ_STREAM_END or a BZ_* error), and
// later calls deliver nothing.
size_t bz2_decoder_read(bz2_decoder* d, unsigned char* out, size_t n);
int bz2_decoder_status(const bz2_decoder* d);

// The block CRC of bzip2 (CRC-32, most significant bit first), continued
// from crc over len bytes; exposed for the tests.
uint32_t bz2_crc_update(uint32_t crc, const unsigned char* bytes, size_t len);
