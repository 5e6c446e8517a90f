// Xojo member declarations as the host reads them from method records.
#include <cctype>

#include "internal.h"

namespace refhost {

namespace {

// Line breaks do not count as blanks, so a declaration that contains one outside quotes fails to
// parse.
bool isSpace(char c) { return c == ' ' || c == '\t'; }
bool isIdentifierChar(char c) {
  // The cast is required: isalnum is undefined for negative values, which a plain char may hold
  // for non-ASCII bytes.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Returns a view into the same text, so the result lives only as long as the caller's string.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A small cursor over the declaration text.
struct Reader {
  std::string_view text;
  std::size_t at = 0;

  void skipSpace() {
    while (at < text.size() && isSpace(text[at])) ++at;
  }
  // Moves past blanks first, so after a false answer `at` points to the offending character.
  bool atEnd() {
    skipSpace();
    return at >= text.size();
  }
  // Returns an empty string when no identifier starts here, which callers treat as an error. A
  // leading digit is accepted.
  std::string identifier() {
    skipSpace();
    std::size_t start = at;
    while (at < text.size() && isIdentifierChar(text[at])) ++at;
    return std::string(text.substr(start, at - start));
  }
  // A type name: dotted identifiers, optionally followed by "()" for an array.
  std::string typeName() {
    skipSpace();
    std::size_t start = at;
    while (at < text.size() && (isIdentifierChar(text[at]) || text[at] == '.')) ++at;
    std::size_t end = at;
    // Kept so that a parenthesis that is not an empty pair can be given back: "String ( )" yields
    // "String()", while "Integer(5)" yields "Integer" with the cursor still before the
    // parenthesis.
    std::size_t save = at;
    skipSpace();
    if (at + 1 < text.size() && text[at] == '(' ) {
      std::size_t close = at + 1;
      while (close < text.size() && isSpace(text[close])) ++close;
      if (close < text.size() && text[close] == ')') {
        at = close + 1;
        return std::string(text.substr(start, end - start)) + "()";
      }
    }
    at = save;
    return std::string(text.substr(start, end - start));
  }
  // The keyword `word` (case-blind) followed by a non-identifier character.
  bool keyword(std::string_view word) {
    skipSpace();
    // The cursor never passes the end of the text, so this subtraction cannot wrap.
    if (text.size() - at < word.size()) return false;
    if (!sameName(text.substr(at, word.size()), word)) return false;
    std::size_t after = at + word.size();
    // Keeps "as" from matching the start of a longer name such as "asset". A failed match consumes
    // nothing but blanks.
    if (after < text.size() && isIdentifierChar(text[after])) return false;
    at = after;
    return true;
  }
};

// Splits a parameter list at the commas outside quotes and parentheses.
std::vector<std::string_view> splitParameters(std::string_view list) {
  // There is always at least one part. A trailing comma leaves an empty last one, which
  // parseParameter rejects for lack of a name.
  std::vector<std::string_view> parts;
  int depth = 0;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    char c = list[i];
    if (c == '"') quoted = !quoted;
    // Commas and parentheses inside a quoted default are text, so = "a,b" stays in one part.
    if (quoted) continue;
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (c == ',' && depth == 0) {
      parts.push_back(list.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(list.substr(start));
  return parts;
}

// Returns false so that parsers can report and leave in a single statement. A null error means the
// caller does not want the reason.
bool fail(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
  return false;
}

bool parseParameter(std::string_view text, Parameter& parameter, std::string* error) {
  std::string_view whole = trim(text);
  std::string_view beforeDefault = whole;
  std::size_t equals = std::string_view::npos;
  bool quoted = false;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (whole[i] == '"') quoted = !quoted;
    if (!quoted && whole[i] == '=') {
      equals = i;
      break;
    }
  }
  if (equals != std::string_view::npos) {
    // Stored as raw text, quotes included; calls.cpp turns it into a value only when an argument
    // is left out.
    parameter.defaultValue = std::string(trim(whole.substr(equals + 1)));
    if (parameter.defaultValue->empty()) return fail(error, "empty default in parameter `" + std::string(whole) + "`");
    beforeDefault = whole.substr(0, equals);
  }
  Reader reader{beforeDefault};
  // Both keywords are optional, and "byval" is merely skipped, since it is the default.
  if (reader.keyword("byref")) parameter.byRef = true;
  else reader.keyword("byval");
  parameter.name = reader.identifier();
  if (parameter.name.empty()) return fail(error, "parameter without a name: `" + std::string(whole) + "`");
  if (!reader.keyword("as")) return fail(error, "parameter `" + parameter.name + "` has no `as` type");
  parameter.type = reader.typeName();
  if (parameter.type.empty()) return fail(error, "parameter `" + parameter.name + "` has an empty type");
  if (!reader.atEnd()) return fail(error, "unexpected text after parameter `" + parameter.name + "`");
  return true;
}

}  // namespace

// Folds case byte by byte with tolower, so both names must have the same length in bytes.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

std::optional<Declaration> parseDeclaration(std::string_view text, std::string* error) {
  Declaration declaration;
  Reader reader{text};
  declaration.name = reader.identifier();
  if (declaration.name.empty()) {
    fail(error, "declaration without a name: `" + std::string(text) + "`");
    return std::nullopt;
  }
  reader.skipSpace();
  if (reader.at < text.size() && text[reader.at] == '(') {
    // Separates "Foo()" from "Foo", which would otherwise look alike with no parameters in either.
    declaration.hasParameterList = true;
    // The matching parenthesis, outside quoted defaults.
    int depth = 0;
    bool quoted = false;
    std::size_t close = std::string_view::npos;
    for (std::size_t i = reader.at; i < text.size(); ++i) {
      char c = text[i];
      if (c == '"') quoted = !quoted;
      if (quoted) continue;
      if (c == '(') ++depth;
      // The depth drops only at a closing parenthesis. In "(a as Integer())" it runs 1, 2, 1, 0,
      // so the array's own pair does not end the list.
      if (c == ')' && --depth == 0) {
        close = i;
        break;
      }
    }
    if (close == std::string_view::npos) {
      fail(error, "unbalanced parentheses in `" + std::string(text) + "`");
      return std::nullopt;
    }
    std::string_view list = text.substr(reader.at + 1, close - reader.at - 1);
    // Without this test "Foo()" would fail, because splitting an empty list still yields one
    // nameless part.
    if (!trim(list).empty()) {
      for (std::string_view part : splitParameters(list)) {
        Parameter parameter;
        std::string why;
        if (!parseParameter(part, parameter, &why)) {
          fail(error, why + " in `" + std::string(text) + "`");
          return std::nullopt;
        }
        declaration.parameters.push_back(std::move(parameter));
      }
    }
    reader.at = close + 1;
  }
  if (reader.keyword("as")) {
    declaration.resultType = reader.typeName();
    if (declaration.resultType.empty()) {
      fail(error, "`as` without a type in `" + std::string(text) + "`");
      return std::nullopt;
    }
  }
  // Whatever is left over makes the whole declaration invalid, so a typing slip is reported
  // instead of being half understood.
  if (!reader.atEnd()) {
    fail(error, "unexpected text at offset " + std::to_string(reader.at) + " of `" + std::string(text) + "`");
    return std::nullopt;
  }
  return declaration;
}

}  // namespace refhost
