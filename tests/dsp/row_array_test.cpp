/*
 * Exercises the storage rules of RowArray: rows lie back to back in one zeroed block, a copy owns
 * its own block, a move leaves the target's row pointers usable, and a negative size or a release
 * gives an empty array.
 */
#include "dsp/row_array.h"

#include <gtest/gtest.h>

#include <utility>

namespace quenra3 {
namespace {

TEST(RowArray, RowsAreContiguousAndZeroed) {
  RowArray a(3, 4);
  ASSERT_EQ(a.rows(), 3);
  ASSERT_EQ(a.columns(), 4);
  for (int32_t r = 0; r < 3; ++r) {
    EXPECT_EQ(a.row(r), a.row_pointers()[r]);
    for (int32_t c = 0; c < 4; ++c) EXPECT_EQ(a.row(r)[c], 0.0);
  }
  EXPECT_EQ(a.row(1), a.row(0) + 4);
}

TEST(RowArray, CopyPointsIntoItsOwnStorage) {
  RowArray a(2, 3);
  a.row(1)[2] = 5.0;
  RowArray b(a);
  RowArray c;
  c = a;
  // Covers copy construction and assignment alike; the 7 written through each copy must not reach
  // the source.
  for (RowArray* copy : {&b, &c}) {
    EXPECT_NE(copy->row(1), a.row(1));
    EXPECT_EQ(copy->row(1)[2], 5.0);
    copy->row(1)[2] = 7.0;
  }
  EXPECT_EQ(a.row(1)[2], 5.0);
}

TEST(RowArray, MoveKeepsRowsValid) {
  RowArray a(2, 3);
  a.row(0)[1] = 4.0;
  RowArray b(std::move(a));
  EXPECT_EQ(b.row(0)[1], 4.0);
  EXPECT_EQ(b.row_pointers()[1], b.row(0) + 3);
}

TEST(RowArray, ReleaseAndNegativeSizesGiveEmpty) {
  RowArray a(-2, 5);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.rows(), 0);
  RowArray b(2, 2);
  b.Release();
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b.rows(), 0);
}

}  // namespace
}  // namespace quenra3
