// A streaming bzip2 decoder for the applier's three streams. It accepts what
// libbz2 accepts (randomised blocks aside, which no bzip2 since 0.9.5 writes),
// checks what libbz2 checks, and reports with libbz2's codes; it differs in
// speed only: runs come out with memset and the block CRC is taken 8 bytes at
// a time.
#pragma once

#include <cstddef>
#include <cstdint>

struct bz2_decoder;

// A decoder reading the file from its current position to the end of the
// file (as libbz2 reads a FILE*), or null when memory is short. room_bytes
// is what it may take beside its block array, counted in bytes a symbol of
// the stream's block size: with may_look_ahead and six of them, a thread of
// its own reads and walks every other block while the decoder writes out the
// one before; with five more, the decoder walks its blocks from both ends at
// once; with four more, so does that thread. The output and its end are the
// same every way.
bz2_decoder* bz2_decoder_open(int fd, size_t room_bytes, bool may_look_ahead);
void bz2_decoder_close(bz2_decoder* d);

// Up to n bytes of output. Fewer only once the stream has ended or failed;
// bz2_decoder_status then says which (BZ_STREAM_END or a BZ_* error), and
// later calls deliver nothing.
size_t bz2_decoder_read(bz2_decoder* d, unsigned char* out, size_t n);
int bz2_decoder_status(const bz2_decoder* d);

// The block CRC of bzip2 (CRC-32, most significant bit first), continued
// from crc over len bytes; exposed for the tests.
uint32_t bz2_crc_update(uint32_t crc, const unsigned char* bytes, size_t len);
