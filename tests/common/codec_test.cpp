/*
 * Checks the byte scrambler and the hex helpers against worked values and a per-byte reference.
 * Each byte from the start offset on is complemented, then rotated left (encode) or right (decode)
 * by a count that runs 1 to 7 and repeats. Bytes before the start stay as they are. The tests also
 * check that the fast routine agrees with the reference, and that scrambling in pieces, each given
 * its offset, matches scrambling the whole buffer.
 */
#include "common/codec.h"

#include <gtest/gtest.h>

#include <random>

#include "common/error.h"

namespace velmora {
namespace {

TBytes B(std::initializer_list<int> v) {
  TBytes out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

// Straightforward per-byte form of the transform, to check the fast one against.
TBytes Reference(TBytes b, bool enc, std::size_t start) {
  for (std::size_t i = start; i < b.size(); ++i) {
    // The eighth byte after the start wraps back to rotation 1, so position 7 behaves like
    // position 0.
    const unsigned r = ((i - start) % 7) + 1;
    const std::uint8_t c = static_cast<std::uint8_t>(~b[i]);
    // Complementing commutes with rotation, so complementing and rotating right by the same r
    // undoes encoding.
    b[i] = enc ? static_cast<std::uint8_t>((c << r) | (c >> (8 - r)))
               : static_cast<std::uint8_t>((c >> r) | (c << (8 - r)));
  }
  return b;
}

TEST(Codec, WorkedExample) {
  TBytes b = B({0x61, 0x62, 0x63});
  ScrambleBytes(b, true, 0);
  // 0x61 complements to 0x9E, which rotated left by 1 is 0x3D; 0x62 gives 0x9D rotated left by 2,
  // which is 0x76.
  EXPECT_EQ(b, B({0x3D, 0x76, 0xE4}));
  ScrambleBytes(b, false, 0);
  EXPECT_EQ(b, B({0x61, 0x62, 0x63}));

  std::string s = "abc";
  // For the string, start 1 gives the same bytes as start 0 gives for the byte vector.
  ScrambleStr(s, true, 1);
  EXPECT_EQ(s, "\x3D\x76\xE4");
  EXPECT_EQ(StrToHex(s), "3D76E4");
  EXPECT_EQ(HexToStr("3D76E4"), s);
  EXPECT_EQ(HexToStr("3d76e4"), s);
  ScrambleStr(s, false, 1);
  EXPECT_EQ(s, "abc");
}

TEST(Codec, FrameVectors) {
  // Request V with an empty payload: the body byte 'V' encodes to 0x53.
  TBytes v = B({'V'});
  ScrambleBytes(v, true, 0);
  EXPECT_EQ(v, B({0x53}));
  // Greeting C, value 0: scrambled from byte 8 of the frame.
  TBytes greet = B({5, 0, 0, 0, 0, 0, 0, 0, 'C', 0, 0, 0, 0});
  ScrambleBytes(greet, true, 8);
  EXPECT_EQ(greet, B({5, 0, 0, 0, 0, 0, 0, 0, 0x79, 0xFF, 0xFF, 0xFF, 0xFF}));
  // Error reply E, value -1, text abc.
  TBytes err = B({8, 0, 0, 0, 0, 0, 0, 0, 'E', 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c'});
  ScrambleBytes(err, true, 8);
  EXPECT_EQ(err, B({8, 0, 0, 0, 0, 0, 0, 0, 0x75, 0, 0, 0, 0, 0xA7, 0xCE, 0x39}));
}

TEST(Codec, EdgeCases) {
  TBytes empty;
  ScrambleBytes(empty, true, 0);
  EXPECT_TRUE(empty.empty());
  std::string es;
  ScrambleStr(es, true, 1);
  EXPECT_TRUE(es.empty());

  TBytes eight(8, 0x11);
  ScrambleBytes(eight, true, 8);  // start == length: unchanged
  EXPECT_EQ(eight, TBytes(8, 0x11));
  std::string s3 = "abc";
  ScrambleStr(s3, true, 4);  // start past the end: unchanged
  EXPECT_EQ(s3, "abc");

  // The eighth byte uses r = 1 again.
  TBytes same(8, 0x61);
  ScrambleBytes(same, true, 0);
  EXPECT_EQ(same[7], same[0]);
  EXPECT_NE(same[1], same[0]);

  // Decoding with the wrong start does not restore the input.
  TBytes w = B({1, 2, 3, 4});
  ScrambleBytes(w, true, 0);
  ScrambleBytes(w, false, 1);
  EXPECT_NE(w, B({1, 2, 3, 4}));

  // Bytes before the start stay as they are.
  TBytes head = B({9, 9, 9, 0x61});
  ScrambleBytes(head, true, 3);
  // The byte at the start takes rotation 1, so 0x61 becomes 0x3D as in the worked example.
  EXPECT_EQ(head, B({9, 9, 9, 0x3D}));
}

TEST(Codec, FastPathMatchesReferenceForEverySizeAndStart) {
  std::mt19937 rng(7);
  // The sizes sit either side of 7, 8, 32 and 64, and each is tried with starts 0, 1 and 8, so the
  // rotation cycle ends part-way through.
  for (std::size_t n : {0, 1, 6, 7, 8, 31, 32, 33, 63, 64, 65, 100, 224, 1000, 4099}) {
    TBytes in(n);
    for (auto& x : in) x = static_cast<std::uint8_t>(rng());
    for (std::size_t start : {std::size_t{0}, std::size_t{1}, std::size_t{8}}) {
      TBytes enc = in;
      ScrambleBytes(enc, true, start);
      ASSERT_EQ(enc, Reference(in, true, start)) << "n=" << n << " start=" << start;
      TBytes dec = enc;
      ScrambleBytes(dec, false, start);
      ASSERT_EQ(dec, in) << "n=" << n << " start=" << start;
      // The reference also restores the input from the fast output, so both directions are checked
      // on their own.
      ASSERT_EQ(Reference(enc, false, start), in);
    }
  }
}

TEST(Codec, ScramblingInPiecesEqualsScramblingWhole) {
  std::mt19937 rng(11);
  TBytes in(300);
  for (auto& x : in) x = static_cast<std::uint8_t>(rng());
  for (bool enc : {true, false}) {
    TBytes whole = in;
    ScrambleBytes(whole, enc, 0);
    for (std::size_t cut : {0, 1, 5, 7, 33, 64, 299, 300}) {
      TBytes pieces = in;
      std::span<std::uint8_t> all(pieces);
      ScrambleBytesAt(all.first(cut), enc, 0);
      // The second piece gets offset cut, so its rotation continues where the first stopped; cuts
      // 0 and 300 leave one piece empty.
      ScrambleBytesAt(all.subspan(cut), enc, cut);
      ASSERT_EQ(pieces, whole) << "cut=" << cut << " encode=" << enc;
    }
  }
}

TEST(Codec, Hex) {
  EXPECT_EQ(StrToHex(""), "");
  EXPECT_EQ(StrToHex(std::string("\0", 1)), "00");
  EXPECT_EQ(StrToHex("\xff\x0a"), "FF0A");
  // A trailing odd digit is dropped: "3D7" yields the single byte 0x3D.
  EXPECT_EQ(HexToStr("3D7"), "\x3D");
  EXPECT_EQ(HexToStr(""), "");
  EXPECT_THROW(HexToStr("3G"), TVLError);
  try {
    HexToStr("00ZZ");
    FAIL();
  } catch (const TVLError& e) {
    // The error text names the offending digit pair.
    EXPECT_NE(std::string(e.what()).find("ZZ"), std::string::npos);
  }
}

}  // namespace
}  // namespace velmora
