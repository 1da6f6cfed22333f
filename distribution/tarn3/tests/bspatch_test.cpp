/*
 * Tests the patcher on BSDIFF40 patches, both built here and made by the bsdiff program. MakePatch
 * assembles a patch from control triples and two byte strings, and Apply runs it in the order
 * callers need: verify the header, ask for the new size, allocate, patch. Result codes are checked
 * case by case, and a sweep over damaged bytes checks that success is not reported together with
 * wrong output. The last test compares the output with that of the bspatch program and skips
 * itself where the tools are absent.
 */
#include "distribution/tarn3/bspatch.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "foundation/orvlib/FileUtils.h"
#include "platform/testing/TempRootTest.h"

namespace {

namespace fs = std::filesystem;
using orvlib::file::FileUtils::OpenMode;
using orvlib::file::FileUtils::ReadFile;
using orvlib::file::FileUtils::WriteFile;

// Encodes a number as the format does: magnitude in 63 bits, low byte first, sign in the top bit
// of the last byte. So -1 is 01, six zero bytes, 80. INT64_MIN has no encoding, since its
// magnitude needs the 64th bit.
std::string Offt(std::int64_t value) {
  // Negating as unsigned avoids the overflow that negating the smallest signed value would cause.
  std::uint64_t magnitude =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(magnitude >> (8 * i));
  }
  out[7] = static_cast<char>((out[7] & 0x7f) | (value < 0 ? 0x80 : 0));
  return out;
}

// Blocks of 100 kB, the smallest: every stream the patcher opens then reserves 400 kB for
// decompressing instead of the 3.6 MB of 900 kB blocks, which the damaged-byte sweep below pays
// thousands of times (under AddressSanitizer each such reservation is mapped and poisoned anew).
// The patches made by the bsdiff program, with 900 kB blocks, are the interop test's.
std::string Bzip(const std::string& in) {
  // bzip2 asks for room of 1% more than the input plus 600 bytes; 700 also covers the rounding of
  // the division. Empty input still gives a stream of some bytes.
  std::vector<char> out(in.size() + in.size() / 100 + 700);
  unsigned size = static_cast<unsigned>(out.size());
  // The call replaces size with the length really used, which cuts the buffer down in the return.
  // The cast is there because the C interface takes a non-const pointer.
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(in.data()),
                                     static_cast<unsigned>(in.size()), 1, 0, 0),
            BZ_OK);
  return std::string(out.data(), size);
}

struct Triple {
  std::int64_t x, y, z;
};

// A patch with the given control triples, difference and extra bytes.
std::string MakePatch(const std::vector<Triple>& triples, const std::string& diff,
                      const std::string& extra, std::int64_t newSize) {
  // Each triple adds three 8-byte numbers, 24 bytes, in the order they are given.
  std::string control;
  for (const auto& t : triples) {
    control += Offt(t.x) + Offt(t.y) + Offt(t.z);
  }
  const std::string c = Bzip(control);
  const std::string d = Bzip(diff);
  // The header is 8 + 3 * 8 = 32 bytes. It gives the lengths of the first two streams; the third
  // runs to the end of the patch. The new size is passed in separately, so a test can state one
  // that does not fit the triples.
  return "BSDIFF40" + Offt(static_cast<std::int64_t>(c.size())) +
         Offt(static_cast<std::int64_t>(d.size())) + Offt(newSize) + c + d + Bzip(extra);
}

int Apply(const std::string& old, const std::string& patch, std::string& out) {
  std::size_t size = 0;
  // Verifying first matters because the size in the header decides the allocation below; a patch
  // claiming 2^62 bytes is turned away here. A returned code may thus come from this check or from
  // the patcher itself.
  int verified = bspatch_verify(patch.data(), patch.size());
  if (verified != 0) {
    return verified;
  }
  bspatch_postlen(patch.data(), patch.size(), &size);
  out.assign(size, '\0');
  return bspatch(old.data(), old.size(), patch.data(), patch.size(), out.data(), out.size());
}

TEST(Bspatch, IntegersAreSignAndMagnitude) {
  const unsigned char minusOne[8] = {1, 0, 0, 0, 0, 0, 0, 0x80};
  const unsigned char big[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
  // A zero with its sign bit set must read as plain 0.
  const unsigned char minusZero[8] = {0, 0, 0, 0, 0, 0, 0, 0x80};
  EXPECT_EQ(offtin(minusOne), -1);
  EXPECT_EQ(offtin(big), INT64_MAX);
  EXPECT_EQ(offtin(minusZero), 0);
}

// A range may end exactly at the buffer's end: one byte at offset 9 of 10 fits, two do not. The
// length SIZE_MAX catches a check that adds pointer and length and wraps around. A null buffer
// holds nothing but the empty range.
TEST(Bspatch, RangesWithinBuffers) {
  const char buffer[10] = {};
  EXPECT_TRUE(is_range_within_buffer(nullptr, 0, nullptr, 0));
  EXPECT_TRUE(is_range_within_buffer(buffer, 10, buffer, 10));
  EXPECT_TRUE(is_range_within_buffer(buffer + 9, 1, buffer, 10));
  EXPECT_FALSE(is_range_within_buffer(buffer + 9, 2, buffer, 10));
  EXPECT_FALSE(is_range_within_buffer(buffer, 1, nullptr, 10));
  EXPECT_FALSE(is_range_within_buffer(buffer, SIZE_MAX, buffer, 10));
}

TEST(Bspatch, ResultCodes) {
  // 16 bytes long, so the case that asks for 17 goes one past the end.
  const std::string old = "0123456789abcdef";
  const std::string header = "BSDIFF40";
  // Code 3 stands for stream lengths in the header that do not fit, 5 for a control stream that
  // ends early or holds too much, and 2 for the other faults here. An old position out of range
  // counts when it is used: INT64_MAX followed by a triple that starts with 0 is accepted, while
  // adding 1 to it overflows and gives 2.
  struct Case {
    const char* what;
    std::string patch;
    int expected;
  } cases[] = {
      {"31 bytes", std::string(31, 'B'), 2},
      {"wrong magic", "BSDIFF41" + Offt(0) + Offt(0) + Offt(0), 2},
      {"control longer than the patch", header + Offt(1) + Offt(0) + Offt(0), 3},
      {"negative control", header + Offt(-1) + Offt(0) + Offt(0), 3},
      {"difference longer than the patch", header + Offt(0) + Offt(5) + Offt(0), 3},
      {"negative new size", header + Offt(0) + Offt(0) + Offt(-1), 2},
      {"new size 2^32-1", header + Offt(0) + Offt(0) + Offt(4294967295LL), 2},
      {"new size 2^62", header + Offt(0) + Offt(0) + Offt(std::int64_t(1) << 62), 2},
      {"new size 0", header + Offt(0) + Offt(0) + Offt(0), 0},
      {"x past the old end", MakePatch({{17, 0, 0}}, std::string(17, '\0'), "", 17), 2},
      {"negative old position", MakePatch({{0, 4, -1}, {4, 0, 0}}, std::string(4, '\0'), "abcd", 8),
       2},
      {"y past the new size", MakePatch({{0, 5, 0}}, "", "abcde", 4), 2},
      {"extreme z never used", MakePatch({{0, 1, INT64_MAX}, {0, 2, 0}}, "", "abc", 3), 0},
      {"z overflows", MakePatch({{0, 1, INT64_MAX}, {0, 1, 1}, {0, 1, 0}}, "", "abc", 3), 2},
      {"extreme negative z",
       MakePatch({{0, 1, -INT64_MAX}, {1, 0, 0}}, std::string(1, '\0'), "a", 2), 2},
      {"negative x", MakePatch({{-1, 0, 0}}, "", "", 4), 2},
      {"difference ends early", MakePatch({{4, 0, 0}}, "ab", "", 4), 2},
      {"control ends early", MakePatch({{0, 2, 0}}, "", "ab", 4), 5},
      {"x and y zero go on", MakePatch({{0, 0, 3}, {2, 1, 0}}, std::string(2, '\1'), "Z", 3), 0},
      // Every stream is read to its end: what is left over is a fault of the patch.
      {"control holds another triple", MakePatch({{0, 2, 0}, {0, 1, 0}}, "", "ab", 2), 5},
      {"difference holds more than used", MakePatch({{2, 0, 0}}, std::string(3, '\0'), "", 2), 2},
      {"extra holds more than used", MakePatch({{0, 2, 0}}, "", "abc", 2), 2},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(Apply(old, c.patch, out), c.expected) << c.what;
  }
}

// bzip2 checks a block's checksum only once the block's output is drained: a damaged last block
// shows only when its stream is read to the end.
TEST(Bspatch, ADamagedByteAnywhereNeverGivesSuccessWithWrongOutput) {
  std::mt19937 random(11);
  std::string old(3000, '\0');
  for (char& c : old) c = static_cast<char>('a' + random() % 20);
  std::string diff(2000, '\0');
  // Mostly zeros with up to 40 other bytes, like the difference between two similar files.
  for (int i = 0; i < 40; ++i) diff[random() % diff.size()] = static_cast<char>(random());
  std::string extra(700, '\0');
  for (char& c : extra) c = static_cast<char>('A' + random() % 26);
  // The numbers must agree with the strings: 1000 + 1000 is the length of diff, 300 + 400 that of
  // extra, and together they make the new size of 2700.
  const std::string patch = MakePatch({{1000, 300, 500}, {1000, 400, -1200}}, diff, extra, 2700);
  std::string expected;
  ASSERT_EQ(Apply(old, patch, expected), 0);
  // Starts after the 32-byte header, so the damage falls on the three compressed streams.
  for (std::size_t at = 32; at < patch.size(); ++at) {
    // Flips the lowest and then the highest bit of the byte.
    for (unsigned char flip : {0x01, 0x80}) {
      std::string damaged = patch;
      damaged[at] = static_cast<char>(damaged[at] ^ flip);
      std::string out;
      const int result = Apply(old, damaged, out);
      // Success is accepted if the output is right, since a flipped bit may carry no data, such as
      // the padding at the end of a bzip2 stream.
      EXPECT_TRUE(result != 0 || out == expected) << "byte " << at << " flip " << int(flip);
    }
  }
}

TEST(Bspatch, OutputBufferShorterThanTheNewSize) {
  const std::string patch = MakePatch({{0, 4, 0}}, "", "abcd", 4);
  char out[3] = {'x', 'x', 'x'};
  // Four bytes are needed and three are given: the call reports 1 and must leave the buffer
  // untouched, as the next line checks.
  EXPECT_EQ(bspatch("", 0, patch.data(), patch.size(), out, sizeof out), 1);
  EXPECT_EQ(std::string(out, 3), "xxx");
  EXPECT_EQ(bspatch(nullptr, 0, nullptr, 0, out, sizeof out), 4);
}

int Shell(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  // A command that did not exit normally gives -1, which the checks for 0 treat as failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class BspatchInterop : public platform::testing::TempRootTest {};

TEST_F(BspatchInterop, PatchesMadeByBsdiffGiveWhatBspatchGives) {
  if (Shell("command -v bsdiff") != 0 || Shell("command -v bspatch") != 0) {
    GTEST_SKIP() << "bsdiff and bspatch (Debian package bsdiff) are needed";
  }
  std::mt19937 random(7);
  auto bytes = [&](std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(random() % 7);  // compressible, with repeats
    return s;
  };
  std::string base = bytes(300000);
  std::string edited = base;
  // Flipping bit 6 turns the values 0 to 6 into 0x40 to 0x46 and leaves the length alone. The
  // insertion and the removal after it shift the bytes that follow, so the patch also has to move
  // its position in the old file.
  for (int i = 0; i < 200; ++i) edited[random() % edited.size()] ^= 0x40;
  edited.insert(1000, "inserted run of new bytes");
  edited.erase(50000, 3000);
  // Besides a normal edit, the pairs cover no change at all, an old file of one byte, a result
  // shorter than its source, and files with nothing but chance matches.
  const struct {
    const char* what;
    std::string from, to;
  } pairs[] = {
      {"edited", base, edited},
      {"identical", base, base},
      {"from a single byte", "x", bytes(5000)},
      {"to a shorter file", base, base.substr(100, 2000)},
      {"unrelated", bytes(20000), bytes(30000)},
  };
  const fs::path dir = tempRoot().root();
  // The files are overwritten in each round, and both tools run on the same old file and patch
  // that Apply gets.
  for (const auto& p : pairs) {
    WriteFile(dir / "old", p.from, OpenMode::Binary);
    WriteFile(dir / "new", p.to, OpenMode::Binary);
    const std::string d = dir.native();
    ASSERT_EQ(Shell("bsdiff " + d + "/old " + d + "/new " + d + "/patch"), 0) << p.what;
    ASSERT_EQ(Shell("bspatch " + d + "/old " + d + "/theirs " + d + "/patch"), 0) << p.what;
    std::string ours;
    EXPECT_EQ(Apply(p.from, ReadFile(dir / "patch", OpenMode::Binary), ours), 0) << p.what;
    EXPECT_EQ(ours, ReadFile(dir / "theirs", OpenMode::Binary)) << p.what;
    // Comparing with the intended content as well tells a fault shared by both patchers from a
    // correct result.
    EXPECT_EQ(ours, p.to) << p.what;
  }
}

}  // namespace
