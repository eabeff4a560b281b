// An episode's source list: held in place up to its inline room, then on the
// heap as it grows, with every source kept in order through copies, moves,
// assignments and clearing.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "lpr/contact_source_list.h"

namespace korvane::lpr {
namespace {

using S = LprContactSource;

std::vector<S> sources_of(std::size_t n) {
  std::vector<S> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<S>((i * 7 + i / 3) % 3));
  return out;
}

TEST(ContactSourceList, KeepsEverySourceInOrderAcrossTheInlineLimit) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, ContactSourceList::kInline - 1, ContactSourceList::kInline,
                              ContactSourceList::kInline + 1, 2 * ContactSourceList::kInline + 1, std::size_t{1000}}) {
    SCOPED_TRACE(n);
    const auto want = sources_of(n);
    ContactSourceList list;
    for (const S s : want) list.push_back(s);
    ASSERT_EQ(list.size(), n);
    ASSERT_EQ(list.empty(), n == 0);
    ASSERT_EQ(list, want);
    if (n > 0) {
      EXPECT_EQ(list[n - 1], want.back());
    }

    ContactSourceList copy(list);
    EXPECT_EQ(copy, want);
    ContactSourceList moved(std::move(copy));
    EXPECT_EQ(moved, want);
    EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from list is empty and usable
    copy.push_back(S::Visits);
    EXPECT_EQ(copy, (std::vector<S>{S::Visits}));

    for (const std::size_t m : {std::size_t{0}, std::size_t{3}, std::size_t{40}}) {
      ContactSourceList target;
      for (const S s : sources_of(m)) target.push_back(s);
      target = list;
      EXPECT_EQ(target, want);
      ContactSourceList other;
      for (const S s : sources_of(m)) other.push_back(s);
      target = std::move(other);
      EXPECT_EQ(target, sources_of(m));
      target.push_back(S::Contacts);
      EXPECT_EQ(target.size(), m + 1);
    }
    ContactSourceList& same = list;
    list = same;
    EXPECT_EQ(list, want);
    list.clear();
    EXPECT_TRUE(list.empty());
    list.push_back(S::Admissions);
    EXPECT_EQ(list, (ContactSourceList{S::Admissions}));
  }
}

}  // namespace
}  // namespace korvane::lpr
