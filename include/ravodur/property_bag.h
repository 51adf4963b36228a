// Property bags: where a host saves its controls' properties with its form.
#ifndef RAVODUR_PROPERTY_BAG_H_
#define RAVODUR_PROPERTY_BAG_H_

#include <map>
#include <string>

#include "ravodur/export.h"
#include "ravodur/variant.h"

namespace ravodur {

class RAVODUR_EXPORT PropertyBag {
 public:
  virtual ~PropertyBag();
  // The stored value of name, or default_value when none is stored.
  virtual Variant ReadProperty(const std::string& name, const Variant& default_value) = 0;
  // Stores value under name; a value equal to default_value (numbers compare
  // by value, so 0.0 equals 0) removes what was stored instead.
  virtual void WriteProperty(const std::string& name, const Variant& value,
                             const Variant& default_value) = 0;
};

// A bag in memory.
class RAVODUR_EXPORT MemoryPropertyBag : public PropertyBag {
 public:
  Variant ReadProperty(const std::string& name, const Variant& default_value) override;
  void WriteProperty(const std::string& name, const Variant& value,
                     const Variant& default_value) override;

  const std::map<std::string, Variant>& values() const { return values_; }

 protected:
  std::map<std::string, Variant> values_;
};

// A bag saved to a text file of our own, one property a line:
//
//   # ravodur properties 1
//   AcpuWait = double 1.5
//   TxStr = text "01FF0400..."
//
// Doubles are written so that they read back to the same bits; texts are
// quoted with \\, \", \n, \r, \t and \xHH escapes, so any text survives.
class RAVODUR_EXPORT FilePropertyBag : public MemoryPropertyBag {
 public:
  // Replaces the bag's contents with the file's. A missing file gives an
  // empty bag; a damaged one raises Error 1004 naming the line, and leaves the
  // bag and the file as they were.
  void Load(const std::string& path);
  // Writes the bag atomically: a temporary file beside path is written,
  // flushed to disk and renamed over path, so a crash leaves either the old
  // file or the new one. The saved file keeps the permission bits of the one
  // it replaces; a path that is a symbolic link is written through (the file
  // at the end of the links is replaced, the links stay). Temporaries left by
  // a save that was killed are removed by the next save. Raises Error 1004
  // when it cannot.
  void Save(const std::string& path) const;

  // The file's text for the bag's contents, and the contents of a text.
  std::string Serialize() const;
  static std::map<std::string, Variant> Parse(const std::string& text);
};

// True when two variants hold the same value: numbers of any width by value,
// texts by their characters, arrays element by element.
RAVODUR_EXPORT bool SameValue(const Variant& a, const Variant& b);

}  // namespace ravodur

#endif  // RAVODUR_PROPERTY_BAG_H_
