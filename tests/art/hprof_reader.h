// A small reader of hprof files as the runtime writes them (format 1.0.3 with Android's
// heap-dump additions), for checking dumps: the header, the record framing to the end of the
// file, the heap-dump segments and their sub-records, and which classes have class dumps and
// instances.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::art_host {

// Every record of a heap dump, for comparing two dumps record by record: what a dump holds
// about each object, class and root, and where each primitive array's contents lie.
struct HprofDetails {
  struct PrimitiveArray {
    uint8_t type = 0;
    uint32_t length = 0;
    size_t offset = 0;  // of the contents in the file
    size_t size = 0;    // bytes of contents
    bool operator==(const PrimitiveArray& o) const { return type == o.type && length == o.length && size == o.size; }
  };
  struct Field {
    uint64_t name_id;
    uint8_t type;
    bool operator==(const Field& o) const { return name_id == o.name_id && type == o.type; }
  };
  struct ClassDump {
    uint64_t super_id = 0;
    uint32_t instance_size = 0;
    std::string statics;  // the static fields' names, types and values as written
    std::vector<Field> fields;
    bool operator==(const ClassDump& o) const {
      return super_id == o.super_id && instance_size == o.instance_size && statics == o.statics && fields == o.fields;
    }
  };
  std::map<uint64_t, ClassDump> class_dumps;
  std::map<uint64_t, std::pair<uint64_t, std::string>> instances;      // id -> class, field data
  std::map<uint64_t, std::pair<uint64_t, std::string>> object_arrays;  // id -> class, elements
  std::map<uint64_t, PrimitiveArray> primitive_arrays;                 // without Android's no-data ones
  struct Root {
    uint8_t tag;
    size_t offset;       // of its fields (after the tag) in the file
    std::string fields;  // as written
    bool operator==(const Root& o) const { return tag == o.tag && fields == o.fields; }
  };
  std::vector<Root> roots;  // and Android's records of one object or heap
  // Each String instance's value array, by the `value` field of the String class's dump.
  std::map<uint64_t, uint64_t> string_values;
};

struct HprofSummary {
  std::string error;  // empty when the whole file parsed
  std::string version;
  uint32_t id_size = 0;
  size_t records = 0;
  size_t heap_dump_segments = 0;
  bool heap_dump_end = false;  // the last record is HEAP_DUMP_END
  std::map<std::string, uint64_t> classes;         // LOAD_CLASS: class name (dots) -> class object id
  std::set<uint64_t> class_dumps;                  // class object ids with a CLASS_DUMP
  std::map<uint64_t, size_t> instances;            // class object id -> INSTANCE_DUMP count
  std::map<uint64_t, std::string> strings;         // STRING records
  HprofDetails details;                            // filled when asked for

  // Instances of the class named `name`, 0 when unknown.
  size_t instances_of(const std::string& name) const;
  bool has_class_dump(const std::string& name) const;
};

HprofSummary read_hprof(const std::string& bytes, bool details = false);
// The text of a String value array (byte: Latin-1 as UTF-8 for ASCII; char: UTF-16, ASCII and
// two-byte UTF-8 only), as `details` of `dump` gives it.
std::string string_text(const std::string& dump, const HprofDetails::PrimitiveArray& value);

}  // namespace tarvo::art_host
