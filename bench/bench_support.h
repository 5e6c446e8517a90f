// What the benchmark programs share: a reference host for the statically linked core, and the
// generated input they measure on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "refhost/refhost.h"

namespace bench {

// A reference host that the statically linked core talks to as a host of `version`. Strings the
// host made stay in its books until Restart (released ones too: the host never reuses their
// memory), so a benchmark that builds strings restarts it now and then, with the clock stopped.
class HostSession {
 public:
  explicit HostSession(double version = 2021.02);
  // A fresh host and a fresh plug-in state: no string kept, every entry-point slot unresolved.
  void Restart();
  refhost::Host& host() { return *host_; }

 private:
  double version_;
  std::unique_ptr<refhost::Host> host_;
};

// The bytes of the five class records and of their member tables as they are now. Registration
// changes them in place (version stamped, data size rounded, flags adapted to the host), so a
// load after the first sees other records; Restore puts them back and makes the next load a true
// first one. Take the image before the first load.
class RecordImage {
 public:
  RecordImage();
  void Restore() const;

 private:
  struct Saved {
    void* address;
    std::vector<unsigned char> bytes;
  };
  void Save(void* address, std::size_t bytes);
  std::vector<Saved> saved_;
};

// `bytes` printable ASCII bytes, plus a terminating NUL.
std::string AsciiText(std::size_t bytes);

// The four kinds of UTF-32 input of the conversion benchmarks.
enum class Utf32Kind {
  Ascii,        // every value below U+0080
  Bmp,          // a mix of ASCII, Latin, Cyrillic, CJK and other BMP values, no surrogates
  HalfAstral,   // half of the values astral (U+10000..U+10FFFF), at random places
  BmpWithBad,   // the BMP mix with about 1% surrogate values and values above U+10FFFF
};
const char* KindName(Utf32Kind kind);
std::vector<std::uint32_t> Utf32Input(Utf32Kind kind, std::size_t points);

}  // namespace bench
