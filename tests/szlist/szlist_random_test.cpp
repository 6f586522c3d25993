// Randomized differential tests: long random sequences of operations on NLIBCSzList (each sort
// mode) and NLIBCSzHash, checked after every step against plain std::vector / std::map models.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lib/core/error/error.h"
#include "lib/core/strings/szlist.h"
#include "tests/szlist/szlist_check.h"

namespace {

using oxn::SzHashOwner;
using oxn::SzListOwner;
using szlist_test::ExpectHashLayout;
using szlist_test::ExpectListLayout;
using szlist_test::Items;

// Fixed seed, so every run draws the same operations. Each test adds its own offset (+1, +2, +3)
// for a separate stream, and Trace prints the seed with the step so a failing step can be found
// again.
constexpr uint32_t kSeed = 20240613;

// Letters with known case pairs; the upper-case forms collate A < B < É < Z in the root locale.
struct Letter {
  const char* text;
  int rank;
};
// Both letters of a case pair share one rank, so two words are equal ignoring case exactly when
// their rank vectors are equal. "z" has no upper-case partner here. A letter's text may be more
// than one byte, which is why KeyOf matches texts by their strlen.
constexpr Letter kLetters[] = {{"a", 0}, {"A", 0}, {"b", 1}, {"B", 1},
                               {"é", 2}, {"É", 2}, {"z", 3}};

struct Word {
  std::string text;
  // Filled together with text, so ignoring-case comparisons in the models need no collation
  // library.
  std::vector<int> key;  // ranks: equal keys mean equal ignoring case
};

// Length 0..4, so empty words come up too. Each letter is drawn uniformly from kLetters; for
// example, drawing "B" then "é" gives text "Bé" with key {1, 2}.
Word RandomWord(std::mt19937& rng) {
  Word w;
  const int len = std::uniform_int_distribution<int>(0, 4)(rng);
  for (int i = 0; i < len; ++i) {
    const Letter& l =
        kLetters[std::uniform_int_distribution<size_t>(0, std::size(kLetters) - 1)(rng)];
    w.text += l.text;
    w.key.push_back(l.rank);
  }
  return w;
}

// Turns a stored text back into ranks. At each position it tries the letters in table order and
// takes the first whose bytes match. For example, "Bé" becomes {1, 2}, which equals KeyOf("bÉ").
std::vector<int> KeyOf(const std::string& text) {
  std::vector<int> key;
  for (size_t i = 0; i < text.size();) {
    bool matched = false;
    for (const Letter& l : kLetters) {
      const size_t n = std::strlen(l.text);
      if (text.compare(i, n, l.text) == 0) {
        key.push_back(l.rank);
        i += n;
        matched = true;
        break;
      }
    }
    if (!matched) ADD_FAILURE() << "unexpected text " << text;
    // i does not advance on a mismatch, so without this break the loop would never end. The
    // partial key is returned after the failure is reported.
    if (!matched) break;
  }
  return key;
}

std::string Trace(uint32_t seed, int step, const std::string& op) {
  return "seed " + std::to_string(seed) + ", step " + std::to_string(step) + ", " + op;
}

// ---------------------------------------------------------------- unsorted list

TEST(SzListRandom, UnsortedAgainstVector) {
  std::mt19937 rng(kSeed);
  // handle() passes the owner's pointer by address, so a call that grows the list can replace the
  // block and the owner follows.
  SzListOwner list(NLIBCSzListAlloc(0));
  // nullopt stands for a hole, matching the "<hole>" that Items reports for the shared empty
  // string.
  std::vector<std::optional<std::string>> model;
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto expected = [&] {
    std::vector<std::string> out;
    for (const auto& item : model) out.push_back(item ? *item : "<hole>");
    return out;
  };
  // op 0..99 chooses: below 35 insert, 35..44 append or prepend, 45..69 remove, 70..89 find,
  // 90..93 dump, 94..96 expand while under 64 KiB, otherwise clear. Op 97 always clears, as do ops
  // 94..96 once the block is too big; ops 98 and 99 clear only when more than 400 items are held.
  for (int step = 0; step < 20000; ++step) {
    const int op = pick(0, 99);
    // Drawn before the branch, so every step uses the random stream the same way whichever
    // operation it takes.
    const Word w = RandomWord(rng);
    const int size = static_cast<int>(model.size());
    const char* name = "";
    if (op < 35) {
      name = "insert";
      // Up to three past the end: with size 2 and index 5, slots 2, 3 and 4 become holes and the
      // word lands at 5.
      const int index = pick(0, size + 3);
      const NLIBCSzList* before = list.get();
      std::vector<const char*> pointers;
      for (int i = 0; i < size; ++i) pointers.push_back(NLIBCSzListGet(before, i));
      SCOPED_TRACE(Trace(kSeed, step, name));
      // An unsorted list stores the item at exactly the requested index and returns that index.
      ASSERT_EQ(NLIBCSzListInsert(list.handle(), index, w.text.c_str()), index);
      if (index < size) {
        model.insert(model.begin() + index, w.text);
      } else {
        // resize pads with nullopt, which models the holes the list creates for the skipped
        // indexes.
        model.resize(static_cast<size_t>(index));
        model.push_back(w.text);
      }
      // When the block did not move, items before index keep their string pointers and items from
      // index on shift up by one; a string moving would break callers holding those pointers.
      if (list.get() == before) {  // no growth: earlier strings did not move
        for (int i = 0; i < size; ++i) {
          EXPECT_EQ(NLIBCSzListGet(list.get(), i < index ? i : i + 1),
                    pointers[static_cast<size_t>(i)]);
        }
      }
    } else if (op < 45) {
      name = "append/prepend";
      const bool front = pick(0, 1) == 0;
      SCOPED_TRACE(Trace(kSeed, step, name));
      // Prepend reports index 0 and append reports the old count.
      ASSERT_EQ(front ? NLIBCSzListPrepend(list.handle(), w.text.c_str())
                      : NLIBCSzListAppend(list.handle(), w.text.c_str()),
                front ? 0 : size);
      model.insert(front ? model.begin() : model.end(), w.text);
    } else if (op < 70) {
      name = "remove";
      const int which = pick(0, 2);
      // Mode 0 draws -1..size, so both out-of-range ends occur. First and last use index 0 and
      // size-1, which are out of range (0 and -1) on an empty list.
      const int index = which == 0 ? pick(-1, size) : which == 1 ? 0 : size - 1;
      const char* removed = which == 0   ? NLIBCSzListRemove(list.get(), index)
                            : which == 1 ? NLIBCSzListRemoveFirst(list.get())
                                         : NLIBCSzListRemoveLast(list.get());
      SCOPED_TRACE(Trace(kSeed, step, name));
      if (index < 0 || index >= size) {
        ASSERT_EQ(removed, nullptr);
        EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
      } else {
        ASSERT_NE(removed, nullptr);
        const auto& item = model[static_cast<size_t>(index)];
        // A hole comes back as the shared emptyStr pointer, while a stored "" is a separate
        // string, so the pointer tells them apart.
        EXPECT_EQ(removed == list->emptyStr, !item.has_value());
        EXPECT_EQ(removed, item.value_or(""));
        model.erase(model.begin() + index);
      }
    } else if (op < 90) {
      name = "find";
      SCOPED_TRACE(Trace(kSeed, step, name));
      // Both finds return the first match in index order and never match a hole; -1 means not
      // found.
      int exact = -1;
      int nocase = -1;
      for (int i = 0; i < size; ++i) {
        const auto& item = model[static_cast<size_t>(i)];
        if (!item) continue;
        if (exact < 0 && *item == w.text) exact = i;
        if (nocase < 0 && KeyOf(*item) == w.key) nocase = i;
      }
      EXPECT_EQ(NLIBCSzListFind(list.get(), w.text.c_str()), exact) << w.text;
      EXPECT_EQ(NLIBCSzListCaseFind(list.get(), w.text.c_str()), nocase) << w.text;
    } else if (op < 94) {
      name = "dump";
      SCOPED_TRACE(Trace(kSeed, step, name));
      std::string joined;
      for (size_t i = 0; i < model.size(); ++i) joined += (i ? "|" : "") + model[i].value_or("");
      // Exactly room for text plus NUL, or one byte more; both must succeed.
      std::vector<char> buf(joined.size() + 1 + static_cast<size_t>(pick(0, 1)));
      EXPECT_EQ(NLIBCSzListDump2Str(list.get(), "|", buf.data(), static_cast<int>(buf.size())),
                static_cast<int>(joined.size()));
      EXPECT_EQ(std::string(buf.data()), joined);
      // One byte short of the NUL must fail as a whole. An empty join is skipped because a size of
      // 0 is rejected as a bad parameter instead (see Dump2StrJoinsOrFailsWhole).
      if (!joined.empty()) {
        EXPECT_EQ(NLIBCSzListDump2Str(list.get(), "|", buf.data(), static_cast<int>(joined.size())),
                  -1);
      }
    } else if (op < 97 && list->nAlloc < (1 << 16)) {
      name = "expand";
      SCOPED_TRACE(Trace(kSeed, step, name));
      // The owner gives up the old pointer without freeing it and then takes the new block; the
      // old block is not touched again.
      NLIBCSzList* bigger = NLIBCSzListExpand(list.get());
      ASSERT_NE(bigger, nullptr);
      (void)list.release();
      list.reset(bigger);
    } else if (op < 98 || size > 400) {
      name = "clear";
      NLIBCSzListClear(list.get());
      model.clear();
    }
    SCOPED_TRACE(Trace(kSeed, step, name));
    // The whole list is compared after every step. Stopping at the first failure keeps the report
    // at the step that broke.
    ASSERT_EQ(Items(list.get()), expected());
    ExpectListLayout(list.get());
    if (HasFailure()) return;
  }
}

// ---------------------------------------------------------------- sorted lists

void RunSorted(int mode, uint32_t seed, int steps) {
  std::mt19937 rng(seed);
  const bool byBytes = mode == NLIBC_SZLIST_SORT_BYTE;
  SzListOwner list(NLIBCSzListAlloc(0));
  // The mode is set while the list is empty, so every later insert keeps the order from the start.
  NLIBCSzListSort(list.get(), mode);
  // Kept in insertion order and sorted only for comparison, so the model never depends on where
  // the list put an item.
  std::vector<std::string> model;  // byte order: sorted; ignoring case: as a multiset
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int step = 0; step < steps; ++step) {
    const int op = pick(0, 99);
    const Word w = RandomWord(rng);
    const int size = static_cast<int>(model.size());
    const char* name = "";
    if (op < 45) {
      name = "insert";
      SCOPED_TRACE(Trace(seed, step, name));
      // A sorted list ignores the requested index and returns where the word actually went.
      const int at = NLIBCSzListInsert(list.handle(), pick(0, size + 2), w.text.c_str());
      ASSERT_GE(at, 0);
      EXPECT_EQ(NLIBCSzListGet(list.get(), at), w.text);
      model.push_back(w.text);
    } else if (op < 65) {
      name = "remove";
      SCOPED_TRACE(Trace(seed, step, name));
      const int index = pick(-1, size);
      // Read before removal. Erasing the first byte-equal model entry keeps the multiset right
      // even when several items are equal ignoring case.
      const std::string want = index >= 0 && index < size ? NLIBCSzListGet(list.get(), index) : "";
      const char* removed = NLIBCSzListRemove(list.get(), index);
      if (index < 0 || index >= size) {
        ASSERT_EQ(removed, nullptr);
      } else {
        ASSERT_NE(removed, nullptr);
        EXPECT_EQ(removed, want);
        model.erase(std::find(model.begin(), model.end(), want));
      }
    } else if (op < 98) {
      name = "find";
      SCOPED_TRACE(Trace(seed, step, name));
      // Each sorted mode answers only its own find. The other find returns -1 and records
      // NLIBC_ERR_BAD_PARAM even though the word may be present.
      if (byBytes) {
        const bool present = std::find(model.begin(), model.end(), w.text) != model.end();
        const int at = NLIBCSzListFind(list.get(), w.text.c_str());
        EXPECT_EQ(at >= 0, present) << w.text;
        if (at >= 0) {
          EXPECT_EQ(NLIBCSzListGet(list.get(), at), w.text);
        }
        EXPECT_EQ(NLIBCSzListCaseFind(list.get(), w.text.c_str()), -1);
        EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
      } else {
        const bool present = std::any_of(model.begin(), model.end(),
                                         [&](const std::string& s) { return KeyOf(s) == w.key; });
        const int at = NLIBCSzListCaseFind(list.get(), w.text.c_str());
        EXPECT_EQ(at >= 0, present) << w.text;
        if (at >= 0) {
          // Any item equal ignoring case may be returned, so only its key is checked, not its
          // spelling.
          EXPECT_EQ(KeyOf(NLIBCSzListGet(list.get(), at)), w.key);
        }
        EXPECT_EQ(NLIBCSzListFind(list.get(), w.text.c_str()), -1);
        EXPECT_EQ(NLIBCErrorGetCode(), NLIBC_ERR_BAD_PARAM);
      }
    } else if (op < 99 || size > 300) {
      name = "clear";
      NLIBCSzListClear(list.get());
      model.clear();
      // Clear empties the list but keeps its sort mode.
      EXPECT_EQ(list->sortMode, mode);
    }
    SCOPED_TRACE(Trace(seed, step, name));
    const std::vector<std::string> items = Items(list.get());
    std::vector<std::string> got = items;
    std::vector<std::string> want = model;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    ASSERT_EQ(got, want);
    // std::string compares bytes as unsigned char, the byte order. The case mode compares rank
    // vectors lexicographically: "a" before "B" before "é".
    for (size_t i = 1; i < items.size(); ++i) {
      if (byBytes) {
        ASSERT_LE(items[i - 1], items[i]) << "at " << i;
      } else {
        ASSERT_LE(KeyOf(items[i - 1]), KeyOf(items[i])) << "at " << i;
      }
    }
    ExpectListLayout(list.get());
    // Qualified because RunSorted is a free function, not a test member.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(SzListRandom, SortedByBytesAgainstModel) {
  RunSorted(NLIBC_SZLIST_SORT_BYTE, kSeed + 1, 20000);
}
TEST(SzListRandom, SortedIgnoringCaseAgainstModel) {
  RunSorted(NLIBC_SZLIST_SORT_CASE, kSeed + 2, 8000);
}

// ---------------------------------------------------------------- hash

TEST(SzHashRandom, AgainstMap) {
  std::mt19937 rng(kSeed + 3);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // "abc", "8", "W" and "v" all have home slot 25 in a 31-slot table, for example "W" = 87 and 87
  // % 31 = 25, so collisions are certain from the start. "" has home 0.
  std::vector<std::string> keys = {"", "abc", "8", "W", "v"};
  while (keys.size() < 1500) {
    std::string k;
    // Usually 1..8 bytes and one time in ten up to 40. Bytes run 1..255 because a key ends at its
    // first NUL.
    const int len = pick(1, pick(0, 9) == 0 ? 40 : 8);
    for (int i = 0; i < len; ++i) k += static_cast<char>(pick(1, 255));
    keys.push_back(k);
  }
  auto randomValue = [&] {
    // Mostly short values; one time in ten 100..400 bytes, which forces the string area to grow.
    const int len = pick(0, 9) == 0 ? pick(100, 400) : pick(0, 12);
    return std::string(static_cast<size_t>(len), static_cast<char>(pick('a', 'z')));
  };

  SzHashOwner hash(NLIBCSzHashAlloc(pick(0, 2000)));
  std::map<std::string, std::string> model;
  for (int step = 0; step < 30000; ++step) {
    // Early on draw from a few keys, later from all, so both collisions and growth happen.
    const int pool = std::min<int>(static_cast<int>(keys.size()), 20 + step / 15);
    const std::string& key = keys[static_cast<size_t>(pick(0, pool - 1))];
    const int op = pick(0, 99);
    const char* name = "";
    SCOPED_TRACE(Trace(kSeed + 3, step, "key size " + std::to_string(key.size())));
    if (op < 60) {
      name = "set";
      const std::string value = randomValue();
      const auto old = model.find(key);
      // Same rule as SzHash.ReplacingValues: a value no longer than the stored one is overwritten
      // without using free bytes.
      const bool inPlace = old != model.end() && value.size() <= old->second.size();
      const int freeBefore = hash->cbFree;
      const int slot = NLIBCSzHashSetValue(hash.handle(), key.c_str(), value.c_str());
      ASSERT_GE(slot, 0) << name;
      ASSERT_LT(slot, hash->nSlots);
      EXPECT_EQ(szlist_test::Slots(hash.get())[slot].key, key);
      if (inPlace) {
        EXPECT_EQ(hash->cbFree, freeBefore);
      }
      model[key] = value;
    } else if (op < 80) {
      name = "remove";
      const char* removed = NLIBCSzHashRemoveKey(hash.get(), key.c_str());
      const auto it = model.find(key);
      if (it == model.end()) {
        EXPECT_EQ(removed, nullptr);
      } else {
        ASSERT_NE(removed, nullptr);
        EXPECT_EQ(removed, it->second);
        model.erase(it);
      }
    } else if (op < 99) {
      name = "get";
      const char* value = NLIBCSzHashGetValue(hash.get(), key.c_str());
      const auto it = model.find(key);
      if (it == model.end()) {
        EXPECT_EQ(value, nullptr);
      } else {
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value, it->second);
      }
    } else {
      name = "enum";
      SzListOwner list(NLIBCSzListAlloc(0));
      // EnumKey returns the key count and appends the keys to the list in slot order.
      EXPECT_EQ(NLIBCSzHashEnumKey(hash.get(), list.handle()), static_cast<int>(model.size()));
      std::vector<std::string> inSlotOrder;
      for (int i = 0; i < hash->nSlots; ++i) {
        const char* k = szlist_test::Slots(hash.get())[i].key;
        if (k != nullptr) inSlotOrder.emplace_back(k);
      }
      EXPECT_EQ(Items(list.get()), model.empty() ? std::vector<std::string>{} : inSlotOrder);
    }
    SCOPED_TRACE(name);
    ASSERT_EQ(hash->count, static_cast<int>(model.size()));
    const auto it = model.find(key);
    // Run after every operation, so the key just touched is always checked against the model.
    const char* now = NLIBCSzHashGetValue(hash.get(), key.c_str());
    ASSERT_EQ(now != nullptr, it != model.end());
    if (now != nullptr) {
      ASSERT_EQ(now, it->second);
    }
    // Full comparison and layout walk every slot, so they run only every 50 steps and once at the
    // end.
    if (step % 50 == 0) {
      ASSERT_EQ(szlist_test::Contents(hash.get()), model);
      ExpectHashLayout(hash.get());
    }
    if (HasFailure()) return;
  }
  ASSERT_EQ(szlist_test::Contents(hash.get()), model);
  ExpectHashLayout(hash.get());
  // 1879 = 4 × 471 - 5, the fourth slot count after 31, 119 and 471, so the table grew at least
  // three times.
  EXPECT_GE(hash->nSlots, 1879);  // the run reached several growth steps
}

}  // namespace
