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

namespace tarvo::art_host {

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

  // Instances of the class named `name`, 0 when unknown.
  size_t instances_of(const std::string& name) const;
  bool has_class_dump(const std::string& name) const;
};

HprofSummary read_hprof(const std::string& bytes);

}  // namespace tarvo::art_host
