/*
 * Parses a whole hprof dump held in memory into an HprofSummary, in one pass over its records.
 * read_hprof checks the header and walks the records with one Cursor, then gives each body to a
 * second Cursor that ends where the record ends. Heap-dump bodies go to read_sub_record, which
 * adds to the same summary. String values are resolved after the walk, because the String class's
 * dump may follow its instances. A failure leaves a message in `error` beside whatever had been
 * gathered by then.
 */
#include "hprof_reader.h"

#include <string.h>

namespace tarvo::art_host {
namespace {

// Sizes of the basic types by hprof type code; 2 (object) is the identifier size.
size_t type_size(uint8_t type, uint32_t id_size) {
  // 0 marks an unknown type code; read_sub_record refuses a value of such a type, since its length
  // can't be known.
  switch (type) {
    case 2: return id_size;
    case 4: case 8: return 1;
    case 5: case 9: return 2;
    case 6: case 10: return 4;
    case 7: case 11: return 8;
    default: return 0;
  }
}

// A bounded big-endian reader over bytes it does not own, so the string must outlive it. Positions
// count from the start of the whole file, even for a cursor over one record. at_ never passes
// end_, and a read that does not fit moves nothing and leaves its output as it was.
class Cursor {
 public:
  Cursor(const std::string& bytes, size_t begin, size_t end, uint32_t id_size)
      : data_(reinterpret_cast<const uint8_t*>(bytes.data())), at_(begin), end_(end), id_size_(id_size) {}
  bool done() const { return at_ >= end_; }
  size_t at() const { return at_; }
  bool skip(size_t n) {
    // Comparing with what is left, rather than adding n to at_, can't overflow however large n is.
    if (n > end_ - at_) return fail();
    at_ += n;
    return true;
  }
  bool u1(uint8_t& out) { return number(out, 1); }
  bool u2(uint16_t& out) { return number(out, 2); }
  bool u4(uint32_t& out) { return number(out, 4); }
  bool id(uint64_t& out) { return number(out, id_size_); }
  bool failed() const { return failed_; }
  // Copies from `begin` up to the current position, so it is called after the fields in question
  // have been read or skipped.
  std::string bytes_from(size_t begin) const {
    return std::string(reinterpret_cast<const char*>(data_) + begin, at_ - begin);
  }

 private:
  template <typename T>
  bool number(T& out, size_t n) {
    if (n > end_ - at_) return fail();
    uint64_t value = 0;
    // At most 8 bytes fit the accumulator: 00 00 02 08 gives 0x208.
    for (size_t i = 0; i < n; ++i) value = (value << 8) | data_[at_ + i];  // big-endian
    at_ += n;
    out = static_cast<T>(value);
    return true;
  }
  bool fail() {
    failed_ = true;
    return false;
  }
  const uint8_t* data_;
  size_t at_, end_;
  uint32_t id_size_;
  bool failed_ = false;
};

// One sub-record of a heap-dump segment; false (with `error`) when it cannot be read.
bool read_sub_record(Cursor& c, uint32_t id_size, HprofSummary& out, std::string& error, bool details) {
  uint8_t tag = 0;
  uint64_t id = 0, class_id = 0;
  uint32_t u = 0, count = 0;
  uint16_t n = 0;
  if (!c.u1(tag)) return false;
  size_t begin = c.at();
  // The argument is evaluated before the body runs, so the cursor already stands past the fields
  // and bytes_from(begin) copies all of them, without the tag.
  auto root = [&](bool fields) {
    if (!fields) return false;
    if (details) out.details.roots.push_back({tag, begin, c.bytes_from(begin)});
    return true;
  };
  switch (tag) {
    case 0xFF: case 0x05: case 0x07: case 0x89: case 0x8A: case 0x8B: case 0x8C: case 0x8D: case 0x90:
      return root(c.id(id));  // roots of one identifier, and Android's unreachable objects
    case 0x01: return root(c.id(id) && c.id(id));
    case 0x02: case 0x03: case 0x08: case 0x8E: return root(c.id(id) && c.u4(u) && c.u4(u));
    case 0x04: case 0x06: return root(c.id(id) && c.u4(u));
    case 0xFE: return root(c.u4(u) && c.id(id));  // HEAP_DUMP_INFO: heap type and name
    case 0x20: {  // CLASS_DUMP
      HprofDetails::ClassDump dump;
      if (!c.id(class_id) || !c.u4(u) || !c.id(dump.super_id)) return false;
      for (int i = 0; i < 5; ++i)
        if (!c.id(id)) return false;  // loader, signers, domain, two reserved
      if (!c.u4(dump.instance_size) || !c.u2(n)) return false;  // instance size, constant pool
      for (uint16_t i = 0; i < n; ++i) {
        uint16_t index = 0;
        uint8_t type = 0;
        if (!c.u2(index) || !c.u1(type) || type_size(type, id_size) == 0 || !c.skip(type_size(type, id_size)))
          return false;
      }
      // Taken before the count is read, so the copy starts with it: one int static with 4-byte
      // identifiers gives 2 + 4 + 1 + 4 = 11 bytes.
      size_t statics = c.at();
      if (!c.u2(n)) return false;  // static fields with values
      for (uint16_t i = 0; i < n; ++i) {
        uint8_t type = 0;
        if (!c.id(id) || !c.u1(type) || type_size(type, id_size) == 0 || !c.skip(type_size(type, id_size)))
          return false;
      }
      dump.statics = c.bytes_from(statics);
      if (!c.u2(n)) return false;  // instance fields: name and type
      for (uint16_t i = 0; i < n; ++i) {
        uint8_t type = 0;
        if (!c.id(id) || !c.u1(type)) return false;
        dump.fields.push_back({id, type});
      }
      // Recorded without `details` too, as has_class_dump relies on it.
      out.class_dumps.insert(class_id);
      if (details) out.details.class_dumps[class_id] = dump;
      return true;
    }
    case 0x21: {  // INSTANCE_DUMP
      if (!c.id(id) || !c.u4(u) || !c.id(class_id) || !c.u4(count)) return false;
      size_t data = c.at();
      if (!c.skip(count)) return false;
      ++out.instances[class_id];
      if (details) out.details.instances[id] = {class_id, c.bytes_from(data)};
      return true;
    }
    case 0x22: {  // OBJECT_ARRAY_DUMP
      if (!c.id(id) || !c.u4(u) || !c.u4(count) || !c.id(class_id)) return false;
      size_t elements = c.at();
      // Widened before multiplying: in 32 bits, 0x40000000 elements of 4 bytes would wrap to 0 and
      // pass the bounds check.
      if (!c.skip(static_cast<size_t>(count) * id_size)) return false;
      if (details) out.details.object_arrays[id] = {class_id, c.bytes_from(elements)};
      return true;
    }
    case 0x23: case 0xC3: {  // PRIMITIVE_ARRAY_DUMP, and Android's without the data
      uint8_t type = 0;
      if (!c.id(id) || !c.u4(u) || !c.u4(count) || !c.u1(type) || type_size(type, id_size) == 0) return false;
      if (tag == 0xC3) return true;
      // Only the place of the contents is kept, not a copy, so string_text needs the same dump
      // bytes again.
      size_t contents = c.at(), size = static_cast<size_t>(count) * type_size(type, id_size);
      if (!c.skip(size)) return false;
      if (details) out.details.primitive_arrays[id] = {type, count, contents, size};
      return true;
    }
    default:
      // Only the tag has been read here, so one back is its own offset. The other failures leave
      // `error` empty and read_hprof words the message.
      error = "unknown heap-dump sub-record tag " + std::to_string(tag) + " at offset " + std::to_string(c.at() - 1);
      return false;
  }
}

}  // namespace

size_t HprofSummary::instances_of(const std::string& name) const {
  auto found = classes.find(name);
  if (found == classes.end()) return 0;
  auto count = instances.find(found->second);
  return count == instances.end() ? 0 : count->second;
}

bool HprofSummary::has_class_dump(const std::string& name) const {
  auto found = classes.find(name);
  return found != classes.end() && class_dumps.count(found->second) > 0;
}

// Each String instance's value: the identifier in its data where the String class's dump puts
// its `value` field (the class's own fields come first in an instance's data).
void find_string_values(HprofSummary& out) {
  auto string_class = out.classes.find("java.lang.String");
  if (string_class == out.classes.end()) return;
  auto dump = out.details.class_dumps.find(string_class->second);
  if (dump == out.details.class_dumps.end()) return;
  // Sums the sizes of the fields ahead of `value`: with an int `count` before it, `value` lies at
  // offset 4.
  size_t offset = 0;
  bool found = false;
  for (const HprofDetails::Field& field : dump->second.fields) {
    auto name = out.strings.find(field.name_id);
    if (name != out.strings.end() && name->second == "value" && field.type == 2) {
      found = true;
      break;
    }
    offset += type_size(field.type, out.id_size);
  }
  if (!found) return;
  for (const auto& [id, instance] : out.details.instances) {
    // An instance too short to hold the identifier gets no entry.
    if (instance.first != string_class->second || instance.second.size() < offset + out.id_size) continue;
    uint64_t value = 0;
    for (size_t i = 0; i < out.id_size; ++i) value = (value << 8) | static_cast<uint8_t>(instance.second[offset + i]);
    out.details.string_values[id] = value;
  }
}

std::string string_text(const std::string& dump, const HprofDetails::PrimitiveArray& value) {
  std::string text;
  const auto* data = reinterpret_cast<const uint8_t*>(dump.data()) + value.offset;
  for (size_t i = 0; i < value.length; ++i) {
    // Type 5 (char) takes two bytes per unit, high byte first; other types are read as one byte
    // per character.
    unsigned c = value.type == 5 ? (data[2 * i] << 8 | data[2 * i + 1]) : data[i];
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      // For example 0x3A9 becomes 0xC0 | 0x0E = 0xCE, then 0x80 | 0x29 = 0xA9.
      text += static_cast<char>(0xC0 | c >> 6);
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      text += static_cast<char>(0xE0 | c >> 12);
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

HprofSummary read_hprof(const std::string& bytes, bool details) {
  HprofSummary out;
  size_t nul = bytes.find('\0');
  if (nul == std::string::npos || nul > 64) {
    out.error = "no header";
    return out;
  }
  out.version = bytes.substr(0, nul);
  // Compares the 13 characters of the prefix only; the version after it is not checked.
  if (out.version.compare(0, 13, "JAVA PROFILE ") != 0) {
    out.error = "not an hprof header: " + out.version;
    return out;
  }
  // The identifier size is not known yet; the 4 passed here has no effect, as only u4 is called.
  Cursor header(bytes, nul + 1, bytes.size(), 4);
  uint32_t high = 0, low = 0;
  if (!header.u4(out.id_size) || (out.id_size != 4 && out.id_size != 8) || !header.u4(high) || !header.u4(low)) {
    out.error = "bad identifier size or truncated header";
    return out;
  }
  Cursor c(bytes, header.at(), bytes.size(), out.id_size);
  bool last_was_end = false;
  while (!c.done()) {
    uint8_t tag = 0;
    uint32_t time = 0, length = 0;
    size_t record_at = c.at();
    if (!c.u1(tag) || !c.u4(time) || !c.u4(length)) {
      out.error = "truncated record header at offset " + std::to_string(record_at);
      return out;
    }
    size_t body = c.at();
    // This also ensures that the body's cursor stays inside `bytes` and that the skip at the
    // loop's end succeeds.
    if (length > bytes.size() - body) {
      out.error = "record at offset " + std::to_string(record_at) + " runs past the end of the file";
      return out;
    }
    ++out.records;
    // Overwritten by each record, so it ends true only when the final one is HEAP_DUMP_END.
    last_was_end = tag == 0x2C;
    Cursor r(bytes, body, body + length, out.id_size);
    if (tag == 0x01) {  // STRING
      uint64_t id = 0;
      // last_was_end is already false here, so leaving the loop still ends in an error.
      if (!r.id(id)) break;
      out.strings[id] = bytes.substr(r.at(), body + length - r.at());
    } else if (tag == 0x02) {  // LOAD_CLASS
      uint32_t serial = 0, stack = 0;
      uint64_t class_id = 0, name_id = 0;
      if (!r.u4(serial) || !r.id(class_id) || !r.u4(stack) || !r.id(name_id)) {
        out.error = "short LOAD_CLASS record";
        return out;
      }
      // A class name resolves only if its STRING record came earlier; count() keeps the lookup
      // from inserting an entry.
      std::string name = out.strings.count(name_id) ? out.strings[name_id] : "";
      for (char& ch : name)
        if (ch == '/') ch = '.';
      out.classes[name] = class_id;
    } else if (tag == 0x0C || tag == 0x1C) {  // HEAP_DUMP, HEAP_DUMP_SEGMENT
      ++out.heap_dump_segments;
      std::string error;
      while (!r.done()) {
        if (!read_sub_record(r, out.id_size, out, error, details)) {
          // r.at() is where reading stopped, which may be partway into the sub-record.
          out.error = !error.empty() ? error : "heap-dump sub-record runs past its segment at offset " + std::to_string(r.at());
          return out;
        }
      }
    }
    // `c` still stands at the start of the body, so this passes records of other tags and unread
    // bytes alike.
    c.skip(length);
  }
  out.heap_dump_end = last_was_end;
  if (!out.heap_dump_end) out.error = "the last record is not HEAP_DUMP_END";
  if (details) find_string_values(out);
  return out;
}

}  // namespace tarvo::art_host
