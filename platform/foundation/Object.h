#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform::foundation {

class Coder;
class Decoder;
class Object;
using ObjectPtr = std::shared_ptr<Object>;

// The root of the system's classes that travel inside Values and keyed archives. Every such class
// supports secure coding: it encodes its fields into a Coder under its class name and is rebuilt
// by a decode function that the ClassRegistry knows by that name. Derive through Coded<> below.
class Object {
 public:
  virtual ~Object() = default;

  // The class name in archives (NSStringFromClass of the class).
  virtual std::string className() const = 0;
  virtual void encodeWithCoder(Coder& coder) const = 0;
  // "<ClassName>" unless the class says more.
  virtual std::string description() const;
  // Identity unless the class compares its fields.
  virtual bool isEqual(const Object& other) const { return this == &other; }
};

// Classes known to the keyed unarchiver: name, superclass name and decode function.
struct ClassInfo {
  using DecodeFunction = ObjectPtr (*)(Decoder&);
  std::string name;
  std::string superclassName;  // "NSObject" for a class derived directly from Object
  DecodeFunction decode = nullptr;
};

class ClassRegistry {
 public:
  // Registers a class once; a second registration of the same name keeps the first.
  static bool add(ClassInfo info);
  static const ClassInfo* find(std::string_view name);
  // True when name is ancestor or (transitively) a registered subclass of it.
  static bool isKindOf(std::string_view name, std::string_view ancestor);
};

// The base that registers a class: `class OVNThing : public Coded<OVNThing> { ... }` or, for a
// subclass, `class OVNSub : public Coded<OVNSub, OVNThing>`. The class T provides
//   static constexpr const char* kClassName = "OVNThing";
//   void encodeWithCoder(Coder&) const override;   (a subclass calls Base::encodeWithCoder first)
//   static std::shared_ptr<T> initWithCoder(Decoder&);   (nullptr when the archive is unusable)
// Registration happens when the class is first used (any constructor of T runs through here) or
// explicitly with registerClass<T>().
template <class T, class Base = Object>
class Coded : public Base {
 public:
  using Base::Base;
  Coded() = default;  // NOLINT: keeps default construction where Base has it

  std::string className() const override {
    (void)autoRegistered;
    return T::kClassName;
  }

  static bool ensureRegistered() {
    static const bool done = registerSelf();
    return done;
  }

 private:
  static ObjectPtr decodeThunk(Decoder& d) { return T::initWithCoder(d); }
  static std::string superName() {
    if constexpr (std::is_same_v<Base, Object>) {
      return "NSObject";
    } else {
      return Base::kClassName;
    }
  }
  static bool registerSelf() {
    if constexpr (!std::is_same_v<Base, Object>) Base::ensureRegistered();
    return ClassRegistry::add({T::kClassName, superName(), &decodeThunk});
  }
  // Registers every class whose code is linked in, before main.
  static inline const bool autoRegistered = ensureRegistered();
};

template <class T>
bool registerClass() {
  return T::ensureRegistered();
}

// Class names of the property-list classes, as secure coding names them.
inline constexpr const char* NSStringClass = "NSString";
inline constexpr const char* NSNumberClass = "NSNumber";
inline constexpr const char* NSDataClass = "NSData";
inline constexpr const char* NSDateClass = "NSDate";
inline constexpr const char* NSArrayClass = "NSArray";
inline constexpr const char* NSDictionaryClass = "NSDictionary";
inline constexpr const char* NSNullClass = "NSNull";

// The classes a decode call accepts. A class matches by name; where an entry asks for it, its
// registered subclasses match too.
class AllowedClasses {
 public:
  struct Entry {
    std::string name;
    bool includeSubclasses = false;
  };

  AllowedClasses() = default;
  AllowedClasses(std::initializer_list<std::string> names);

  // String, number, data, date, array and dictionary.
  static AllowedClasses propertyListClasses();

  AllowedClasses& add(std::string name, bool includeSubclasses = false);
  template <class T>
  AllowedClasses& add(bool includeSubclasses = false) {
    registerClass<T>();
    return add(T::kClassName, includeSubclasses);
  }
  template <class T>
  AllowedClasses& addWithSubclasses() {
    return add<T>(true);
  }

  bool permits(std::string_view className) const;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace platform::foundation
