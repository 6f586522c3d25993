// Internal helpers of the key-value file modules (file_*, string_*): blank trimming on views,
// a growable byte buffer with explicit allocation checks, a chunked line reader with a fixed
// buffer, and the streaming classifier that tells whether a line carries a key.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace oxn::kv {

// Blanks of the key-value format.
[[nodiscard]] constexpr bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// White space of section headers (isspace in the C locale).
[[nodiscard]] constexpr bool IsSpace(char c) { return IsBlank(c) || c == '\v' || c == '\f'; }

// A section header: '[' first, and ']' (after the first byte) as the last character that is not
// white space.
[[nodiscard]] constexpr bool IsSectionHeader(std::string_view line) {
  if (line.empty() || line.front() != '[') return false;
  size_t i = line.size() - 1;
  while (i > 0 && IsSpace(line[i])) --i;
  return i > 0 && line[i] == ']';
}

// Leading and trailing blanks removed, then one pair of enclosing double quotes.
[[nodiscard]] constexpr std::string_view TrimBlanksAndQuotes(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size() && IsBlank(s[begin])) ++begin;
  size_t end = s.size();
  while (end > begin && IsBlank(s[end - 1])) --end;
  s = s.substr(begin, end - begin);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

// The part of a byte string that C string functions see: up to its first NUL.
[[nodiscard]] inline std::string_view UpToNul(std::string_view s) {
  const auto* nul = static_cast<const char*>(std::memchr(s.data(), '\0', s.size()));
  return nul == nullptr ? s : s.substr(0, static_cast<size_t>(nul - s.data()));
}

// Growable byte buffer on malloc; every growth reports failure instead of throwing. The bytes
// are always followed by a NUL, so c_str() is valid (and "" when nothing was stored).
class ByteBuf {
 public:
  ByteBuf() = default;
  ByteBuf(const ByteBuf&) = delete;
  ByteBuf& operator=(const ByteBuf&) = delete;
  ~ByteBuf() { std::free(data_); }

  [[nodiscard]] bool Append(std::string_view s) {
    if (!Reserve(size_ + s.size() + 1)) return false;
    if (!s.empty()) std::memcpy(data_ + size_, s.data(), s.size());
    size_ += s.size();
    data_[size_] = '\0';
    return true;
  }
  // Makes the buffer n bytes long (new bytes are NUL).
  [[nodiscard]] bool Resize(size_t n) {
    if (!Reserve(n + 1)) return false;
    if (n > size_) std::memset(data_ + size_, 0, n - size_);
    size_ = n;
    data_[size_] = '\0';
    return true;
  }
  void Clear() {
    size_ = 0;
    if (data_ != nullptr) data_[0] = '\0';
  }
  [[nodiscard]] char* data() { return data_; }
  [[nodiscard]] const char* c_str() const { return data_ != nullptr ? data_ : ""; }
  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] std::string_view view() const { return {c_str(), size_}; }

 private:
  [[nodiscard]] bool Reserve(size_t need) {
    if (need <= cap_) return true;
    size_t cap = cap_ < 64 ? 64 : cap_;
    while (cap < need) {
      if (cap > static_cast<size_t>(-1) / 2) return false;
      cap *= 2;
    }
    void* p = std::realloc(data_, cap);
    if (p == nullptr) return false;
    data_ = static_cast<char*>(p);
    cap_ = cap;
    return true;
  }

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// One piece of a line as the reader hands it out: bytes of the current line (never a line
// feed), and whether the line ends after them and with a line feed. With newline set, the line
// feed follows the bytes in memory, so bytes and line feed can be written as one span.
struct LineSegment {
  std::string_view bytes;
  bool ends_line = false;
  bool newline = false;
};

// Reads a descriptor in fixed blocks and cuts them at line feeds, so lines of any length pass
// through in constant memory. A last line without a line feed still ends (newline false).
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // 1 with the next segment, 0 at the end of the file, -1 after a read error.
  [[nodiscard]] int Next(LineSegment* seg) {
    if (pos_ == len_) {
      ssize_t n;
      do {
        n = ::read(fd_, buf_, sizeof buf_);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return -1;
      if (n == 0) {
        if (!mid_line_) return 0;
        mid_line_ = false;
        *seg = LineSegment{{}, true, false};
        return 1;
      }
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    const char* start = buf_ + pos_;
    const size_t avail = len_ - pos_;
    const void* nl = std::memchr(start, '\n', avail);
    if (nl != nullptr) {
      const size_t k = static_cast<size_t>(static_cast<const char*>(nl) - start);
      *seg = LineSegment{{start, k}, true, true};
      pos_ += k + 1;
      mid_line_ = false;
    } else {
      *seg = LineSegment{{start, avail}, false, false};
      pos_ = len_;
      mid_line_ = true;
    }
    return 1;
  }

 private:
  int fd_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool mid_line_ = false;
  char buf_[64 * 1024];
};

// Reads one whole line (without its line feed) into line. 1 with a line, 0 at the end of the
// file, -1 after a read error, -2 when the line does not fit in memory.
[[nodiscard]] inline int ReadWholeLine(LineReader& reader, ByteBuf* line, bool* newline) {
  line->Clear();
  LineSegment seg;
  for (;;) {
    const int r = reader.Next(&seg);
    if (r <= 0) return r;
    if (!line->Append(seg.bytes)) return -2;
    if (seg.ends_line) {
      *newline = seg.newline;
      return 1;
    }
  }
}

// Tells, as the bytes of one line stream in, whether the line carries a key: its first byte is
// not ';' or '#', and its first non-empty '='-separated piece, trimmed of blanks and of one pair
// of enclosing quotes, equals the key byte for byte. A NUL ends what is parsed of the line, as
// it would for a C string. The piece is compared on the fly against the key and against the
// key in quotes, so nothing of the line is stored.
class KeyLineMatcher {
 public:
  enum class Result { kPending, kNoMatch, kMatch };

  explicit KeyLineMatcher(std::string_view key) : key_(key) {}

  void StartLine() {
    phase_ = Phase::kFirstByte;
    result_ = Result::kPending;
    ended_by_equals_ = false;
    started_ = false;
    pos_ = 0;
    core_len_ = 0;
    first_ = last_ = '\0';
    plain_ = quoted_ = Candidate{};
  }

  // Consumes bytes of the line up to and including the one that decides it; returns how many.
  // After the decision nothing more is consumed.
  size_t Feed(std::string_view bytes) {
    if (phase_ == Phase::kFirstByte && !bytes.empty() && IsPlainStart(bytes[0])) {
      // The piece starts at the first byte and not with a quote, so only the bare key can
      // match, and the first byte that differs from it decides: a non-blank (or the piece's
      // end) there leaves the piece different or too short, and a blank there would be inside
      // the piece or after its end. A line that agrees as far as it goes is walked below.
      const size_t n = bytes.size() < key_.size() ? bytes.size() : key_.size();
      for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != key_[i]) {
          result_ = Result::kNoMatch;
          return i + 1;
        }
      }
    }
    size_t i = 0;
    while (i < bytes.size() && result_ == Result::kPending) Step(bytes[i++]);
    return i;
  }

  // The line ended after the bytes fed; newline tells whether a line feed ended it (the line
  // feed belongs to the line as a blank, as it does for a line read with getline).
  void EndLine(bool newline) {
    if (result_ != Result::kPending) return;
    if (newline) Step('\n');
    if (result_ == Result::kPending) EndOfText();
  }

  [[nodiscard]] Result result() const { return result_; }
  // For a match: an '=' ended the key piece (and was the last byte consumed), so the rest of
  // the line is the raw value.
  [[nodiscard]] bool ended_by_equals() const { return ended_by_equals_; }

 private:
  enum class Phase { kFirstByte, kLeadingEquals, kPiece };

  // Agreement of the piece so far with one expected text (the key, or the key in quotes).
  struct Candidate {
    bool ok = true;          // every byte up to the last non-blank agrees
    bool blank_bad = false;  // a blank since the last non-blank disagrees
  };

  // A first byte that starts the key piece itself: not a comment marker, '=', a blank, a quote
  // or the end of the text.
  [[nodiscard]] static constexpr bool IsPlainStart(char c) {
    return c != ';' && c != '#' && c != '=' && c != '"' && c != '\0' && !IsBlank(c);
  }

  [[nodiscard]] char Expected(bool quoted, size_t i) const {
    if (!quoted) return key_[i];
    return (i == 0 || i == key_.size() + 1) ? '"' : key_[i - 1];
  }

  void Track(Candidate& cand, bool quoted, char c, bool blank) {
    if (!cand.ok) return;
    const size_t len = key_.size() + (quoted ? 2 : 0);
    const bool agrees = pos_ < len && Expected(quoted, pos_) == c;
    if (blank) {
      if (!agrees) cand.blank_bad = true;
    } else if (!agrees || cand.blank_bad) {
      cand.ok = false;
    }
  }

  void Step(char c) {
    switch (phase_) {
      case Phase::kFirstByte:
        if (c == ';' || c == '#') {
          result_ = Result::kNoMatch;
          return;
        }
        phase_ = Phase::kLeadingEquals;
        [[fallthrough]];
      case Phase::kLeadingEquals:
        if (c == '=') return;
        if (c == '\0') {  // the text ends without a piece
          result_ = Result::kNoMatch;
          return;
        }
        phase_ = Phase::kPiece;
        [[fallthrough]];
      case Phase::kPiece:
        if (c == '=') {
          ended_by_equals_ = true;
          EndOfText();
          return;
        }
        if (c == '\0') {
          EndOfText();
          return;
        }
        const bool blank = IsBlank(c);
        if (!started_) {
          if (blank) return;  // leading blanks are trimmed
          started_ = true;
          first_ = c;
        }
        Track(plain_, false, c, blank);
        Track(quoted_, true, c, blank);
        ++pos_;
        if (!blank) {
          core_len_ = pos_;
          last_ = c;
        }
        if (!plain_.ok && !quoted_.ok) result_ = Result::kNoMatch;
        return;
    }
  }

  // The piece is complete: compare its trimmed text with the key.
  void EndOfText() {
    if (phase_ != Phase::kPiece) {
      result_ = Result::kNoMatch;
      return;
    }
    const bool in_quotes = core_len_ >= 2 && first_ == '"' && last_ == '"';
    const bool match = in_quotes ? quoted_.ok && core_len_ == key_.size() + 2
                                 : plain_.ok && core_len_ == key_.size();
    result_ = match ? Result::kMatch : Result::kNoMatch;
  }

  std::string_view key_;
  Phase phase_ = Phase::kFirstByte;
  Result result_ = Result::kPending;
  bool ended_by_equals_ = false;
  bool started_ = false;  // a non-blank byte of the piece was seen
  size_t pos_ = 0;        // bytes of the piece since its first non-blank
  size_t core_len_ = 0;   // bytes up to and including the last non-blank
  char first_ = '\0';
  char last_ = '\0';
  Candidate plain_;
  Candidate quoted_;
};

}  // namespace oxn::kv
