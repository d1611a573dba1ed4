// Fixtures for the tests of the agent's persistent state: a message file the
// test can read back, and updated-partition records with known bytes.
#pragma once

#include <cstdint>
#include <string>

namespace testutil {

// Opens path (truncated) as the process-wide message file, closing any open
// one first.
void open_test_log(const std::string& path);
// Closes and releases the process-wide message file, if any.
void close_test_log();

// An updated-partition record of `size` bytes (at least 36) whose status word
// is `word` and whose other bytes all differ from their neighbours, with the
// boot-mode byte 2 at 68 and "uboot" at 160 when the size reaches them, so a
// stray write anywhere shows up.
std::string patterned_record(uint32_t word, size_t size = 165);
// 32 zero bytes followed by the word: the record as first created.
std::string fresh_record(uint32_t word = 0);
// The record with its status word replaced.
std::string with_word(std::string record, uint32_t word);
uint32_t word_of(const std::string& record);

}  // namespace testutil
