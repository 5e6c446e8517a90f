// Member calls by declaration: the host reads each registered Xojo declaration, picks the
// overload that fits the arguments and calls the member's function with the exact C signature
// the declaration stands for. Every argument is of the integer class (handles, integers, bytes),
// so one cast per arity and result kind is ABI-correct on SysV and Win64 alike. Anything the host
// cannot pass exactly is refused, never called with guessed arguments.
#include <cstring>
#include <utility>

#include "internal.h"

namespace refhost {

namespace {

using State = Host::State;
using Word = std::uintptr_t;

// How a declared type travels.
enum class TypeKind { String, Integer, UInt32, Boolean, Object, Float, Unsupported };

// Names compare case-blind, and a name in none of the tables counts as a class, so a new scalar
// type must be added here or it would travel as a handle.
TypeKind classify(const std::string& type) {
  static const char* const kFloat[] = {"double", "single", "currency"};
  static const char* const kUnsupported[] = {
      "int8",  "int16", "int32", "uint8", "uint16", "uint64", "byte",    "ptr",       "color",     "text",
      "cstring", "wstring", "pstring", "cfstringref", "windowptr", "auto", "structure", "delegate", "any"};
  if (sameName(type, "string")) return TypeKind::String;
  if (sameName(type, "integer") || sameName(type, "int64")) return TypeKind::Integer;
  if (sameName(type, "uint32")) return TypeKind::UInt32;
  if (sameName(type, "boolean")) return TypeKind::Boolean;
  for (const char* name : kFloat)
    if (sameName(type, name)) return TypeKind::Float;
  for (const char* name : kUnsupported)
    if (sameName(type, name)) return TypeKind::Unsupported;
  // "String()" equals none of the names above, so arrays end up here. An empty type also lands
  // here, which is why decideCall tests for an empty result type before it refuses Unsupported.
  if (type.empty() || type.find('(') != std::string::npos) return TypeKind::Unsupported;  // arrays
  return TypeKind::Object;  // variant, dictionary, or a class name
}

const char* kindName(Value::Kind kind) {
  switch (kind) {
    case Value::Void: return "void";
    case Value::Nil: return "nil";
    case Value::Integer: return "Integer";
    case Value::UInt32: return "UInt32";
    case Value::Boolean: return "Boolean";
    case Value::String: return "String";
    case Value::Object: return "Object";
  }
  return "?";
}

// Nothing is converted: an Integer value does not fit a UInt32 parameter or the reverse, so
// overloads that differ only in integer width stay distinct. Nil fits both String and Object.
bool fits(TypeKind type, const Value& value) {
  switch (type) {
    case TypeKind::String: return value.kind == Value::String || value.kind == Value::Nil;
    case TypeKind::Object: return value.kind == Value::Object || value.kind == Value::Nil;
    case TypeKind::Integer: return value.kind == Value::Integer;
    case TypeKind::UInt32: return value.kind == Value::UInt32;
    case TypeKind::Boolean: return value.kind == Value::Boolean;
    case TypeKind::Float:
    case TypeKind::Unsupported: return false;
  }
  return false;
}

// Expects a pair that fits() accepted, or a value from defaultValue() for the same type. The zero
// for Float and Unsupported is never passed on, since the deciders refuse those types first.
Word wordOf(TypeKind type, const Value& value) {
  switch (type) {
    case TypeKind::String:
    case TypeKind::Object: return reinterpret_cast<Word>(value.handle);
    case TypeKind::Integer: return static_cast<Word>(value.integer);
    // Narrowing to 32 bits first keeps the upper half of the word zero, even when the stored
    // integer is wider or negative.
    case TypeKind::UInt32: return static_cast<Word>(static_cast<std::uint32_t>(value.integer));
    case TypeKind::Boolean: return value.boolean ? 1 : 0;
    case TypeKind::Float:
    case TypeKind::Unsupported: return 0;
  }
  return 0;
}

// The value a declared default stands for, or nullopt when the host cannot make it.
std::optional<Value> defaultValue(TypeKind type, const std::string& text) {
  // The parser keeps a default's quotes, so the text compared here is two quote characters. A
  // literal with content matches no case and ends in nullopt.
  if (type == TypeKind::String && text == "\"\"") return Value::nil();  // the empty string is nil
  if ((type == TypeKind::String || type == TypeKind::Object) && sameName(text, "nil")) return Value::nil();
  if (type == TypeKind::Boolean && sameName(text, "true")) return Value::ofBoolean(true);
  if (type == TypeKind::Boolean && sameName(text, "false")) return Value::ofBoolean(false);
  if (type == TypeKind::Integer || type == TypeKind::UInt32) {
    try {
      std::size_t used = 0;
      long long number = std::stoll(text, &used, 10);
      // stoll stops at the first character it cannot use: "5.5" gives 5 with used 1 of 3, and is
      // rejected rather than cut to 5.
      if (used != text.size()) return std::nullopt;
      return type == TypeKind::Integer ? Value::ofInteger(number) : Value::ofUInt32(static_cast<std::uint32_t>(number));
    } catch (const std::exception&) {
      // stoll throws both when the text does not start with a number and when the number exceeds
      // the range of long long.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Calls `function` with `words` as integer-class arguments, reading a result of type R.
template <typename R, std::size_t... I>
R invokeWith(Word function, const Word* words, std::index_sequence<I...>) {
  using Function = R (*)(decltype(static_cast<void>(I), Word{})...);
  // The comma expression in the alias has type Word for each index, so indices 0, 1, 2 produce the
  // pointer type R (*)(Word, Word, Word) and pass words[0] to words[2].
  return reinterpret_cast<Function>(function)(words[I]...);
}

// Turns the run-time word count into a compile-time one, because a C call needs its argument count
// fixed in the function type.
template <typename R>
R invoke(Word function, const std::vector<Word>& w) {
  const Word* p = w.data();
  switch (w.size()) {
    case 0: return invokeWith<R>(function, p, std::make_index_sequence<0>{});
    case 1: return invokeWith<R>(function, p, std::make_index_sequence<1>{});
    case 2: return invokeWith<R>(function, p, std::make_index_sequence<2>{});
    case 3: return invokeWith<R>(function, p, std::make_index_sequence<3>{});
    case 4: return invokeWith<R>(function, p, std::make_index_sequence<4>{});
    case 5: return invokeWith<R>(function, p, std::make_index_sequence<5>{});
    case 6: return invokeWith<R>(function, p, std::make_index_sequence<6>{});
    case 7: return invokeWith<R>(function, p, std::make_index_sequence<7>{});
    // This branch reads eight words whatever the size, so a list must never be longer than that.
    // Property accessors use at most three words, and decideCall enforces kMaxParameters for
    // methods.
    default: return invokeWith<R>(function, p, std::make_index_sequence<8>{});
  }
}

constexpr std::size_t kMaxParameters = 6;  // with the instance, 7 words; invoke() takes up to 8

// One call into the plug-in, fully decided before it is made.
struct Plan {
  std::string what;          // the declaration or property, for messages
  // The deciders refuse a zero address before they build a plan, so perform() calls this without
  // testing it.
  Word function = 0;
  // Holds the instance first unless the member is shared, then a property's param if there is one,
  // then the arguments from left to right.
  std::vector<Word> words;
  bool hasResult = false;    // false: void
  TypeKind result = TypeKind::Integer;
};

// A storage access of a standard accessor, decided under the lock.
struct Storage {
  // Only instance properties get here; decideProperty refuses a shared one with a standard
  // accessor.
  Handle instance = nullptr;
  std::size_t offset = 0;    // from the start of the block
  std::size_t width = 0;
  TypeKind type = TypeKind::Integer;
};

// The leading false says that no call was made. A call that was made but failed has true there and
// a non-empty error instead.
CallResult refused(std::string why) {
  CallResult result{false, std::move(why), Value{}, std::nullopt};
  return result;
}

// Runs a plan, turning its raw result into a Value and collecting the exceptions it raised.
CallResult perform(State& state, const Plan& plan, bool takeException) {
  CallResult outcome{true, "", Value{}, std::nullopt};
  // Raised exceptions are listed per thread, so calls running on other threads do not mix into
  // this one's count.
  std::thread::id thread = std::this_thread::get_id();
  std::size_t raisedBefore = 0;
  {
    std::lock_guard lock(state.mutex);
    // Remembers how long the list is now, so that a call nested inside another collects only its
    // own entries. The lock ends with this block because plug-in code may call back into the host,
    // which takes the same mutex.
    raisedBefore = state.raised[thread].size();
  }
  // There is one variable per return width, because the C ABIs leave the upper register bits
  // undefined for a narrow result; reading a one-byte Boolean as a full word could pick up
  // garbage.
  Word raw = 0;
  unsigned char byte = 0;
  std::uint32_t u32 = 0;
  bool clean = intoPlugin(state, plan.what, [&] {
    if (!plan.hasResult) {
      invoke<void>(plan.function, plan.words);
    } else if (plan.result == TypeKind::Boolean) {
      byte = invoke<unsigned char>(plan.function, plan.words);
    } else if (plan.result == TypeKind::UInt32) {
      u32 = invoke<std::uint32_t>(plan.function, plan.words);
    } else {
      raw = invoke<Word>(plan.function, plan.words);
    }
  });
  // The outcome still counts as called, but its result stays the default Value because the block
  // below is skipped.
  if (!clean) outcome.error = "a native exception escaped the plug-in from " + plan.what;
  if (plan.hasResult && clean) {
    switch (plan.result) {
      case TypeKind::Boolean: outcome.result = Value::ofBoolean(byte != 0); break;
      case TypeKind::UInt32: outcome.result = Value::ofUInt32(u32); break;
      case TypeKind::Integer: outcome.result = Value::ofInteger(static_cast<std::int64_t>(raw)); break;
      case TypeKind::String:
      case TypeKind::Object: {
        Handle handle = reinterpret_cast<Handle>(raw);
        // A null handle is a valid nil for strings and objects alike, so it skips the liveness
        // check.
        if (handle == nullptr) {
          outcome.result = Value::nil();
          break;
        }
        bool isString = plan.result == TypeKind::String;
        outcome.result = isString ? Value::ofString(handle) : Value::ofObject(handle);
        std::lock_guard lock(state.mutex);
        // An unknown or dead handle is logged as a host error, yet the result is still handed back
        // and outcome.error stays empty. Callers that care must look at the host's errors.
        bool known = isString ? state.findStringLocked(handle) != nullptr && state.findStringLocked(handle)->alive
                              : state.findObjectLocked(handle) != nullptr && state.findObjectLocked(handle)->alive;
        if (!known)
          state.errorLocked(plan.what + " returned a handle that is not a live " +
                            (isString ? "string" : "object"));
        break;
      }
      // Not reached with a result: the deciders refuse these types, and a method without a result
      // type has hasResult false.
      case TypeKind::Float:
      case TypeKind::Unsupported: break;
    }
  }
  {
    std::lock_guard lock(state.mutex);
    std::vector<ExceptionInfo>& raised = state.raised[thread];
    if (raised.size() > raisedBefore) {
      // With 2 entries before the call and 5 after it, entries 2 to 4 go to this outcome and the
      // list shrinks back to 2, leaving the enclosing call's entries for that call to collect.
      outcome.raised.assign(raised.begin() + static_cast<std::ptrdiff_t>(raisedBefore), raised.end());
      raised.resize(raisedBefore);
    }
  }
  // setFromPlugin passes false here, so a property set from inside the plug-in does not take the
  // pending exception away from the host call around it.
  if (takeException) outcome.exception = state.host->takePendingException();
  return outcome;
}

// Reads or writes the instance block directly. No plug-in code runs, so the lock can be held
// throughout, unlike in perform().
CallResult performStorage(State& state, const Storage& storage, const std::optional<Value>& write) {
  CallResult outcome{true, "", Value{}, std::nullopt};
  std::lock_guard lock(state.mutex);
  ObjectRec* object = state.findObjectLocked(storage.instance);
  // The offset already includes the instance header, and decideProperty checked offset plus width
  // against the block size.
  unsigned char* at = object->block.get() + storage.offset;
  if (write) {
    // Only Boolean, UInt32 and Integer reach storage, so the value sits in either boolean or
    // integer. memcpy then drops the bytes beyond the width.
    std::uint64_t bits = write->kind == Value::Boolean ? (write->boolean ? 1u : 0u)
                                                       : static_cast<std::uint64_t>(write->integer);
    std::memcpy(at, &bits, storage.width);  // little-endian: the low bytes first
    return outcome;
  }
  // Must start at zero, because a width of 1 or 4 fills only the low bytes. The stored bytes 78 56
  // 34 12 read back as 0x12345678.
  std::uint64_t bits = 0;
  std::memcpy(&bits, at, storage.width);
  switch (storage.type) {
    case TypeKind::Boolean: outcome.result = Value::ofBoolean(bits != 0); break;
    case TypeKind::UInt32: outcome.result = Value::ofUInt32(static_cast<std::uint32_t>(bits)); break;
    default: outcome.result = Value::ofInteger(static_cast<std::int64_t>(bits)); break;
  }
  return outcome;
}

// The classes from `className` up to its root, as the host has them registered.
std::vector<const ClassInfo*> chainLocked(const State& state, const std::string& className) {
  // The pointers refer to the host's class records, so use them only while the lock is held.
  // Decisions copy what they need into strings and words and may outlive it.
  std::vector<const ClassInfo*> chain;
  std::string name = className;
  // The depth limit ends the walk even if superclass names form a loop.
  for (int depth = 0; depth < 64 && !name.empty(); ++depth) {
    const ClassInfo* info = state.findClassLocked(name);
    // An unregistered superclass ends the chain with what was found so far. An empty chain means
    // className itself is unknown, and callers turn that into a refusal.
    if (info == nullptr) break;
    chain.push_back(info);
    if (!info->hasSuper) break;
    name = info->superName;
  }
  return chain;
}

// Checks the instance a member is called on: null, or a live object of the class or a subclass.
std::optional<std::string> checkInstanceLocked(State& state, Handle instance, const std::string& className) {
  // Null passes because shared members need no instance. Whether the chosen member needs one is
  // decided later, per member.
  if (instance == nullptr) return std::nullopt;
  ObjectRec* object = state.findObjectLocked(instance);
  if (object == nullptr) return std::string("the instance is not an object of this host");
  // Dead objects can still be found by handle, so this test comes after the lookup and can name
  // the class in its message.
  if (!object->alive) return "the instance (" + object->className + ") is dead";
  if (!state.isAKindOfLocked(*object, className)) return "the instance is a " + object->className + ", not a " + className;
  return std::nullopt;
}

// Gives the kinds only, such as "(Integer, nil)", or "()" for no arguments.
std::string describeArgs(const std::vector<Value>& args) {
  std::string text = "(";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ", ";
    text += kindName(args[i].kind);
  }
  return text + ")";
}

// One of method and property is set, and memberText() takes a null method to mean a property. The
// pointers lead into class records and are valid only under the lock.
struct Member {
  const ClassInfo* owner;
  const MethodInfo* method = nullptr;
  const PropertyInfo* property = nullptr;
  bool shared = false;
};

// Properties named `name` along the chain; instance ones first when there is an instance.
std::vector<Member> findProperties(const std::vector<const ClassInfo*>& chain, const std::string& name,
                                   bool withInstance, bool exact) {
  std::vector<Member> found;
  // setFromPlugin asks for an exact, case-sensitive match; the host's own entry points match
  // case-blind.
  auto matches = [&](const std::string& candidate) { return exact ? candidate == name : sameName(candidate, name); };
  // Callers take the front entry, so the order is the rule: the nearest class wins, but an
  // instance property of a base class still comes before a shared property of a derived one.
  if (withInstance)
    for (const ClassInfo* c : chain)
      for (const PropertyInfo& p : c->properties)
        if (matches(p.name)) found.push_back({c, nullptr, &p, false});
  for (const ClassInfo* c : chain)
    for (const PropertyInfo& p : c->sharedProperties)
      if (matches(p.name)) found.push_back({c, nullptr, &p, true});
  return found;
}

// Unlike findProperties, this lists instance methods even when there is no instance, so that
// decideCall can say that one is needed.
std::vector<Member> findMethods(const std::vector<const ClassInfo*>& chain, const std::string& name) {
  std::vector<Member> found;
  auto named = [&](const MethodInfo& m) {
    std::optional<Declaration> d = parseDeclaration(m.declaration);
    // A declaration that does not parse is still matched by the text before its first space or
    // parenthesis. It stays a candidate, and its parse error shows up in the refusal.
    std::string declared = d ? d->name : m.declaration.substr(0, m.declaration.find_first_of(" ("));
    return sameName(declared, name);
  };
  for (const ClassInfo* c : chain)
    for (const MethodInfo& m : c->methods)
      if (named(m)) found.push_back({c, &m, nullptr, false});
  // Shared methods follow all instance methods, and derived classes precede their bases.
  // decideCall settles ties by this order.
  for (const ClassInfo* c : chain)
    for (const MethodInfo& m : c->sharedMethods)
      if (named(m)) found.push_back({c, &m, nullptr, true});
  return found;
}

// Names the class that declares the member, which may be a base of the one asked for, as in "Base
// shared `Make(n as Integer)`" or "Base property Count".
std::string memberText(const Member& m) {
  std::string text = m.owner->name + (m.shared ? " shared " : " ") ;
  return text + (m.method != nullptr ? "`" + m.method->declaration + "`" : "property " + m.property->name);
}

// Decides a property access. `write` set: assignment. Returns a refusal, a Plan or a Storage.
struct Decision {
  // Each finished decision has exactly one of the three set. carryOut() relies on this and takes
  // the plan without a test when the other two are empty.
  std::optional<std::string> refusal;
  std::optional<Plan> plan;
  std::optional<Storage> storage;
};

// The caller must hold state.mutex, though the name does not say so: this reads class records and
// looks up the object.
Decision decideProperty(State& state, const Member& m, Handle instance, const std::optional<Value>& write) {
  const PropertyInfo& p = *m.property;
  std::string what = memberText(m) + " as " + p.type;
  TypeKind type = classify(p.type);
  if (type == TypeKind::Float || type == TypeKind::Unsupported)
    return {what + ": the type " + p.type + " cannot be passed by the reference host", {}, {}};
  if (!m.shared && instance == nullptr) return {what + " needs an instance", {}, {}};
  if (write && !fits(type, *write))
    return {what + " cannot take a " + std::string(kindName(write->kind)) + " value", {}, {}};
  bool standard = write ? p.standardSetter : p.standardGetter;
  Word accessor = write ? p.setter : p.getter;
  // Tested before the standard branch, so a zero accessor means "absent" for standard properties
  // too.
  if (accessor == 0) return {what + (write ? " is read-only" : " has no getter"), {}, {}};
  if (standard) {
    if (m.shared) return {what + ": a shared property has no instance storage for the standard accessor", {}, {}};
    // Only these three types have a storage width. Zero marks String and Object, which are refused
    // below.
    std::size_t width = type == TypeKind::Integer ? 8 : type == TypeKind::UInt32 ? 4 : type == TypeKind::Boolean ? 1 : 0;
    if (width == 0) return {what + ": the reference host keeps no " + p.type + " in instance storage", {}, {}};
    // For standard accessors the low 32 bits of param hold the signed offset and the upper half is
    // ignored: 0x100000010 gives 16.
    auto offset = static_cast<std::int32_t>(static_cast<std::uint64_t>(p.param) & 0xFFFFFFFFu);
    // Needs no null test: the callers have already looked the instance up under this same lock,
    // and a null instance was refused above.
    ObjectRec* object = state.findObjectLocked(instance);
    // Computed in 64 bits so that a large offset cannot wrap. With 24 bytes of instance data, an
    // Integer at offset 16 ends exactly at the block's end and fits, while one at offset 17 is
    // refused.
    std::int64_t end = static_cast<std::int64_t>(kInstanceHeader) + offset + static_cast<std::int64_t>(width);
    if (offset < 0 || end > static_cast<std::int64_t>(object->size))
      return {what + ": storage offset " + std::to_string(offset) + " lies outside the instance data of " +
                  std::to_string(object->size - kInstanceHeader) + " bytes",
              {}, {}};
    return {std::nullopt, std::nullopt, Storage{instance, kInstanceHeader + static_cast<std::size_t>(offset), width, type}};
  }
  Plan plan;
  plan.what = what;
  plan.function = accessor;
  if (!m.shared) plan.words.push_back(reinterpret_cast<Word>(instance));
  // Custom accessors get param back as declared: the getter is called as (instance, param), the
  // setter as (instance, param, value), both without the instance for shared properties.
  plan.words.push_back(static_cast<Word>(p.param));
  if (write) {
    plan.words.push_back(wordOf(type, *write));
  } else {
    plan.hasResult = true;
    plan.result = type;
  }
  return {std::nullopt, plan, std::nullopt};
}

// A value member (`name as T`): the read function, or the assignment function for `write`.
Decision decideValueMember(const Member& m, const Declaration& d, Handle instance, const std::optional<Value>& write) {
  // Follows decideProperty, but there is no param word and no storage: the read function takes the
  // instance alone, the assignment function the instance and the value.
  std::string what = memberText(m);
  TypeKind type = classify(d.resultType);
  if (type == TypeKind::Float || type == TypeKind::Unsupported)
    return {what + ": the type " + d.resultType + " cannot be passed by the reference host", {}, {}};
  if (!m.shared && instance == nullptr) return {what + " needs an instance", {}, {}};
  if (write && !fits(type, *write))
    return {what + " cannot take a " + std::string(kindName(write->kind)) + " value", {}, {}};
  Word function = write ? m.method->setter : m.method->function;
  if (function == 0) return {what + (write ? " has no assignment function" : " has no read function"), {}, {}};
  Plan plan;
  plan.what = what;
  plan.function = function;
  if (!m.shared) plan.words.push_back(reinterpret_cast<Word>(instance));
  if (write) {
    plan.words.push_back(wordOf(type, *write));
  } else {
    plan.hasResult = true;
    plan.result = type;
  }
  return {std::nullopt, plan, std::nullopt};
}

// Matches `args` to a method declaration; the number of defaults used, or a reason.
struct Match {
  // When set, the words below may be only partly filled and must not be used.
  std::optional<std::string> reason;
  int defaultsUsed = 0;
  // Leaves out the instance, which decideCall puts in front.
  std::vector<Word> words;
};

Match matchMethod(const Declaration& d, const std::vector<Value>& args) {
  Match match;
  if (args.size() > d.parameters.size()) {
    match.reason = "takes " + std::to_string(d.parameters.size()) + " argument(s)";
    return match;
  }
  // Walks all parameters, not just those with an argument, so an unsupported or ByRef parameter
  // rules the overload out even if the caller left it off.
  for (std::size_t i = 0; i < d.parameters.size(); ++i) {
    const Parameter& p = d.parameters[i];
    TypeKind type = classify(p.type);
    if (type == TypeKind::Float || type == TypeKind::Unsupported) {
      match.reason = "parameter " + p.name + " has type " + p.type + ", which the reference host cannot pass";
      return match;
    }
    if (p.byRef) {
      match.reason = "parameter " + p.name + " is ByRef, which the reference host cannot pass";
      return match;
    }
    if (i < args.size()) {
      if (!fits(type, args[i])) {
        match.reason = "parameter " + p.name + " as " + p.type + " cannot take a " + kindName(args[i].kind);
        return match;
      }
      match.words.push_back(wordOf(type, args[i]));
      continue;
    }
    if (!p.defaultValue) {
      match.reason = "parameter " + p.name + " has no default";
      return match;
    }
    // For "(a as Integer, b as Integer = 5)" called with 7 alone, the words become 7 and 5 and
    // defaultsUsed becomes 1.
    std::optional<Value> filled = defaultValue(type, *p.defaultValue);
    if (!filled) {
      match.reason = "the default " + *p.defaultValue + " of parameter " + p.name + " is not one the host can make";
      return match;
    }
    match.words.push_back(wordOf(type, *filled));
    ++match.defaultsUsed;
  }
  return match;
}

// The caller must hold state.mutex. Methods take precedence: properties are looked at only if no
// method has the name, whatever its parameters.
Decision decideCall(State& state, const std::vector<const ClassInfo*>& chain, Handle instance, const std::string& className,
                    const std::string& memberName, const std::vector<Value>& args) {
  std::vector<Member> candidates = findMethods(chain, memberName);
  if (candidates.empty()) {
    // A property reached through call(): no argument reads it, one assigns it.
    std::vector<Member> properties = findProperties(chain, memberName, instance != nullptr, false);
    if (!properties.empty() && args.size() <= 1) {
      std::optional<Value> write;
      if (args.size() == 1) write = args[0];
      return decideProperty(state, properties.front(), instance, write);
    }
    return {"class " + className + " has no member named " + memberName, {}, {}};
  }
  // Collects why each candidate was turned down. It is shown only if none fits.
  std::string reasons;
  std::optional<Decision> best;
  int bestDefaults = 0;
  for (const Member& m : candidates) {
    std::string parseError;
    std::optional<Declaration> d = parseDeclaration(m.method->declaration, &parseError);
    std::string why;
    if (!d) {
      why = parseError;
    } else if (!m.shared && instance == nullptr) {
      why = "needs an instance";
    } else if (d->valueMember()) {
      if (args.size() > 1) {
        why = "is a value member: no argument reads it, one assigns it";
      } else {
        std::optional<Value> write;
        if (args.size() == 1) write = args[0];
        Decision decision = decideValueMember(m, *d, instance, write);
        if (decision.refusal) {
          // A value member uses no defaults, so it replaces a method that needed some but not an
          // earlier exact match.
          why = *decision.refusal;
        } else if (!best || bestDefaults > 0) {
          best = decision;
          bestDefaults = 0;
        }
      }
    } else {
      Match match = matchMethod(*d, args);
      // A method without a result classifies as Unsupported here, hence the test for an empty
      // result type in the next condition.
      TypeKind result = classify(d->resultType);
      if (!match.reason && !d->resultType.empty() && (result == TypeKind::Float || result == TypeKind::Unsupported))
        match.reason = "its result type " + d->resultType + " cannot be read by the reference host";
      if (!match.reason && m.method->function == 0) match.reason = "has no function";
      // Keeps the instance plus the arguments within what invoke() can pass.
      if (!match.reason && d->parameters.size() > kMaxParameters)
        match.reason = "has more than " + std::to_string(kMaxParameters) + " parameters";
      if (match.reason) {
        // Fewest defaults wins. With one argument, Foo(a) beats Foo(a, b = 0) in either order; on
        // a tie the earlier candidate stays.
        why = *match.reason;
      } else if (!best || match.defaultsUsed < bestDefaults) {
        Plan plan;
        plan.what = memberText(m);
        plan.function = m.method->function;
        if (!m.shared) plan.words.push_back(reinterpret_cast<Word>(instance));
        plan.words.insert(plan.words.end(), match.words.begin(), match.words.end());
        plan.hasResult = !d->resultType.empty();
        plan.result = result;
        best = Decision{std::nullopt, plan, std::nullopt};
        bestDefaults = match.defaultsUsed;
      }
    }
    if (!why.empty()) reasons += "; " + memberText(m) + " " + why;
  }
  if (best) return *best;
  return {"no overload of " + className + "." + memberName + " takes " + describeArgs(args) + reasons, {}, {}};
}

// Call this after releasing the lock, since perform() and performStorage() take it themselves.
// `write` matters only for storage; a plan already has its value among its words.
CallResult carryOut(State& state, const Decision& decision, const std::optional<Value>& write, bool takeException) {
  if (decision.refusal) return refused(*decision.refusal);
  if (decision.storage) return performStorage(state, *decision.storage, write);
  return perform(state, *decision.plan, takeException);
}

}  // namespace

// The barrier for native exceptions: any that leaves the body is logged and becomes a false
// return, so none unwinds into the caller.
bool intoPlugin(Host::State& state, const std::string& what, const std::function<void()>& body) {
  try {
    // Declared inside the try, so it has already been destroyed when a handler below runs.
    CaptureScope capture;
    body();
    return true;
  } catch (const std::exception& e) {
    state.error("a native exception escaped the plug-in from " + what + ": " + e.what());
  } catch (...) {
    state.error("a native exception escaped the plug-in from " + what + " (not a std::exception)");
  }
  return false;
}

// Starts from the object's own class, not from a class the caller names. False covers a dead
// object, a missing property, a refusal and a failed setter alike.
bool setFromPlugin(Host::State& state, Handle object, const char* property, Value value, const char* who) {
  Decision decision;
  {
    std::lock_guard lock(state.mutex);
    ObjectRec* record = state.findObjectLocked(object);
    if (record == nullptr || !record->alive) return false;
    std::vector<const ClassInfo*> chain = chainLocked(state, record->className);
    std::vector<Member> found = findProperties(chain, property, true, true);
    // Instance properties come first in the list, so a shared one in front means there is no
    // instance property of that name.
    if (found.empty() || found.front().shared) return false;  // no such property: the answer says it
    decision = decideProperty(state, found.front(), object, value);
    if (decision.refusal) {
      state.errorLocked(std::string(who) + ": " + *decision.refusal);
      return false;
    }
  }
  // The lock has been released by now, because a custom setter runs plug-in code that may enter
  // the host again.
  CallResult result = carryOut(state, decision, value, false);
  return result.called && result.error.empty();
}

CallResult Host::call(Handle instanceOrNull, const std::string& className, const std::string& memberName,
                      const std::vector<Value>& args) {
  Decision decision;
  std::optional<Value> write;
  {
    std::lock_guard lock(state_->mutex);
    // Lookup starts at the class the caller names, even if the instance is of a subclass, so
    // members declared only in the subclass are not found.
    std::vector<const ClassInfo*> chain = chainLocked(*state_, className);
    if (chain.empty()) return refused("no registered class named " + className);
    if (auto bad = checkInstanceLocked(*state_, instanceOrNull, className)) return refused(*bad);
    decision = decideCall(*state_, chain, instanceOrNull, className, memberName, args);
    // Property and value-member assignments through call() carry their value in args[0].
    if (decision.storage && args.size() == 1) write = args[0];
  }
  return carryOut(*state_, decision, write, true);
}

namespace {

// Reads (write empty) or assigns a property, or a value member of the same name.
CallResult accessProperty(State& state, Handle instance, const std::string& className, const std::string& property,
                          const std::optional<Value>& write) {
  Decision decision;
  {
    std::lock_guard lock(state.mutex);
    std::vector<const ClassInfo*> chain = chainLocked(state, className);
    if (chain.empty()) return refused("no registered class named " + className);
    if (auto bad = checkInstanceLocked(state, instance, className)) return refused(*bad);
    // Properties go first here, the reverse of call(), where a method of the same name hides them.
    std::vector<Member> found = findProperties(chain, property, instance != nullptr, false);
    if (!found.empty()) {
      decision = decideProperty(state, found.front(), instance, write);
    } else {
      // With no value this is a call without arguments, so reading can also run a method whose
      // parameters all have defaults, or that has none.
      std::vector<Value> args;
      if (write) args.push_back(*write);
      decision = decideCall(state, chain, instance, className, property, args);
    }
  }
  return carryOut(state, decision, write, true);
}

}  // namespace

CallResult Host::get(Handle instance, const std::string& className, const std::string& property) {
  return accessProperty(*state_, instance, className, property, std::nullopt);
}

// A nil value still makes an assignment, because it is the presence of the optional, not its
// content, that tells a write from a read.
CallResult Host::set(Handle instance, const std::string& className, const std::string& property, Value v) {
  return accessProperty(*state_, instance, className, property, v);
}

}  // namespace refhost
