/*
 * Carries a ProbeReport from the loading process to its parent as lines of text, and renders a
 * report as a listing, as JSON, as a one-line verdict or as an exit status. EncodeForParent builds
 * records with Line, and DecodeFromChild splits them and reads them back with Fields, by position,
 * so both must name the same fields in the same order. Attribute and member records carry no
 * owner: they belong to the latest class or member before them. The file name, host settings,
 * crash code and timeout are used by the formatters but are not part of the transferred text.
 */
#include "probe_report.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "child_process.h"

namespace probe {
namespace {

// The reader looks for exactly this line and ignores all text before it, so writer and reader must
// share the constant.
constexpr const char kProtocolFirstLine[] = "plugin-probe-child 1";

// ---- the child-to-parent lines -------------------------------------------------------------
// One record a line, fields separated by tabs. Plug-in texts can hold any byte, so backslash,
// tab, newline and carriage return are escaped; nothing else needs to be.

std::string Escape(const std::string& text) {
  // Escaping the backslash too keeps the mapping reversible: a real tab becomes backslash t, while
  // a literal backslash followed by t becomes two backslashes and t.
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '\t': escaped += "\\t"; break;
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string Unescape(const std::string& field) {
  std::string text;
  text.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // A backslash that ends the field has nothing to escape and is kept as it is.
    if (field[i] != '\\' || i + 1 == field.size()) {
      text += field[i];
      continue;
    }
    switch (field[++i]) {
      case 't': text += '\t'; break;
      case 'n': text += '\n'; break;
      case 'r': text += '\r'; break;
      // Covers the doubled backslash, which yields one. An escape that Escape does not produce
      // yields its second character.
      default: text += field[i];
    }
  }
  return text;
}

// Builds one line from fields of any printable kind.
class Line {
 public:
  // The tag is stored unescaped, so it must contain no tab or newline. Each field then brings its
  // own leading tab, which lets an empty field still be counted by the reader.
  explicit Line(const char* tag) : text_(tag) {}
  Line& operator<<(const std::string& field) {
    text_ += '\t';
    text_ += Escape(field);
    return *this;
  }
  // Without this overload a string literal would convert to bool in preference to std::string, and
  // the field would be written as 1.
  Line& operator<<(const char* field) { return *this << std::string(field); }
  Line& operator<<(std::uint64_t n) { return *this << std::to_string(n); }
  Line& operator<<(std::int64_t n) { return *this << std::to_string(n); }
  Line& operator<<(std::uint32_t n) { return *this << std::to_string(n); }
  Line& operator<<(std::int32_t n) { return *this << std::to_string(n); }
  Line& operator<<(bool b) { return *this << (b ? "1" : "0"); }
  // Fills two fields, address then place; Fields::code reads the same pair.
  Line& operator<<(const CodeRef& code) { return *this << code.address << code.where; }
  std::string done() const { return text_ + '\n'; }

 private:
  std::string text_;
};

// Reads one line's fields in order; any misfit marks the whole line bad.
class Fields {
 public:
  explicit Fields(std::vector<std::string> fields) : fields_(std::move(fields)) {}
  // Reading past the last field clears ok_ and returns empty text, so the decoder can read a whole
  // record without testing each step and ask ok() once at the end.
  std::string text() { return next_ < fields_.size() ? fields_[next_++] : Bad(); }
  std::uint64_t unsignedNumber() { return Number<std::uint64_t>(std::strtoull); }
  std::int64_t signedNumber() { return Number<std::int64_t>(std::strtoll); }
  std::uint32_t flags() {
    std::uint64_t n = unsignedNumber();
    // The range is tested before narrowing: 4294967296 would otherwise be cut to 0 and look like a
    // valid value.
    if (n > 0xFFFFFFFFu) ok_ = false;
    return static_cast<std::uint32_t>(n);
  }
  std::int32_t int32() {
    std::int64_t n = signedNumber();
    if (n < INT32_MIN || n > INT32_MAX) ok_ = false;
    return static_cast<std::int32_t>(n);
  }
  // Text other than "1" reads as false and does not mark the line bad.
  bool flag() { return text() == "1"; }
  CodeRef code() {
    CodeRef ref;
    ref.address = unsignedNumber();
    ref.where = text();
    return ref;
  }
  // Leftover fields are a misfit too, so a record with one field too many is refused just like one
  // with too few.
  bool ok() const { return ok_ && next_ == fields_.size(); }

 private:
  std::string Bad() {
    ok_ = false;
    return {};
  }
  template <typename T, typename Parse>
  T Number(Parse parse) {
    std::string field = text();
    if (field.empty()) return T{};
    char* end = nullptr;
    T n = static_cast<T>(parse(field.c_str(), &end, 10));
    // Trailing characters spoil the line: "12x" returns 12 but clears ok_.
    if (end == nullptr || *end != '\0') ok_ = false;
    return n;
  }
  std::vector<std::string> fields_;
  std::size_t next_ = 0;
  bool ok_ = true;
};

// These words serve both the child's "load" record and the JSON "outcome" value, so renaming one
// changes what programs reading the JSON see.
const char* OutcomeWord(Outcome outcome) {
  switch (outcome) {
    case Outcome::Loaded: return "loaded";
    case Outcome::NotFound: return "not-found";
    case Outcome::NotALibrary: return "not-a-library";
    case Outcome::NoEntryPoint: return "no-entry-point";
    case Outcome::WrongArchitecture: return "wrong-architecture";
    case Outcome::Crashed: return "crashed";
    case Outcome::TimedOut: return "timed-out";
  }
  return "?";
}

std::optional<Outcome> OutcomeFromWord(const std::string& word) {
  // Searching through OutcomeWord keeps the spelling in one place. An outcome absent from this
  // list could be written by the child but would be refused by the parent.
  for (Outcome o : {Outcome::Loaded, Outcome::NotFound, Outcome::NotALibrary, Outcome::NoEntryPoint,
                    Outcome::WrongArchitecture, Outcome::Crashed, Outcome::TimedOut})
    if (word == OutcomeWord(o)) return o;
  return std::nullopt;
}

// Used for the "member" record and also as the label in the listing, so a change of wording shows
// up in both.
const char* KindWord(Member::Kind kind) {
  switch (kind) {
    case Member::Property: return "Property";
    case Member::SharedProperty: return "Shared Property";
    case Member::Method: return "Method";
    case Member::SharedMethod: return "Shared Method";
    case Member::Event: return "Event";
    case Member::Constant: return "Const";
  }
  return "?";
}

std::optional<Member::Kind> KindFromWord(const std::string& word) {
  // A new kind has to be added here as well, or DecodeFromChild rejects its members.
  for (Member::Kind k : {Member::Property, Member::SharedProperty, Member::Method, Member::SharedMethod,
                         Member::Event, Member::Constant})
    if (word == KindWord(k)) return k;
  return std::nullopt;
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = line.find('\t', start);
    // Splitting comes before unescaping, so a tab inside a plug-in's text cannot be taken for a
    // separator. At the last field tab is npos and substr clips the huge count to the end of the
    // line.
    fields.push_back(Unescape(line.substr(start, tab - start)));
    // At least one field is returned, even for an empty line, which lets the decoder call front()
    // unchecked. "load", "loaded" and an empty message come back as three fields, the last one
    // empty.
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// ---- formatting helpers --------------------------------------------------------------------

std::string Hex(std::uint64_t n) {
  // The longest result is 0x, 16 digits and the terminator, 19 bytes in all.
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%" PRIX64, n);
  return buffer;
}

// What a reader needs to know of a function field.
std::string Describe(const CodeRef& code) {
  if (code.address == 0) return "null";
  // The all-ones address is a marker and not a place in memory, so it gets a word instead of
  // sixteen F digits.
  if (code.address == UINT64_MAX) return "standard";
  return code.where.empty() ? Hex(code.address) : code.where;
}

std::string FormatSeconds(double seconds) {
  char buffer[32];
  // %g drops needless zeros, giving 10 or 0.5, and for finite values its output is also a valid
  // JSON number.
  std::snprintf(buffer, sizeof buffer, "%g", seconds);
  return buffer;
}

std::string Plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + ' ' + (n == 1 ? one : many);
}

// JSON text: control characters escaped, and bytes that are not UTF-8 replaced with U+FFFD so
// the document stays valid whatever a plug-in put in its records.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char c = bytes[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
            out += buffer;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // The length of a well-formed sequence starting here, or 0.
    std::size_t length = 0;
    // The smallest code point that really needs this many bytes; a smaller result means an
    // overlong encoding.
    std::uint32_t lowest = 0;
    // Bytes 0x80 to 0xC1 and 0xF5 upward cannot start a sequence, so they leave length at 0.
    if (c >= 0xC2 && c <= 0xDF) length = 2, lowest = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) length = 3, lowest = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) length = 4, lowest = 0x10000;
    // Keeps the payload bits of the lead byte; each continuation byte then adds six. For E2 82 AC
    // that is 2, then 0x82, then 0x20AC, the euro sign.
    std::uint32_t point = length == 2 ? (c & 0x1Fu) : length == 3 ? (c & 0x0Fu) : (c & 0x07u);
    // A sequence that would run past the end is ruled out here, which also keeps the loop below
    // from reading beyond the text.
    bool good = length != 0 && i + length <= n;
    for (std::size_t k = 1; good && k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) good = false;
      point = (point << 6) | (bytes[i + k] & 0x3Fu);
    }
    // Refuses overlong forms such as E0 80 80, which decodes to 0, values above the Unicode range,
    // and surrogates such as ED A0 80, which decodes to 0xD800.
    if (good && (point < lowest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))) good = false;
    if (good) {
      out.append(text, i, length);
      i += length;
    } else {
      out += "\\ufffd";
      // Only one byte is skipped, so the next one gets its own chance to start a character. E2 82
      // followed by A gives two replacements and then the A.
      ++i;
    }
  }
  out += '"';
  return out;
}

std::string JsonCode(const CodeRef& code) {
  // A bare JSON null, where Describe alone would have produced the quoted word "null".
  if (code.address == 0) return "null";
  return JsonString(Describe(code));
}

std::string JsonBool(bool b) { return b ? "true" : "false"; }

std::string JsonAttributes(const std::vector<Attribute>& attributes) {
  std::string out = "[";
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    if (i > 0) out += ", ";
    out += "{\"name\": " + JsonString(attributes[i].name) + ", \"value\": " + JsonString(attributes[i].value) + "}";
  }
  return out + "]";
}

// The indent is that of the closing bracket; the elements sit two spaces deeper. An empty list
// stays on one line.
std::string JsonStrings(const std::vector<std::string>& texts, const char* indent) {
  if (texts.empty()) return "[]";
  std::string out = "[\n";
  for (std::size_t i = 0; i < texts.size(); ++i)
    out += std::string(indent) + "  " + JsonString(texts[i]) + (i + 1 < texts.size() ? ",\n" : "\n");
  return out + indent + "]";
}

std::string JsonMember(const Member& m) {
  std::string out = "{";
  // For properties text is only the name, so the declaration is put together with the type. For
  // the other kinds text already is the whole declaration.
  if (m.kind == Member::Property || m.kind == Member::SharedProperty) {
    out += "\"name\": " + JsonString(m.text) + ", \"type\": " + JsonString(m.type) +
           ", \"declaration\": " + JsonString(m.text + " As " + m.type);
    out += ", \"flags\": " + std::to_string(m.flags) + ", \"flagsText\": " + JsonString(DescribeFlags(m.flags));
    out += ", \"getter\": " + JsonCode(m.function) + ", \"setter\": " + JsonCode(m.setter);
    // The offset is written only when at least one accessor is a standard one; otherwise the key
    // is absent.
    if (m.standardGetter || m.standardSetter) out += ", \"offset\": " + std::to_string(m.offset);
  } else {
    out += "\"declaration\": " + JsonString(m.text);
    if (m.kind == Member::Method || m.kind == Member::SharedMethod) {
      out += ", \"flags\": " + std::to_string(m.flags) + ", \"flagsText\": " + JsonString(DescribeFlags(m.flags));
      out += ", \"function\": " + JsonCode(m.function) + ", \"setter\": " + JsonCode(m.setter);
    }
  }
  if (!m.attributes.empty()) out += ", \"attributes\": " + JsonAttributes(m.attributes);
  return out + "}";
}

}  // namespace

// ---- child to parent -------------------------------------------------------------------------

std::string EncodeForParent(const ProbeReport& report) {
  // A leading newline ends any unfinished line the plug-in may have left on standard output.
  std::string out = std::string("\n") + kProtocolFirstLine + '\n';
  // The message is sent even when empty, because the reader expects two fields here.
  out += (Line("load") << OutcomeWord(report.outcome) << report.message).done();
  if (report.announcedLevel) out += (Line("level") << *report.announcedLevel).done();
  // Names with a count of 0 are sent as well; the listing needs them for its "Never asked for"
  // line.
  for (const auto& [name, count] : report.resolved)
    out += (Line("resolved") << name << static_cast<std::int32_t>(count)).done();
  for (const auto& c : report.classes) {
    // The flag in front of the superclass name tells a class without a superclass from one whose
    // superclass name is empty.
    out += (Line("class") << c.name << c.superName.has_value() << c.superName.value_or("") << c.version
                          << c.dataSize << c.forSystemUse << c.flags << c.constructor << c.destructor
                          << static_cast<std::int32_t>(c.registrations))
               .done();
    for (const auto& a : c.attributes) out += (Line("class-attribute") << a.name << a.value).done();
    // Each member's attributes must directly follow it, before the next member, because the reader
    // attaches them to the last member it has seen.
    for (const auto& m : c.members) {
      out += (Line("member") << KindWord(m.kind) << m.text << m.type << m.flags << m.function << m.setter
                             << m.standardGetter << m.standardSetter << m.offset)
                 .done();
      for (const auto& a : m.attributes) out += (Line("member-attribute") << a.name << a.value).done();
    }
  }
  for (const auto& name : report.changedRecords) out += (Line("changed") << name).done();
  for (const auto& line : report.diagnostics) out += (Line("diagnostic") << line).done();
  // Lets the reader tell a complete result from one broken off because the process died while
  // writing.
  out += "end\n";
  return out;
}

// Appends to the report's lists as it reads, so the caller should pass a fresh report and ignore
// its contents when the result is false.
bool DecodeFromChild(const std::string& text, ProbeReport& report, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  std::istringstream lines(text);
  std::string line;
  bool started = false;
  bool ended = false;
  bool sawLoad = false;
  while (std::getline(lines, line)) {
    // Text-mode output on Windows ends lines with a carriage return and newline. A carriage return
    // belonging to a field was escaped by the writer, so removing this one loses nothing.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!started) {
      // Whatever the plug-in printed before the first protocol line is skipped.
      started = line == kProtocolFirstLine;
      continue;
    }
    if (line == "end") {
      ended = true;
      break;
    }
    std::vector<std::string> all = SplitTabs(line);
    std::string tag = all.front();
    // The tag is left out, so the reader's first field is the first one after it.
    Fields f(std::vector<std::string>(all.begin() + 1, all.end()));
    if (tag == "load") {
      auto outcome = OutcomeFromWord(f.text());
      if (!outcome) return fail("unknown load result in: " + line);
      report.outcome = *outcome;
      report.message = f.text();
      sawLoad = true;
    } else if (tag == "level") {
      report.announcedLevel = f.int32();
    } else if (tag == "resolved") {
      std::string name = f.text();
      report.resolved.emplace_back(name, static_cast<int>(f.int32()));
    } else if (tag == "class") {
      ClassListing c;
      c.name = f.text();
      bool hasSuper = f.flag();
      // Read even when the flag is false, or the version would be taken from the wrong field.
      std::string superName = f.text();
      if (hasSuper) c.superName = superName;
      c.version = f.int32();
      c.dataSize = f.unsignedNumber();
      c.forSystemUse = f.unsignedNumber();
      c.flags = f.flags();
      c.constructor = f.code();
      c.destructor = f.code();
      c.registrations = static_cast<int>(f.int32());
      report.classes.push_back(std::move(c));
    } else if (tag == "class-attribute" || tag == "member-attribute") {
      Attribute a;
      a.name = f.text();
      a.value = f.text();
      if (report.classes.empty()) return fail("attribute before any class: " + line);
      // The record names no class, so the most recent one is its owner; the check above makes
      // back() valid.
      auto& c = report.classes.back();
      if (tag == "class-attribute") {
        c.attributes.push_back(std::move(a));
      } else {
        if (c.members.empty()) return fail("member attribute before any member: " + line);
        c.members.back().attributes.push_back(std::move(a));
      }
    } else if (tag == "member") {
      if (report.classes.empty()) return fail("member before any class: " + line);
      Member m;
      auto kind = KindFromWord(f.text());
      if (!kind) return fail("unknown member kind in: " + line);
      m.kind = *kind;
      m.text = f.text();
      m.type = f.text();
      m.flags = f.flags();
      m.function = f.code();
      m.setter = f.code();
      m.standardGetter = f.flag();
      m.standardSetter = f.flag();
      m.offset = f.signedNumber();
      report.classes.back().members.push_back(std::move(m));
    } else if (tag == "changed") {
      report.changedRecords.push_back(f.text());
    } else if (tag == "diagnostic") {
      report.diagnostics.push_back(f.text());
    } else {
      return fail("unknown line: " + line);
    }
    // One check covers the whole record, after all branches. The faulty record may already be in
    // the report by then, but the false return discards the result as a whole.
    if (!f.ok()) return fail("malformed line: " + line);
  }
  // The checks run from no first line at all, through a missing "end", to a complete result
  // without a "load" record, so the message names the most basic fault.
  if (!started) return fail("the loading process wrote no result");
  if (!ended) return fail("the loading process's result is cut short");
  if (!sawLoad) return fail("the loading process's result has no load verdict");
  return true;
}

// ---- for people and programs -----------------------------------------------------------------

std::string DescribeFlags(std::uint32_t flags) {
  // Only the bits with a known meaning get a name; a value without any stays plain hex.
  std::string named;
  if ((flags & 0x4) != 0) named += "console-safe";
  if ((flags & 0x40000) != 0) named += named.empty() ? "console-safe request" : " | console-safe request";
  if (named.empty()) return Hex(flags);
  // The remaining bits are appended in hex: flags 0x5 gives "0x5 (console-safe | 0x1)". The loop
  // stops when the shift pushes the top bit out and leaves 0.
  for (std::uint32_t bit = 1; bit != 0; bit <<= 1)
    if ((flags & bit) != 0 && bit != 0x4 && bit != 0x40000) named += " | " + Hex(bit);
  return Hex(flags) + " (" + named + ")";
}

// Prints what was registered and written but not the outcome; FailureLine puts that into words.
std::string FormatListing(const ProbeReport& r) {
  std::string out;
  out += "Plug-in: " + r.file + "\n";
  out += "Host: Xojo " + r.host.version + (r.host.runtime ? ", built application" : ", IDE");
  if (r.host.nullResolver) out += ", null resolver";
  if (!r.host.missing.empty()) {
    out += ", without";
    for (std::size_t i = 0; i < r.host.missing.size(); ++i) out += (i == 0 ? " " : ", ") + r.host.missing[i];
  }
  out += r.host.debug ? ", TVKDEBUG=1\n" : "\n";
  out += "SDK level announced: " + (r.announcedLevel ? std::to_string(*r.announcedLevel) : std::string("none")) +
         "\n";

  bool anyAsked = false;
  // The list can hold names that were never requested, so a non-empty list does not prove that
  // something was asked for.
  for (const auto& entry : r.resolved) anyAsked = anyAsked || entry.second > 0;
  out += anyAsked ? "Entry points resolved:\n" : "Entry points resolved: none\n";
  for (const auto& [name, count] : r.resolved)
    if (count > 0) out += "  " + name + (count == 1 ? std::string() : " (" + std::to_string(count) + " times)") + "\n";
  std::string never;
  for (const auto& [name, count] : r.resolved)
    if (count == 0) never += (never.empty() ? "" : ", ") + name;
  if (!never.empty()) out += "Never asked for: " + never + "\n";

  out += "Classes registered: " + std::to_string(r.classes.size()) + "\n";
  for (const auto& c : r.classes) {
    out += "\nClass " + c.name;
    if (c.superName) out += " Inherits " + *c.superName;
    out += "  [data size " + std::to_string(c.dataSize) + ", flags " + DescribeFlags(c.flags) + "]\n";
    out += "  record version " + std::to_string(c.version) + ", constructor " + Describe(c.constructor) +
           ", destructor " + Describe(c.destructor);
    // This and the registration count appear only when they differ from the usual 0 and 1, which
    // keeps ordinary classes short.
    if (c.forSystemUse != 0) out += ", forSystemUse " + Hex(c.forSystemUse);
    if (c.registrations != 1) out += ", registered " + std::to_string(c.registrations) + " times";
    out += "\n";
    for (const auto& a : c.attributes) out += "  Attribute " + a.name + " = " + a.value + "\n";
    for (const auto& m : c.members) {
      out += std::string("  ") + KindWord(m.kind) + " ";
      switch (m.kind) {
        case Member::Property:
        case Member::SharedProperty:
          out += m.text + " As " + m.type + "  [flags " + DescribeFlags(m.flags) + "; get " + Describe(m.function);
          // A null setter is reported as read-only; for methods below, a null setter simply adds
          // nothing.
          out += m.setter.address == 0 ? std::string(", read-only") : ", set " + Describe(m.setter);
          if (m.standardGetter || m.standardSetter) out += ", offset " + std::to_string(m.offset);
          out += "]";
          break;
        case Member::Method:
        case Member::SharedMethod:
          out += m.text + "  [flags " + DescribeFlags(m.flags) + "; " + Describe(m.function);
          if (m.setter.address != 0) out += ", assign " + Describe(m.setter);
          out += "]";
          break;
        case Member::Event:
        case Member::Constant:
          out += m.text;
          break;
      }
      out += "\n";
      for (const auto& a : m.attributes) out += "    Attribute " + a.name + " = " + a.value + "\n";
    }
  }
  if (!r.changedRecords.empty()) {
    out += "\nRecords changed after registration:";
    for (const auto& name : r.changedRecords) out += " " + name;
    out += "\n";
  }

  out += "\nDiagnostics: " + Plural(r.diagnostics.size(), "line", "lines") + "\n";
  for (const auto& line : r.diagnostics) out += "  " + line + "\n";
  return out;
}

// The JSON is assembled by hand, and each entry writes its own trailing comma. The diagnostics
// come last and have none, so a new key must go before them.
std::string FormatJson(const ProbeReport& r) {
  std::string out = "{\n";
  out += "  \"file\": " + JsonString(r.file) + ",\n";
  out += "  \"host\": {\"version\": " + JsonString(r.host.version) + ", \"runtime\": " + JsonBool(r.host.runtime) +
         ", \"missing\": [";
  for (std::size_t i = 0; i < r.host.missing.size(); ++i) out += (i ? ", " : "") + JsonString(r.host.missing[i]);
  out += "], \"debug\": " + JsonBool(r.host.debug) + ", \"nullResolver\": " + JsonBool(r.host.nullResolver) + "},\n";
  out += "  \"outcome\": " + JsonString(OutcomeWord(r.outcome)) + ",\n";
  out += "  \"exitStatus\": " + std::to_string(ExitStatusFor(r.outcome)) + ",\n";
  // The message, crash and timeoutSeconds keys exist only for the outcomes they concern, so
  // readers must not expect them in each document.
  if (r.outcome != Outcome::Loaded) out += "  \"message\": " + JsonString(FailureLine(r)) + ",\n";
  if (r.outcome == Outcome::Crashed)
    out += "  \"crash\": {\"code\": " + std::to_string(r.crashCode) + ", \"name\": " +
           JsonString(CrashCodeName(r.crashCode)) + "},\n";
  if (r.outcome == Outcome::TimedOut) out += "  \"timeoutSeconds\": " + FormatSeconds(r.timeoutSeconds) + ",\n";
  out += "  \"announcedLevel\": " + (r.announcedLevel ? std::to_string(*r.announcedLevel) : std::string("null")) +
         ",\n";
  out += "  \"resolved\": {";
  for (std::size_t i = 0; i < r.resolved.size(); ++i)
    out += (i ? ", " : "") + JsonString(r.resolved[i].first) + ": " + std::to_string(r.resolved[i].second);
  out += "},\n";
  out += "  \"classes\": [";
  for (std::size_t i = 0; i < r.classes.size(); ++i) {
    const auto& c = r.classes[i];
    out += i ? ",\n    {" : "\n    {";
    out += "\"name\": " + JsonString(c.name) + ", \"superclass\": " +
           (c.superName ? JsonString(*c.superName) : std::string("null"));
    out += ", \"version\": " + std::to_string(c.version) + ", \"dataSize\": " + std::to_string(c.dataSize);
    out += ", \"flags\": " + std::to_string(c.flags) + ", \"flagsText\": " + JsonString(DescribeFlags(c.flags));
    out += ", \"forSystemUse\": " + std::to_string(c.forSystemUse);
    out += ", \"constructor\": " + JsonCode(c.constructor) + ", \"destructor\": " + JsonCode(c.destructor);
    out += ", \"registrations\": " + std::to_string(c.registrations);
    out += ", \"attributes\": " + JsonAttributes(c.attributes);
    // Members are regrouped by kind, keeping their recorded order within a group. A kind without
    // an entry here would drop out of the JSON silently, though the listing would still show it.
    const std::pair<Member::Kind, const char*> groups[] = {
        {Member::Property, "properties"}, {Member::SharedProperty, "sharedProperties"},
        {Member::Method, "methods"},      {Member::SharedMethod, "sharedMethods"},
        {Member::Event, "events"},        {Member::Constant, "constants"}};
    for (const auto& [kind, key] : groups) {
      out += ",\n     \"" + std::string(key) + "\": [";
      bool first = true;
      for (const auto& m : c.members) {
        if (m.kind != kind) continue;
        out += (first ? "\n       " : ",\n       ") + JsonMember(m);
        first = false;
      }
      // If first is still true the group had no members, and the bracket closes on the same line;
      // the key is present either way.
      out += first ? "]" : "\n     ]";
    }
    out += "}";
  }
  out += r.classes.empty() ? "],\n" : "\n  ],\n";
  out += "  \"changedRecords\": " + JsonStrings(r.changedRecords, "  ") + ",\n";
  out += "  \"diagnostics\": " + JsonStrings(r.diagnostics, "  ") + "\n";
  out += "}\n";
  return out;
}

std::string FailureLine(const ProbeReport& r) {
  // The loader's message is added in brackets only when there is one. The crash and timeout texts
  // do not use it, as they are built from the code and the seconds.
  auto detail = [&]() { return r.message.empty() ? std::string() : " (" + r.message + ")"; };
  switch (r.outcome) {
    case Outcome::Loaded: return r.file + ": loaded";
    case Outcome::NotFound: return r.file + ": not found" + detail();
    case Outcome::NotALibrary: return r.file + ": not a loadable library" + detail();
    case Outcome::NoEntryPoint: return r.file + ": no REALPluginMain export" + detail();
    case Outcome::WrongArchitecture: return r.file + ": built for another architecture" + detail();
    case Outcome::Crashed: {
      std::string name = CrashCodeName(r.crashCode);
#if defined(_WIN32)
      // Windows exception codes are customarily read in hex, signal numbers in decimal, so code 11
      // elsewhere reads "signal 11".
      std::string code = "exception " + Hex(r.crashCode);
#else
      std::string code = "signal " + std::to_string(r.crashCode);
#endif
      // The name is left out when CrashCodeName returns empty text for the code.
      return r.file + ": crashed while loading: " + code + (name.empty() ? "" : " (" + name + ")");
    }
    case Outcome::TimedOut:
      return r.file + ": timed out while loading (still running after " + FormatSeconds(r.timeoutSeconds) +
             " s; stopped)";
  }
  return r.file;
}

// Also the source of "exitStatus" in the JSON. The return after the switch is reached only by a
// value outside the listed outcomes, which counts as a failure of the probe itself.
int ExitStatusFor(Outcome outcome) {
  switch (outcome) {
    case Outcome::Loaded: return kExitLoaded;
    case Outcome::NotFound: return kExitNotFound;
    case Outcome::NotALibrary: return kExitNotALibrary;
    case Outcome::NoEntryPoint: return kExitNoEntryPoint;
    case Outcome::WrongArchitecture: return kExitWrongArchitecture;
    case Outcome::Crashed: return kExitCrashed;
    case Outcome::TimedOut: return kExitTimedOut;
  }
  return kExitProbeFailed;
}

}  // namespace probe
