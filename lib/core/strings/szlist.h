// String containers of the support library: the string list NLIBCSzList (ordered, optionally
// kept sorted by byte order or ignoring case) and the string-to-string hash NLIBCSzHash.
//
// Each container is one heap block holding its header, its index and all its characters, so
// it is handed around as one pointer and freed with one call. Operations that may enlarge a
// container take the address of the caller's handle and store the new block there; after such
// a call only the handle is valid. The header fields are public for reading (for example
// `list->count`); change a container only through the operations below.
#pragma once

#include <cstdint>

// Sort modes of a string list (`sortMode`, NLIBCSzListSort).
enum : int {
  NLIBC_SZLIST_UNSORTED = 0,
  NLIBC_SZLIST_SORT_BYTE = 0x01,  // kept sorted by byte order
  NLIBC_SZLIST_SORT_CASE = 0x10,  // kept sorted ignoring letter case (Unicode)
};

// Flag of NLIBCSzListOr: build the union in a new list, leaving both arguments unchanged.
enum : int { NLIBC_SZLIST_OR_NEW = 0x1000 };

// String list. Layout of the block of `nAlloc` bytes: this header, the item array (`count`
// pointers growing upward), a free gap of `cbFree` bytes, and the strings packed downward from
// the end of the block. A hole is an item that points to `emptyStr`, the block's shared empty
// string behind the string area.
struct NLIBCSzList {
  int32_t nAlloc;    // size of the block in bytes
  int32_t count;     // number of items, holes included
  int32_t cbFree;    // free bytes between the item array and the lowest string byte
  int32_t sortMode;  // NLIBC_SZLIST_UNSORTED, _SORT_BYTE or _SORT_CASE
  char* strStart;    // lowest byte used by strings (the end of the string area when empty)
  char* emptyStr;    // the shared empty string used for holes
  // followed by the item array
};

// One slot of the hash: empty (both null), used (key set) or deleted (key null, value set).
struct NLIBCSzHashSlot {
  char* key;
  char* value;
};

// String hash. Layout of the block: this header, `nSlots` slots, then the string area of
// `capacity` bytes where keys and values are stored NUL-terminated, upward from its start.
struct NLIBCSzHash {
  int32_t capacity;  // size of the string area in bytes
  int32_t cbFree;    // bytes still free in the string area
  int32_t nSlots;    // number of slots
  int32_t count;     // number of keys
  char* next;        // first free byte of the string area
  // followed by the slot table and the string area
};

// ---- String list (failures are recorded in the error state) ----

// New empty unsorted list of max(size, 512) bytes; null on allocation failure (0x0200).
[[nodiscard]] NLIBCSzList* NLIBCSzListAlloc(int size);
// Frees the list; null is allowed.
void NLIBCSzListFree(NLIBCSzList* list);
// Removes every item and string; the block size and the sort mode are kept. Null is allowed.
void NLIBCSzListClear(NLIBCSzList* list);
// The item at index (an empty string for a hole); null with 0x0D00 for a null list or an index
// outside 0 .. count-1. The pointer stays valid until the list grows, is cleared or is freed.
[[nodiscard]] const char* NLIBCSzListGet(const NLIBCSzList* list, int index);
// Stores a copy of str at index and returns that index; -1 on failure (0x0D00, 0x0200).
// A sorted list ignores index and inserts at the sorted position (before an equal item).
// An index beyond count fills the gap with holes.
int NLIBCSzListInsert(NLIBCSzList** handle, int index, const char* str);
// NLIBCSzListInsert at index count / at index 0.
int NLIBCSzListAppend(NLIBCSzList** handle, const char* str);
int NLIBCSzListPrepend(NLIBCSzList** handle, const char* str);
// Removes the item at index and returns its string, which stays readable until the list grows,
// is cleared or freed; null with 0x0D00 for a null or empty list or a bad index.
const char* NLIBCSzListRemove(NLIBCSzList* list, int index);
const char* NLIBCSzListRemoveFirst(NLIBCSzList* list);
const char* NLIBCSzListRemoveLast(NLIBCSzList* list);
// Index of the first item equal to str byte for byte (holes never match); -1 when absent.
// A null argument or a list sorted ignoring case records 0x0D00 and returns -1.
[[nodiscard]] int NLIBCSzListFind(const NLIBCSzList* list, const char* str);
// Index of an item equal to str ignoring case; -1 when absent. A null argument or a list sorted
// by byte order records 0x0D00 and returns -1.
[[nodiscard]] int NLIBCSzListCaseFind(const NLIBCSzList* list, const char* str);
// Sorts an unsorted list in the given mode (holes removed; not stable) and sets its mode.
// A list that already has a sort mode only changes its mode.
void NLIBCSzListSort(NLIBCSzList* list, int mode);
// Joins the items with sep between neighbours into buf; returns the length. -1 with 0x0D00 for
// bad parameters, with 0xBF00 when the text does not fit (buf keeps the items that fitted).
int NLIBCSzListDump2Str(const NLIBCSzList* list, const char* sep, char* buf, int size);
// Moves the list into a block of twice the size and frees the old one; returns the new block,
// or null (0x0200) leaving the old block untouched.
[[nodiscard]] NLIBCSzList* NLIBCSzListExpand(NLIBCSzList* list);
// Union of *handle and source. flags 0: the result is *handle itself (compacted, updated when it
// moves); NLIBC_SZLIST_OR_NEW: a new list the caller frees. Null on failure (0x0D00, 0x0200).
NLIBCSzList* NLIBCSzListOr(NLIBCSzList** handle, const NLIBCSzList* source, int flags);

// ---- String hash (only allocation failures are recorded, code 0x0200) ----

// New empty hash with a string area of max(size, 512) bytes and 31 slots; null on failure.
[[nodiscard]] NLIBCSzHash* NLIBCSzHashAlloc(int size);
// Frees the hash; null is allowed.
void NLIBCSzHashFree(NLIBCSzHash* hash);
// Sets key to value; returns the slot index used, -1 on failure. May move the hash (handle).
int NLIBCSzHashSetValue(NLIBCSzHash** handle, const char* key, const char* value);
// The value stored for key; null when absent or for a null argument.
[[nodiscard]] const char* NLIBCSzHashGetValue(const NLIBCSzHash* hash, const char* key);
// Removes key and returns its former value (readable until the hash is rebuilt or freed);
// null when absent or for a null argument.
const char* NLIBCSzHashRemoveKey(NLIBCSzHash* hash, const char* key);
// Number of keys; appends each key to *list (when list is not null) in slot order. -1 for a
// null hash or a failed append. An empty hash returns 0 and leaves the list untouched.
int NLIBCSzHashEnumKey(const NLIBCSzHash* hash, NLIBCSzList** list);

// ---- Owners for C++ callers ----
namespace oxn {

// Owns one container and frees it on destruction. handle() gives the address that the growing
// operations take, so the owner always holds the current block.
template <class T, void (*Free)(T*)>
class ContainerOwner {
 public:
  ContainerOwner() = default;
  explicit ContainerOwner(T* p) : p_(p) {}
  ContainerOwner(const ContainerOwner&) = delete;
  ContainerOwner& operator=(const ContainerOwner&) = delete;
  ContainerOwner(ContainerOwner&& other) noexcept : p_(other.release()) {}
  ContainerOwner& operator=(ContainerOwner&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~ContainerOwner() { reset(); }

  [[nodiscard]] T* get() const { return p_; }
  [[nodiscard]] T** handle() { return &p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  [[nodiscard]] T* release() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  void reset(T* p = nullptr) {
    if (p_ != nullptr && p_ != p) Free(p_);
    p_ = p;
  }

 private:
  T* p_ = nullptr;
};

using SzListOwner = ContainerOwner<NLIBCSzList, NLIBCSzListFree>;
using SzHashOwner = ContainerOwner<NLIBCSzHash, NLIBCSzHashFree>;

}  // namespace oxn
