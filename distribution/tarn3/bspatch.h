#pragma once
// Applies BSDIFF40 patches in memory. Every position is computed in checked 64-bit arithmetic and
// every range is checked against its buffer before a pointer into it is formed; a damaged patch
// gives a result code, never a read or write outside the buffers.
//
// Results: 0 success; 1 output buffer shorter than the new size; 2 bad header or a block or
// buffer bound violated, a negative length, a difference or extra stream that ends early or is
// damaged; 3 control or difference block length negative or larger than the patch; 4 no patch;
// 5 control stream ends before a full integer or is damaged.

#include <cstddef>
#include <cstdint>

enum BspatchResult : int {
  kBspatchOk = 0,
  kBspatchOutputTooSmall = 1,
  kBspatchCorrupt = 2,
  kBspatchBadBlockLength = 3,
  kBspatchNoPatch = 4,
  kBspatchBadControl = 5,
};

int bspatch_verify(const void* patch, std::size_t patch_length);
// The header's new size; meaningful after bspatch_verify answered 0.
void bspatch_postlen(const void* patch, std::size_t patch_length, std::size_t* new_size);
int bspatch(const char* old_data, std::size_t old_length, const void* patch,
            std::size_t patch_length, char* new_data, std::size_t new_length);

// Eight bytes: magnitude little-endian in bytes 0 to 6 and the low 7 bits of byte 7, sign in the
// top bit.
std::int64_t offtin(const unsigned char bytes[8]);

bool is_range_within_buffer(const char* start, std::size_t length, const char* buffer,
                            std::size_t buffer_length);
