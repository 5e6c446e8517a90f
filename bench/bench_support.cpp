/*
 * Gives the benchmarks a host to run against, a way to undo in-place changes to the class records,
 * and generated input. HostSession works through process-wide globals, so the session restarted
 * last decides which resolver and version the core sees. The generators use fixed seeds, so the
 * same arguments yield the same data in every run.
 */
#include "bench_support.h"

#include <cstring>
#include <random>

#include "entry/host_api.h"
#include "entry/plugin_entry.h"
#include "notification/notification_classes.h"
#include "plugin_state.h"

namespace bench {

HostSession::HostSession(double version) : version_(version) { Restart(); }

// The old host is destroyed before the new one is built, so a reference taken from host() earlier
// dangles afterwards. The globals are set after the plug-in reset.
void HostSession::Restart() {
  host_.reset();  // one host at a time
  ResetPluginState();
  host_ = std::make_unique<refhost::Host>();
  gResolver = &refhost::Host::Resolve;
  gHostVersion = version_;
  gSDKVersion = SDKLevelForHostVersion(version_);
}

// The copy is shallow: each table is saved at its current address and count, and pointers inside
// entries are kept as pointers.
RecordImage::RecordImage() {
  REALclassDefinition* const records[] = {&gNSNotificationObserverTVK, &gNSNotificationTVK,
                                          &gNSDistributedNotificationCenterTVK, &gNSNotificationCenterTVK,
                                          &gDRNotificationCenterTVK};
  for (REALclassDefinition* d : records) {
    Save(d, sizeof *d);
    Save(d->properties, d->propertyCount * sizeof(REALproperty));
    Save(d->sharedProperties, d->sharedPropertyCount * sizeof(REALproperty));
    Save(d->methods, d->methodCount * sizeof(REALmethodDefinition));
    Save(d->sharedMethods, d->sharedMethodCount * sizeof(REALmethodDefinition));
    Save(d->events, d->eventCount * sizeof(REALevent));
    Save(d->constants, d->constantCount * sizeof(REALconstant));
  }
}

void RecordImage::Save(void* address, std::size_t bytes) {
  if (address == nullptr || bytes == 0) return;
  const auto* at = static_cast<const unsigned char*>(address);
  saved_.push_back({address, std::vector<unsigned char>(at, at + bytes)});
}

void RecordImage::Restore() const {
  // The tables must still live at the saved addresses. The image is not consumed, so this can be
  // repeated before every load.
  for (const Saved& s : saved_) std::memcpy(s.address, s.bytes.data(), s.bytes.size());
}

std::string AsciiText(std::size_t bytes) {
  std::mt19937 random(1);
  std::string text(bytes, ' ');
  // 0x5F values from 0x20 give 0x20..0x7E, so no NUL cuts the text short for strlen.
  for (char& c : text) c = static_cast<char>(0x20 + random() % 0x5F);
  return text;  // c_str() adds the NUL
}

const char* KindName(Utf32Kind kind) {
  switch (kind) {
    case Utf32Kind::Ascii: return "ascii";
    case Utf32Kind::Bmp: return "bmp";
    case Utf32Kind::HalfAstral: return "half_astral";
    case Utf32Kind::BmpWithBad: return "bmp_1pct_bad";
  }
  return "?";
}

std::vector<std::uint32_t> Utf32Input(Utf32Kind kind, std::size_t points) {
  std::mt19937 random(static_cast<std::uint32_t>(kind) + 42);
  auto in = [&](std::uint32_t from, std::uint32_t to) {  // [from, to]
    // The full 32-bit range would wrap the divisor to 0; the widest range used here starts at
    // 0x110000.
    return from + static_cast<std::uint32_t>(random() % (to - from + 1));
  };
  auto bmpMix = [&] {
    switch (random() % 5) {
      case 0: return in(0x20, 0x7E);      // ASCII
      case 1: return in(0xA0, 0x24F);     // Latin
      case 2: return in(0x400, 0x4FF);    // Cyrillic
      case 3: return in(0x4E00, 0x9FFF);  // CJK
      default: {
        std::uint32_t c = in(0x0, 0xFFFF);
        // Flipping bit 14 moves a surrogate to 0x9800..0x9FFF, e.g. 0xD800 becomes 0x9800.
        return (c & 0xF800u) == 0xD800u ? c ^ 0x4000u : c;  // anywhere but the surrogates
      }
    }
  };
  std::vector<std::uint32_t> values(points);
  for (std::uint32_t& c : values) {
    switch (kind) {
      case Utf32Kind::Ascii:
        c = in(0x20, 0x7E);
        break;
      case Utf32Kind::Bmp:
        c = bmpMix();
        break;
      case Utf32Kind::HalfAstral:
        // Each value is drawn separately, so the half is an average, not an exact count.
        c = random() % 2 == 0 ? in(0x10000, 0x10FFFF) : bmpMix();
        break;
      case Utf32Kind::BmpWithBad:
        // Two cases in 200 make the 1%, split evenly between surrogates and values above 0x10FFFF.
        switch (random() % 200) {
          case 0: c = in(0xD800, 0xDFFF); break;
          case 1: c = in(0x110000, 0xFFFFFFFF); break;
          default: c = bmpMix(); break;
        }
        break;
    }
  }
  return values;
}

}  // namespace bench
