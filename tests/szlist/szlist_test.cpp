// String list and string hash: the documented examples, error codes, the union in every mode
// combination, growth of both containers, and callers passing strings from the container itself.
#include "lib/core/strings/szlist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/core/error/error.h"
#include "tests/szlist/szlist_check.h"

namespace {

using oxn::SzHashOwner;
using oxn::SzListOwner;
using szlist_test::ExpectHashLayout;
using szlist_test::ExpectListLayout;
using szlist_test::Items;
using szlist_test::V;

// A new list has cbFree = nAlloc - kHeader, because the header sits at the start of the same
// block.
constexpr int kHeader = static_cast<int>(sizeof(NLIBCSzList));
// Each item costs one pointer in the item array, whether it is a string or a hole.
constexpr int kPtr = static_cast<int>(sizeof(char*));

// A list holding `items` in this order; "<hole>" leaves a hole (not at the end). A sorted mode
// is applied afterwards, which drops the holes.
SzListOwner Build(std::vector<std::string> items, int mode = NLIBC_SZLIST_UNSORTED) {
  // An item inserted at index i while count < i creates holes for the skipped indexes, so a
  // "<hole>" entry is never inserted and simply stays empty. For example, Build({"b", "<hole>",
  // "a"}, NLIBC_SZLIST_SORT_BYTE) gives {"a", "b"}.
  SzListOwner list(NLIBCSzListAlloc(0));
  // EXPECT rather than ASSERT, since a function returning a value cannot use ASSERT.
  EXPECT_TRUE(list);
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i] != "<hole>") {
      EXPECT_EQ(NLIBCSzListInsert(list.handle(), static_cast<int>(i), items[i].c_str()),
                static_cast<int>(i));
    }
  }
  NLIBCSzListSort(list.get(), mode);
  return list;
}

void ExpectFailure(int code) { EXPECT_EQ(NLIBCErrorGetCode(), code); }

// Resets the recorded code to 0, so a later check shows whether the call under test recorded a
// code of its own.
void ResetError() { NLIBCErrorSet(0, nullptr, 0); }

// ---------------------------------------------------------------- list: allocation and layout

TEST(SzList, AllocGivesAtLeast512Bytes) {
  // Requests below 512, including 0 and negatives, get 512 bytes; larger requests such as 4096 are
  // kept as given.
  for (const auto& [asked, expected] :
       std::vector<std::pair<int, int>>{{10, 512}, {0, 512}, {-5, 512}, {512, 512}, {4096, 4096}}) {
    SzListOwner list(NLIBCSzListAlloc(asked));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->nAlloc, expected) << asked;
    EXPECT_EQ(list->count, 0);
    EXPECT_EQ(list->sortMode, NLIBC_SZLIST_UNSORTED);
    EXPECT_EQ(list->cbFree, expected - kHeader);
    ExpectListLayout(list.get());
  }
}

// "abcd" costs 4 bytes + NUL + one pointer; "" costs only its NUL and a pointer.
TEST(SzList, InsertCostsLengthPlusNulPlusPointer) {
  SzListOwner list(NLIBCSzListAlloc(0));
  ASSERT_EQ(NLIBCSzListAppend(list.handle(), "abcd"), 0);
  EXPECT_EQ(list->cbFree, 512 - kHeader - 5 - kPtr);
  ASSERT_EQ(NLIBCSzListAppend(list.handle(), ""), 1);
  EXPECT_EQ(list->cbFree, 512 - kHeader - 5 - 1 - 2 * kPtr);
  // Removal gives back only the pointer; Clear gives back everything.
  ASSERT_STREQ(NLIBCSzListRemove(list.get(), 0), "abcd");
  EXPECT_EQ(list->cbFree, 512 - kHeader - 5 - 1 - kPtr);
  NLIBCSzListClear(list.get());
  EXPECT_EQ(list->count, 0);
  EXPECT_EQ(list->cbFree, 512 - kHeader);
  ExpectListLayout(list.get());
}

// Index 5 with two items creates holes at 2, 3 and 4, and count becomes 6.
TEST(SzList, InsertBeyondCountLeavesHoles) {
  SzListOwner list = Build({"a", "b"});
  ASSERT_EQ(NLIBCSzListInsert(list.handle(), 5, "f"), 5);
  EXPECT_EQ(list->count, 6);
  EXPECT_EQ(Items(list.get()), V({"a", "b", "<hole>", "<hole>", "<hole>", "f"}));
  // Get returns "" for a hole, but the pointer is emptyStr, not a stored string.
  for (int i = 2; i <= 4; ++i) EXPECT_STREQ(NLIBCSzListGet(list.get(), i), "");
  // Holes cost one pointer each.
  EXPECT_EQ(list->cbFree, 512 - kHeader - 3 * 2 - 6 * kPtr);
  // The empty string is not found in holes, but a stored empty string is.
  ResetError();
  EXPECT_EQ(NLIBCSzListFind(list.get(), ""), -1);
  EXPECT_EQ(NLIBCErrorGetCode(), 0);  // not found is no failure
  ASSERT_EQ(NLIBCSzListAppend(list.handle(), ""), 6);
  // The stored "" at 6 is found while the holes at 2..4 are skipped.
  EXPECT_EQ(NLIBCSzListFind(list.get(), ""), 6);
  EXPECT_EQ(NLIBCSzListCaseFind(list.get(), ""), 6);
  ExpectListLayout(list.get());
}

// In both sorted modes the index given to Insert, Prepend or Append is ignored and the returned
// value is the real position.
TEST(SzList, SortedModesKeepOrderWhateverTheIndex) {
  SzListOwner bytes(NLIBCSzListAlloc(0));
  NLIBCSzListSort(bytes.get(), NLIBC_SZLIST_SORT_BYTE);
  for (const char* s : {"pear", "apple", "fig"}) ASSERT_GE(NLIBCSzListAppend(bytes.handle(), s), 0);
  EXPECT_EQ(Items(bytes.get()), V({"apple", "fig", "pear"}));
  // Prepend still puts "zed" after "pear", at index 3.
  EXPECT_EQ(NLIBCSzListPrepend(bytes.handle(), "zed"), 3);
  EXPECT_EQ(NLIBCSzListInsert(bytes.handle(), 0, "Zed"), 0);  // byte order: capitals first
  // The list is now Zed, apple, fig, pear, zed, so "fig" sits at 2; an exact find never matches a
  // longer string.
  EXPECT_EQ(NLIBCSzListFind(bytes.get(), "fig"), 2);
  EXPECT_EQ(NLIBCSzListFind(bytes.get(), "figs"), -1);

  SzListOwner nocase(NLIBCSzListAlloc(0));
  NLIBCSzListSort(nocase.get(), NLIBC_SZLIST_SORT_CASE);
  for (const char* s : {"pear", "Fig", "APPLE", "éclair", "Zed"}) {
    ASSERT_GE(NLIBCSzListAppend(nocase.handle(), s), 0) << s;
  }
  // Ignoring case, "éclair" sorts between APPLE and Fig, so "é" is not placed after "z" as its
  // bytes would be.
  EXPECT_EQ(Items(nocase.get()), V({"APPLE", "éclair", "Fig", "pear", "Zed"}));
  // The search key is compared ignoring case too, so "ÉCLAIR" finds "éclair".
  EXPECT_EQ(NLIBCSzListCaseFind(nocase.get(), "ÉCLAIR"), 1);
  EXPECT_EQ(NLIBCSzListCaseFind(nocase.get(), "apple"), 0);
  EXPECT_EQ(NLIBCSzListCaseFind(nocase.get(), "grape"), -1);
  // An equal item gets the copy in front of it.
  EXPECT_EQ(NLIBCSzListAppend(nocase.handle(), "FIG"), 2);
  EXPECT_EQ(Items(nocase.get()), V({"APPLE", "éclair", "FIG", "Fig", "pear", "Zed"}));
}

// Find needs byte order and CaseFind needs case order; the wrong one fails with
// NLIBC_ERR_BAD_PARAM.
TEST(SzList, FindRejectsTheOtherSortMode) {
  SzListOwner nocase = Build({"a"}, NLIBC_SZLIST_SORT_CASE);
  ResetError();
  EXPECT_EQ(NLIBCSzListFind(nocase.get(), "a"), -1);
  ExpectFailure(NLIBC_ERR_BAD_PARAM);
  SzListOwner bytes = Build({"a"}, NLIBC_SZLIST_SORT_BYTE);
  ResetError();
  EXPECT_EQ(NLIBCSzListCaseFind(bytes.get(), "a"), -1);
  ExpectFailure(NLIBC_ERR_BAD_PARAM);
  // Unsorted lists take both.
  SzListOwner plain = Build({"b", "A", "a"});
  // Unsorted lists search linearly and return the first match: "a" exactly at 2, but "A" at 1 is
  // the first match ignoring case.
  EXPECT_EQ(NLIBCSzListFind(plain.get(), "a"), 2);
  EXPECT_EQ(NLIBCSzListCaseFind(plain.get(), "a"), 1);
}

// Each call gets a null handle, a null list behind the handle, a null string, or an index below 0
// or at count. It returns its failure value and records NLIBC_ERR_BAD_PARAM. Indexes above count
// are allowed for Insert only, where they create holes.
TEST(SzList, BadParametersRecord0x0D00) {
  SzListOwner list = Build({"x"});
  // Differs from a null handle: the handle exists but the list it holds is null.
  NLIBCSzList* none = nullptr;
  NLIBCSzList** h = list.handle();
  NLIBCSzList* l = list.get();
  const std::vector<std::pair<const char*, std::function<bool()>>> cases = {
      {"get null", [] { return NLIBCSzListGet(nullptr, 0) == nullptr; }},
      {"get -1", [l] { return NLIBCSzListGet(l, -1) == nullptr; }},
      {"get count", [l] { return NLIBCSzListGet(l, 1) == nullptr; }},
      {"insert null handle", [] { return NLIBCSzListInsert(nullptr, 0, "a") == -1; }},
      {"insert null list", [&none] { return NLIBCSzListInsert(&none, 0, "a") == -1; }},
      {"insert null string", [h] { return NLIBCSzListInsert(h, 0, nullptr) == -1; }},
      {"insert -1", [h] { return NLIBCSzListInsert(h, -1, "a") == -1; }},
      {"append null", [] { return NLIBCSzListAppend(nullptr, "a") == -1; }},
      {"prepend null string", [h] { return NLIBCSzListPrepend(h, nullptr) == -1; }},
      {"remove null", [] { return NLIBCSzListRemove(nullptr, 0) == nullptr; }},
      {"remove -1", [l] { return NLIBCSzListRemove(l, -1) == nullptr; }},
      {"remove count", [l] { return NLIBCSzListRemove(l, 1) == nullptr; }},
      {"find null", [l] { return NLIBCSzListFind(l, nullptr) == -1; }},
      {"casefind null", [] { return NLIBCSzListCaseFind(nullptr, "x") == -1; }},
      {"or null source", [h] { return NLIBCSzListOr(h, nullptr, 0) == nullptr; }},
      {"or null handle", [l] { return NLIBCSzListOr(nullptr, l, 0) == nullptr; }},
      {"or null list", [&none, l] { return NLIBCSzListOr(&none, l, 0) == nullptr; }},
  };
  for (const auto& [what, call] : cases) {
    ResetError();
    EXPECT_TRUE(call()) << what;
    EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM) << what;
  }
  // None of the failing calls changed the list.
  EXPECT_EQ(Items(list.get()), V({"x"}));
}

TEST(SzList, RemoveFromEmptyListFails) {
  SzListOwner list(NLIBCSzListAlloc(0));
  // All three removal functions fail on an empty list; RemoveLast would otherwise use index -1.
  for (auto remove : {+[](NLIBCSzList* l) { return NLIBCSzListRemove(l, 0); },
                      +[](NLIBCSzList* l) { return NLIBCSzListRemoveFirst(l); },
                      +[](NLIBCSzList* l) { return NLIBCSzListRemoveLast(l); }}) {
    ResetError();
    EXPECT_EQ(remove(list.get()), nullptr);
    ExpectFailure(NLIBC_ERR_BAD_PARAM);
  }
  SzListOwner three = Build({"a", "b", "c"});
  EXPECT_STREQ(NLIBCSzListRemoveLast(three.get()), "c");
  EXPECT_STREQ(NLIBCSzListRemoveFirst(three.get()), "a");
  EXPECT_EQ(Items(three.get()), V({"b"}));
}

// Removal leaves the string bytes in place and a new string is placed in free space, so the
// returned pointer stays valid until the list grows.
TEST(SzList, RemovedStringStaysReadableUntilGrowth) {
  SzListOwner list = Build({"keep", "gone"});
  const char* removed = NLIBCSzListRemove(list.get(), 1);
  ASSERT_NE(removed, nullptr);
  ASSERT_EQ(NLIBCSzListAppend(list.handle(), "new"), 1);  // fits: no growth
  EXPECT_STREQ(removed, "gone");
}

// Sorting an unsorted list drops its holes and gives back their pointers: two holes, 2 × kPtr
// bytes. Byte order puts "C" before "a".
TEST(SzList, SortRemovesHolesOnlyOnUnsortedLists) {
  SzListOwner list = Build({"b", "<hole>", "C", "<hole>", "a"});
  const int freeBefore = list->cbFree;
  NLIBCSzListSort(list.get(), NLIBC_SZLIST_SORT_BYTE);
  EXPECT_EQ(Items(list.get()), V({"C", "a", "b"}));
  EXPECT_EQ(list->cbFree, freeBefore + 2 * kPtr);
  EXPECT_EQ(list->sortMode, NLIBC_SZLIST_SORT_BYTE);
  // An already sorted list only changes its mode.
  NLIBCSzListSort(list.get(), NLIBC_SZLIST_SORT_CASE);
  EXPECT_EQ(Items(list.get()), V({"C", "a", "b"}));
  EXPECT_EQ(list->sortMode, NLIBC_SZLIST_SORT_CASE);

  SzListOwner nocase = Build({"b", "<hole>", "C", "a"}, NLIBC_SZLIST_SORT_CASE);
  EXPECT_EQ(Items(nocase.get()), V({"a", "b", "C"}));
  // Mode 0 on an unsorted list changes nothing.
  SzListOwner plain = Build({"b", "<hole>", "a"}, NLIBC_SZLIST_UNSORTED);
  EXPECT_EQ(Items(plain.get()), V({"b", "<hole>", "a"}));
}

// Every third item starts with bytes that are not valid UTF-8, and many items repeat. Only the
// multiset of items is checked, not their order.
TEST(SzList, SortIgnoringCaseCopesWithInvalidUtf8) {
  std::vector<std::string> items;
  for (int i = 0; i < 200; ++i) {
    items.push_back(i % 3 == 0 ? std::string("\xff\xfe") + char('a' + i % 26)
                               : std::string(1, char('A' + i % 26)) + "x");
  }
  SzListOwner list = Build(items, NLIBC_SZLIST_SORT_CASE);
  ASSERT_EQ(list->count, 200);
  std::vector<std::string> got = Items(list.get());
  std::sort(got.begin(), got.end());
  std::sort(items.begin(), items.end());
  EXPECT_EQ(got, items);  // nothing lost or duplicated
  ExpectListLayout(list.get());
}

// "ab--cd" needs 7 bytes with its NUL, so size 6 fails with NLIBC_ERR_JOIN_SMALL. The buffer still
// holds a NUL-terminated prefix of whole items, and nothing is written past size.
TEST(SzList, Dump2StrJoinsOrFailsWhole) {
  SzListOwner list = Build({"ab", "cd"});
  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  ResetError();
  EXPECT_EQ(NLIBCSzListDump2Str(list.get(), "--", buf, 6), -1);
  ExpectFailure(NLIBC_ERR_JOIN_SMALL);
  EXPECT_STREQ(buf, "ab");  // the items that fitted
  EXPECT_EQ(buf[6], 'x');   // nothing beyond the given size
  // An exact fit returns the joined length without the NUL.
  EXPECT_EQ(NLIBCSzListDump2Str(list.get(), "--", buf, 7), 6);
  EXPECT_STREQ(buf, "ab--cd");
  EXPECT_EQ(NLIBCSzListDump2Str(list.get(), "", buf, 5), 4);
  EXPECT_STREQ(buf, "abcd");

  SzListOwner holes = Build({"a", "<hole>", "b"});
  // A hole joins as an empty item, hence the two commas.
  EXPECT_EQ(NLIBCSzListDump2Str(holes.get(), ",", buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "a,,b");
  SzListOwner empty(NLIBCSzListAlloc(0));
  // An empty list needs only the NUL, so size 1 succeeds with length 0.
  EXPECT_EQ(NLIBCSzListDump2Str(empty.get(), ",", buf, 1), 0);
  EXPECT_STREQ(buf, "");

  // A size of 0 or less, or a null separator, is a bad parameter rather than a buffer that is too
  // small.
  for (int size : {0, -1}) {
    ResetError();
    EXPECT_EQ(NLIBCSzListDump2Str(list.get(), ",", buf, size), -1);
    ExpectFailure(NLIBC_ERR_BAD_PARAM);
  }
  ResetError();
  EXPECT_EQ(NLIBCSzListDump2Str(list.get(), nullptr, buf, 8), -1);
  ExpectFailure(NLIBC_ERR_BAD_PARAM);
}

TEST(SzList, GrowthDoublesAndReclaimsRemovedStrings) {
  SzListOwner list(NLIBCSzListAlloc(0));
  const std::string big(100, 'q');
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string s = big + std::to_string(i);
    ASSERT_EQ(NLIBCSzListAppend(list.handle(), s.c_str()), i);
    expected.push_back(s);
    ExpectListLayout(list.get());
  }
  // The block doubles from 512: 1024, 2048, 4096, 8192. About 4430 bytes of strings and 8-byte
  // pointers plus the header no longer fit in 4096.
  EXPECT_EQ(list->nAlloc, 8192);  // 40 x (102..103 + 8) bytes
  EXPECT_EQ(Items(list.get()), expected);

  // Expansion copies live strings only: removed ones no longer take room.
  for (int i = 0; i < 30; ++i) (void)NLIBCSzListRemoveFirst(list.get());
  // The released pointer goes to Expand and the owner takes the returned block, so the old block
  // is never freed by the owner.
  NLIBCSzList* bigger = NLIBCSzListExpand(list.release());
  ASSERT_NE(bigger, nullptr);
  list.reset(bigger);
  EXPECT_EQ(list->nAlloc, 16384);
  // Only the ten remaining two-digit strings of 103 bytes are copied into the doubled block.
  EXPECT_EQ(list->cbFree, 16384 - kHeader - 10 * (103 + kPtr));  // "q..q30" .. "q..q39"
  EXPECT_EQ(Items(list.get()), std::vector<std::string>(expected.begin() + 30, expected.end()));
  ExpectListLayout(list.get());
}

TEST(SzList, ExpandKeepsHolesAndMode) {
  SzListOwner list = Build({"a", "<hole>", "c"});
  list->sortMode = NLIBC_SZLIST_UNSORTED;
  NLIBCSzList* bigger = NLIBCSzListExpand(list.release());
  ASSERT_NE(bigger, nullptr);
  list.reset(bigger);
  EXPECT_EQ(Items(list.get()), V({"a", "<hole>", "c"}));
  // A hole in the new block points at that block's own emptyStr, so Items still reads it as a
  // hole.
  EXPECT_EQ(NLIBCSzListGet(list.get(), 1), list->emptyStr);
  ExpectListLayout(list.get());
}

// The 301-byte string fits once in 512 bytes, but a second copy does not, so Prepend grows the
// block while its source string lies in the old one. Six copies of about 309 bytes need 2048
// bytes.
TEST(SzList, InsertingAnItemOfTheListItselfSurvivesGrowth) {
  SzListOwner list(NLIBCSzListAlloc(0));
  const std::string long_item(300, 'z');
  ASSERT_EQ(NLIBCSzListAppend(list.handle(), long_item.c_str()), 0);
  // The second copy does not fit: the list moves while the source string lies in the old block.
  for (int i = 1; i < 6; ++i) {
    // The source is item 0 of the same list, which lies in the block the call may replace.
    ASSERT_EQ(NLIBCSzListPrepend(list.handle(), NLIBCSzListGet(list.get(), 0)), 0);
  }
  EXPECT_EQ(list->count, 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(NLIBCSzListGet(list.get(), i), long_item);
  ExpectListLayout(list.get());
}

// ---------------------------------------------------------------- list: union

struct OrCase {
  const char* name;
  std::vector<std::string> dest;
  int destMode;
  std::vector<std::string> src;
  int srcMode;
  // 0 writes the union into the destination through its handle; NLIBC_SZLIST_OR_NEW builds a
  // separate list and leaves the destination as it was.
  int flags;
  std::vector<std::string> expected;
  int expectedMode;
};

TEST(SzListOr, AllModeCombinations) {
  constexpr int U = NLIBC_SZLIST_UNSORTED;
  constexpr int B = NLIBC_SZLIST_SORT_BYTE;
  constexpr int C = NLIBC_SZLIST_SORT_CASE;
  constexpr int NEW = NLIBC_SZLIST_OR_NEW;
  // Holes are always dropped. An unsorted destination skips source items it already holds; in
  // place, the items it has added count as held too, so "d" goes in once, while with NEW "d" goes
  // in twice. With a sorted source, destination items the source contains are removed and the
  // source items follow in source order; with NEW the source items come first. Two sorted lists
  // merge, keeping the larger count of each value and the destination's spelling.
  const std::vector<OrCase> cases = {
      {"unsorted+unsorted in place: added items count as held",
       {"b", "a", "<hole>", "c"},
       U,
       {"c", "d", "d", "a", "e"},
       U,
       0,
       {"b", "a", "c", "d", "e"},
       U},
      {"unsorted+unsorted new: only destination items count as held",
       {"b", "a", "<hole>", "c"},
       U,
       {"c", "d", "d", "a", "e"},
       U,
       NEW,
       {"b", "a", "c", "d", "d", "e"},
       U},
      {"unsorted+unsorted compares bytes", {"a"}, U, {"A", "a"}, U, 0, {"a", "A"}, U},
      {"unsorted+sorted in place: contained destination items removed",
       {"x", "b", "<hole>", "a"},
       U,
       {"b", "c", "a"},
       B,
       0,
       {"x", "a", "b", "c"},
       U},
      {"unsorted+sorted new: source items, then the rest",
       {"x", "b", "<hole>", "a"},
       U,
       {"b", "c", "a"},
       B,
       NEW,
       {"a", "b", "c", "x"},
       U},
      {"unsorted+sorted ignoring case: the source decides",
       {"Fig", "kiwi"},
       U,
       {"FIG"},
       C,
       0,
       {"kiwi", "FIG"},
       U},
      // Only the destination items count as held: a source item given twice is added twice.
      {"sorted+unsorted in place: sorted again",
       {"b", "d"},
       B,
       {"e", "a", "d", "a"},
       U,
       0,
       {"a", "a", "b", "d", "e"},
       B},
      {"sorted+unsorted new: left unsorted",
       {"b", "d"},
       B,
       {"e", "a", "d", "a"},
       U,
       NEW,
       {"b", "d", "e", "a", "a"},
       U},
      {"sorted ignoring case+unsorted: the destination decides",
       {"Fig"},
       C,
       {"fig", "Kiwi", "apple", "Kiwi"},
       U,
       0,
       {"apple", "Fig", "Kiwi", "Kiwi"},
       C},
      {"sorted+sorted in place: merge pairs equal items",
       {"a", "c", "c", "e"},
       B,
       {"b", "c", "e", "e", "f"},
       B,
       0,
       {"a", "b", "c", "c", "e", "e", "f"},
       B},
      {"sorted+sorted new",
       {"a", "c", "c", "e"},
       B,
       {"b", "c", "e", "e", "f"},
       B,
       NEW,
       {"a", "b", "c", "c", "e", "e", "f"},
       B},
      {"sorted+sorted ignoring case",
       {"apple", "Banana"},
       C,
       {"APPLE", "banana", "cherry", "CHERRY"},
       C,
       0,
       {"apple", "Banana", "cherry", "CHERRY"},
       C},
      {"empty destination", {}, U, {"q", "p"}, B, 0, {"p", "q"}, U},
      {"empty source compacts the destination", {"a", "<hole>", "b"}, U, {}, U, 0, {"a", "b"}, U},
  };
  for (const OrCase& c : cases) {
    SCOPED_TRACE(c.name);
    SzListOwner dest = Build(c.dest, c.destMode);
    SzListOwner src = Build(c.src, c.srcMode);
    const std::vector<std::string> destBefore = Items(dest.get());
    const std::vector<std::string> srcBefore = Items(src.get());
    NLIBCSzList* result = NLIBCSzListOr(dest.handle(), src.get(), c.flags);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(Items(result), c.expected);
    EXPECT_EQ(result->sortMode, c.expectedMode);
    ExpectListLayout(result);
    // The source never changes, in either mode.
    EXPECT_EQ(Items(src.get()), srcBefore);
    if (c.flags == NLIBC_SZLIST_OR_NEW) {
      // A NEW result is a separate list that the caller frees; in place, the result is the
      // destination's current block.
      EXPECT_NE(result, dest.get());
      EXPECT_EQ(Items(dest.get()), destBefore);
      NLIBCSzListFree(result);
    } else {
      EXPECT_EQ(result, dest.get());
    }
  }
}

// Two different sorted modes cannot be merged in either mode, and the destination is left
// unchanged.
TEST(SzListOr, DifferentSortModesAreRejected) {
  SzListOwner dest = Build({"a"}, NLIBC_SZLIST_SORT_BYTE);
  SzListOwner src = Build({"b"}, NLIBC_SZLIST_SORT_CASE);
  for (int flags : {0, int{NLIBC_SZLIST_OR_NEW}}) {
    ResetError();
    EXPECT_EQ(NLIBCSzListOr(dest.handle(), src.get(), flags), nullptr);
    ExpectFailure(NLIBC_ERR_BAD_PARAM);
  }
  EXPECT_EQ(Items(dest.get()), V({"a"}));
}

TEST(SzListOr, InPlaceUnionMovesTheHandleWhenItGrows) {
  SzListOwner dest = Build({"first"});
  SzListOwner src(NLIBCSzListAlloc(0));
  std::vector<std::string> expected = {"first"};
  for (int i = 0; i < 100; ++i) {
    const std::string s = "item-" + std::to_string(i);
    ASSERT_GE(NLIBCSzListAppend(src.handle(), s.c_str()), 0);
    expected.push_back(s);
  }
  // 100 items do not fit in 512 bytes, so the destination grows; dest.handle() lets the call store
  // the new block, which is why result equals dest.get().
  NLIBCSzList* result = NLIBCSzListOr(dest.handle(), src.get(), 0);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result, dest.get());
  EXPECT_GT(dest->nAlloc, 512);
  EXPECT_EQ(Items(dest.get()), expected);
}

// Unsorted, Build keeps the hole; the byte-sorted mode drops it at Build. A union with itself, new
// or in place, yields the live items with their duplicates, without holes.
TEST(SzListOr, UnionWithItself) {
  for (int mode : {NLIBC_SZLIST_UNSORTED, NLIBC_SZLIST_SORT_BYTE}) {
    SzListOwner list = Build({"b", "<hole>", "a", "a"}, mode);
    const std::vector<std::string> live = mode == 0 ? V({"b", "a", "a"}) : V({"a", "a", "b"});
    NLIBCSzList* fresh = NLIBCSzListOr(list.handle(), list.get(), NLIBC_SZLIST_OR_NEW);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(Items(fresh), mode == 0 ? V({"b", "a", "a"}) : live);
    NLIBCSzListFree(fresh);
    ASSERT_EQ(NLIBCSzListOr(list.handle(), list.get(), 0), list.get());
    EXPECT_EQ(Items(list.get()), live);
  }
}

// ---------------------------------------------------------------- hash

TEST(SzHash, NewHashAndTheHashFunction) {
  // 10 is raised to 512 bytes of string area. Unlike a list, cbFree counts only that area, not the
  // header or the slots.
  SzHashOwner hash(NLIBCSzHashAlloc(10));
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->capacity, 512);
  EXPECT_EQ(hash->cbFree, 512);
  EXPECT_EQ(hash->nSlots, 31);
  EXPECT_EQ(hash->count, 0);
  // h("abc", 31) = 25; the empty key hashes to 0; bytes count as unsigned.
  EXPECT_EQ(NLIBCSzHashSetValue(hash.handle(), "abc", "1"), 25);
  EXPECT_EQ(NLIBCSzHashSetValue(hash.handle(), "", "empty key"), 0);
  // 0xff counts as 255, giving 255 % 31 = 7; a signed byte would give a negative sum.
  EXPECT_EQ(NLIBCSzHashSetValue(hash.handle(), "\xff", "x"), 255 % 31);
  // Four-byte groups: "abcdabcd" sums 2 x 0x64636261.
  EXPECT_EQ(NLIBCSzHashSetValue(hash.handle(), "abcdabcd", "y"),
            static_cast<int>((2ULL * 0x64636261ULL) % (1ULL << 32) % 31));
  // Each entry stores key + NUL and value + NUL, for example "abc" and "1" take 4 + 2.
  EXPECT_EQ(hash->cbFree, 512 - (4 + 2) - (1 + 10) - (2 + 2) - (9 + 2));
  EXPECT_STREQ(NLIBCSzHashGetValue(hash.get(), ""), "empty key");
  ExpectHashLayout(hash.get());
}

// Before the 25th key, 24 of 31 slots are used; 7 free is below 31 / 4 = 7.75, so the table grows
// to 119. Before the 91st, 90 of 119 are used; 29 free is below 29.75, so it grows to 471.
TEST(SzHash, HundredKeysGrowTheTable31To119To471) {
  SzHashOwner hash(NLIBCSzHashAlloc(0));
  std::vector<int> slotCounts = {hash->nSlots};
  for (int i = 0; i < 100; ++i) {
    const std::string key = "key" + std::to_string(i);
    const std::string value = "value-" + std::to_string(i * 7);
    const int slot = NLIBCSzHashSetValue(hash.handle(), key.c_str(), value.c_str());
    ASSERT_GE(slot, 0);
    EXPECT_EQ(szlist_test::Slots(hash.get())[slot].key, key);
    if (hash->nSlots != slotCounts.back()) slotCounts.push_back(hash->nSlots);
    // Growth happens when fewer than a quarter of the slots are free before an insertion.
    if (i == 24) {
      EXPECT_EQ(hash->nSlots, 119);
    }
    if (i == 23) {
      EXPECT_EQ(hash->nSlots, 31);
    }
    if (i == 90) {
      EXPECT_EQ(hash->nSlots, 471);
    }
    if (i == 89) {
      EXPECT_EQ(hash->nSlots, 119);
    }
  }
  EXPECT_EQ(slotCounts, (std::vector<int>{31, 119, 471}));
  for (int i = 0; i < 100; ++i) {
    const std::string key = "key" + std::to_string(i);
    EXPECT_EQ(NLIBCSzHashGetValue(hash.get(), key.c_str()), "value-" + std::to_string(i * 7));
  }
  SzListOwner keys(NLIBCSzListAlloc(0));
  // Keys are appended in slot order, not insertion order.
  EXPECT_EQ(NLIBCSzHashEnumKey(hash.get(), keys.handle()), 100);
  ASSERT_EQ(keys->count, 100);
  // Slot order.
  int k = 0;
  for (int i = 0; i < hash->nSlots; ++i) {
    const char* key = szlist_test::Slots(hash.get())[i].key;
    if (key != nullptr) {
      EXPECT_STREQ(NLIBCSzListGet(keys.get(), k++), key);
    }
  }
  ExpectHashLayout(hash.get());
}

// With linear probing, the three keys take 25, 26 and 27 in insertion order.
TEST(SzHash, ProbingAndDeletedSlots) {
  // "abc", "8" and "W" share the home slot 25 of a 31-slot table.
  SzHashOwner hash(NLIBCSzHashAlloc(0));
  EXPECT_EQ(NLIBCSzHashSetValue(hash.handle(), "abc", "a"), 25);
  EXPECT_EQ(NLIBCSzHashSetValue(hash.handle(), "8", "b"), 26);
  EXPECT_EQ(NLIBCSzHashSetValue(hash.handle(), "W", "c"), 27);

  // A removed entry leaves a marker; its value stays readable; the key after it is still found.
  const char* removed = NLIBCSzHashRemoveKey(hash.get(), "8");
  EXPECT_STREQ(removed, "b");
  EXPECT_EQ(hash->count, 2);
  // A deleted slot has a null key but keeps its value pointer. An empty slot has both null, and
  // only an empty slot ends a probe, so "W" at 27 is still reached.
  EXPECT_EQ(szlist_test::Slots(hash.get())[26].key, nullptr);
  EXPECT_EQ(szlist_test::Slots(hash.get())[26].value, removed);
  EXPECT_EQ(NLIBCSzHashGetValue(hash.get(), "8"), nullptr);
  EXPECT_STREQ(NLIBCSzHashGetValue(hash.get(), "W"), "c");
  EXPECT_EQ(NLIBCSzHashRemoveKey(hash.get(), "8"), nullptr);

  // A key set again takes the deleted slot on its probe path...
  EXPECT_EQ(NLIBCSzHashSetValue(hash.handle(), "8", "b2"), 26);
  // ...but only slots after the home slot are remembered: a deleted home slot is passed over.
  ASSERT_NE(NLIBCSzHashRemoveKey(hash.get(), "abc"), nullptr);
  // The deleted home slot 25 is passed over; 25, 26 and 27 give no free place, so "abc" takes 28,
  // the first empty slot.
  EXPECT_EQ(NLIBCSzHashSetValue(hash.handle(), "abc", "a2"), 28);
  EXPECT_STREQ(NLIBCSzHashGetValue(hash.get(), "abc"), "a2");
  // An existing key further along is found before a deleted slot is reused.
  EXPECT_EQ(NLIBCSzHashSetValue(hash.handle(), "W", "c2"), 27);
  EXPECT_EQ(hash->count, 3);
  ExpectHashLayout(hash.get());
}

TEST(SzHash, ReplacingValues) {
  SzHashOwner hash(NLIBCSzHashAlloc(0));
  const int slot = NLIBCSzHashSetValue(hash.handle(), "k", "longer value");
  const int before = hash->cbFree;
  const char* stored = NLIBCSzHashGetValue(hash.get(), "k");
  // Shorter or equal: overwritten in place, no bytes used.
  EXPECT_EQ(NLIBCSzHashSetValue(hash.handle(), "k", "short"), slot);
  EXPECT_EQ(hash->cbFree, before);
  EXPECT_EQ(NLIBCSzHashGetValue(hash.get(), "k"), stored);
  EXPECT_STREQ(stored, "short");
  // Longer: stored anew, the old bytes abandoned.
  EXPECT_EQ(NLIBCSzHashSetValue(hash.handle(), "k", "a much longer value"), slot);
  // The new value and its NUL take 19 + 1 = 20 bytes; the key is not stored again.
  EXPECT_EQ(hash->cbFree, before - 20);
  EXPECT_STREQ(NLIBCSzHashGetValue(hash.get(), "k"), "a much longer value");
  EXPECT_EQ(hash->count, 1);
  // A value taken from the stored one itself (overlapping bytes).
  const char* tail = NLIBCSzHashGetValue(hash.get(), "k") + 2;
  EXPECT_EQ(NLIBCSzHashSetValue(hash.handle(), "k", tail), slot);
  EXPECT_STREQ(NLIBCSzHashGetValue(hash.get(), "k"), "much longer value");
  ExpectHashLayout(hash.get());
}

// The area grows by average entry size × free slots + request. The request for "k" is 2 + 601 =
// 603 and the average is the request itself while no key is held.
TEST(SzHash, StringAreaGrowth) {
  SzHashOwner hash(NLIBCSzHashAlloc(0));
  // No key yet: the area grows by the request for every free slot, plus the request.
  const std::string v600(600, 'v');
  ASSERT_GE(NLIBCSzHashSetValue(hash.handle(), "k", v600.c_str()), 0);
  EXPECT_EQ(hash->nSlots, 31);
  EXPECT_EQ(hash->capacity, 512 + 603 * 31 + 603);
  EXPECT_EQ(hash->cbFree, hash->capacity - 603);
  // One key: the average entry size is capacity / count.
  const int capacity = hash->capacity;
  const std::string v20000(20000, 'w');
  ASSERT_GE(NLIBCSzHashSetValue(hash.handle(), "j", v20000.c_str()), 0);
  // With one key the average is capacity / 1. 30 slots are free, and the request for "j" is 2 +
  // 20001 = 20003.
  EXPECT_EQ(hash->capacity, capacity + capacity * 30 + 20003);
  EXPECT_EQ(hash->cbFree, hash->capacity - 603 - 20003);
  EXPECT_EQ(NLIBCSzHashGetValue(hash.get(), "k"), v600);
  EXPECT_EQ(NLIBCSzHashGetValue(hash.get(), "j"), v20000);
  // A request of exactly cbFree bytes still grows the area (cbFree must exceed it).
  SzHashOwner exact(NLIBCSzHashAlloc(0));
  const std::string v509(509, 'x');
  ASSERT_GE(NLIBCSzHashSetValue(exact.handle(), "e", v509.c_str()), 0);  // 2 + 510 = 512
  EXPECT_EQ(exact->capacity, 512 + 512 * 31 + 512);
  ExpectHashLayout(hash.get());
  ExpectHashLayout(exact.get());
}

// Null arguments return the failure value but record no code, unlike the list functions.
TEST(SzHash, NullArgumentsFailWithoutCode) {
  SzHashOwner hash(NLIBCSzHashAlloc(0));
  NLIBCSzHash* none = nullptr;
  ResetError();
  EXPECT_EQ(NLIBCSzHashSetValue(nullptr, "k", "v"), -1);
  EXPECT_EQ(NLIBCSzHashSetValue(&none, "k", "v"), -1);
  EXPECT_EQ(NLIBCSzHashSetValue(hash.handle(), nullptr, "v"), -1);
  EXPECT_EQ(NLIBCSzHashSetValue(hash.handle(), "k", nullptr), -1);
  EXPECT_EQ(NLIBCSzHashGetValue(nullptr, "k"), nullptr);
  EXPECT_EQ(NLIBCSzHashGetValue(hash.get(), nullptr), nullptr);
  EXPECT_EQ(NLIBCSzHashRemoveKey(nullptr, "k"), nullptr);
  EXPECT_EQ(NLIBCSzHashRemoveKey(hash.get(), nullptr), nullptr);
  EXPECT_EQ(NLIBCSzHashEnumKey(nullptr, nullptr), -1);
  EXPECT_EQ(NLIBCErrorGetCode(), 0);
}

TEST(SzHash, EnumKey) {
  SzHashOwner hash(NLIBCSzHashAlloc(0));
  SzListOwner keys = Build({"already"});
  // An empty hash returns 0 and leaves the list as it was.
  EXPECT_EQ(NLIBCSzHashEnumKey(hash.get(), keys.handle()), 0);
  EXPECT_EQ(Items(keys.get()), V({"already"}));
  ASSERT_GE(NLIBCSzHashSetValue(hash.handle(), "b", "2"), 0);  // slot 98 % 31 = 5
  ASSERT_GE(NLIBCSzHashSetValue(hash.handle(), "a", "1"), 0);  // slot 97 % 31 = 4
  // A null list pointer only counts the keys.
  EXPECT_EQ(NLIBCSzHashEnumKey(hash.get(), nullptr), 2);
  EXPECT_EQ(NLIBCSzHashEnumKey(hash.get(), keys.handle()), 2);
  // Keys are appended after the existing items, in slot order: "a" at 4 before "b" at 5.
  EXPECT_EQ(Items(keys.get()), V({"already", "a", "b"}));
  NLIBCSzList* none = nullptr;
  // A handle holding a null list fails with -1.
  EXPECT_EQ(NLIBCSzHashEnumKey(hash.get(), &none), -1);
}

TEST(SzHash, KeysAndValuesFromTheHashItselfSurviveGrowth) {
  SzHashOwner hash(NLIBCSzHashAlloc(0));
  const std::string seed(200, 's');
  ASSERT_GE(NLIBCSzHashSetValue(hash.handle(), "seed", seed.c_str()), 0);
  // Each call passes strings that lie in the table the call itself may rebuild.
  for (int i = 0; i < 60; ++i) {
    const std::string key = "copy" + std::to_string(i);
    // The value points into the hash's own string area, which this very call may move.
    const int slot =
        NLIBCSzHashSetValue(hash.handle(), key.c_str(), NLIBCSzHashGetValue(hash.get(), "seed"));
    ASSERT_GE(slot, 0) << i;
    const char* storedKey = szlist_test::Slots(hash.get())[slot].key;
    const std::string longer(250 + i, 'L');
    // The key is the stored copy inside the table, and the longer value forces new bytes or growth
    // while that key is read.
    ASSERT_GE(NLIBCSzHashSetValue(hash.handle(), storedKey, longer.c_str()), 0) << i;
  }
  EXPECT_EQ(hash->count, 61);
  // 61 keys force exactly one growth, from 31 slots to 119.
  EXPECT_EQ(hash->nSlots, 119);
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(NLIBCSzHashGetValue(hash.get(), ("copy" + std::to_string(i)).c_str()),
              std::string(250 + i, 'L'));
  }
  EXPECT_EQ(NLIBCSzHashGetValue(hash.get(), "seed"), seed);
  ExpectHashLayout(hash.get());
}

}  // namespace
