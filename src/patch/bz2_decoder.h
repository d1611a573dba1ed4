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
// file (as libbz2 reads a FILE*), or null when memory is short. With
// ahead_bytes of room for a second block array and two blocks' bytes (six
// bytes a symbol of the stream's block size), a thread of its own reads and
// walks every other block while the decoder writes out the one before; the
// output and its end are the same either way.
bz2_decoder* bz2_decoder_open(int fd, size_t ahead_bytes);
void bz2_decoder_close(bz2_decoder* d);

// Up to n bytes of output. Fewer only once the stream has ended or failed;
// bz2_decoder_status then says which (BZ_STREAM_END or a BZ_* error), and
// later calls deliver nothing.
size_t bz2_decoder_read(bz2_decoder* d, unsigned char* out, size_t n);
int bz2_decoder_status(const bz2_decoder* d);

// The block CRC of bzip2 (CRC-32, most significant bit first), continued
// from crc over len bytes; exposed for the tests.
uint32_t bz2_crc_update(uint32_t crc, const unsigned char* bytes, size_t len);
