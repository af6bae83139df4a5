// The hprof reader the runtime-host tests check dumps with: it must refuse what is not a
// whole, well-framed dump, and find classes and instances in one that is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hprof_reader.h"

namespace tarvo::art_host {
namespace {

class Writer {
 public:
  Writer& u1(uint8_t v) { bytes.push_back(static_cast<char>(v)); return *this; }
  Writer& u2(uint16_t v) { return u1(v >> 8).u1(v & 0xFF); }
  Writer& u4(uint32_t v) { return u2(v >> 16).u2(v & 0xFFFF); }
  Writer& text(const std::string& s) { bytes += s; return *this; }
  Writer& record(uint8_t tag, const std::string& body) { return u1(tag).u4(0).u4(static_cast<uint32_t>(body.size())).text(body); }
  std::string bytes;
};

// A dump of one class (java.lang.String, object id 0x100) with two instances.
std::string small_dump(bool with_end = true) {
  Writer w;
  w.text(std::string("JAVA PROFILE 1.0.3") + '\0').u4(4).u4(0).u4(0);
  w.record(0x01, Writer().u4(0x10).text("java/lang/String").bytes);
  w.record(0x02, Writer().u4(1).u4(0x100).u4(0).u4(0x10).bytes);
  Writer heap;
  heap.u1(0xFE).u4(0).u4(0x10);                                       // HEAP_DUMP_INFO
  heap.u1(0x20).u4(0x100).u4(0).u4(0).u4(0).u4(0).u4(0).u4(0).u4(0);  // CLASS_DUMP header
  heap.u4(8).u2(0).u2(1).u4(0x10).u1(10).u4(7).u2(1).u4(0x10).u1(10); // sizes, statics, fields
  for (uint32_t id : {0x200u, 0x204u}) heap.u1(0x21).u4(id).u4(0).u4(0x100).u4(4).u4(1);
  heap.u1(0x23).u4(0x300).u4(0).u4(3).u1(8).text("abc");             // byte[3]
  w.record(0x1C, heap.bytes);
  if (with_end) w.record(0x2C, "");
  return w.bytes;
}

TEST(HprofReader, FindsClassDumpsAndInstances) {
  HprofSummary dump = read_hprof(small_dump());
  EXPECT_EQ("", dump.error);
  EXPECT_EQ("JAVA PROFILE 1.0.3", dump.version);
  EXPECT_EQ(1u, dump.heap_dump_segments);
  EXPECT_TRUE(dump.has_class_dump("java.lang.String"));
  EXPECT_FALSE(dump.has_class_dump("java.lang.Object"));
  EXPECT_EQ(2u, dump.instances_of("java.lang.String"));
}

TEST(HprofReader, RefusesBrokenDumps) {
  std::string good = small_dump();
  std::string bad_sub = good;
  bad_sub[good.find('\xFE')] = '\x77';  // an unknown sub-record tag
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not hprof", std::string("JAVA PROFILX 1.0.3") + '\0' + std::string(12, '\0')},
      {"bad id size", std::string("JAVA PROFILE 1.0.3") + '\0' + std::string("\0\0\0\3", 4) + std::string(8, '\0')},
      {"truncated", good.substr(0, good.size() - 12)},
      {"no end record", small_dump(false)},
      {"unknown sub-record", bad_sub},
  };
  for (const Case& c : cases) EXPECT_NE("", read_hprof(c.bytes).error) << c.name;
}

// The details the dump comparisons use: each record's fields, each primitive array's place,
// and each String's value array found through the String class's `value` field.
TEST(HprofReader, DetailsFindStringValuesThroughTheClassDump) {
  Writer w;
  w.text(std::string("JAVA PROFILE 1.0.3") + '\0').u4(4).u4(0).u4(0);
  w.record(0x01, Writer().u4(0x10).text("java.lang.String").bytes);
  w.record(0x01, Writer().u4(0x11).text("count").bytes);
  w.record(0x01, Writer().u4(0x12).text("value").bytes);
  w.record(0x02, Writer().u4(1).u4(0x100).u4(0).u4(0x10).bytes);
  Writer heap;
  heap.u1(0x21).u4(0x200).u4(0).u4(0x100).u4(12).u4(2).u4(0x208).u4(0x55);  // count, value, then Object's
  heap.u1(0x23).u4(0x208).u4(0).u4(2).u1(8).text("hi");
  heap.u1(0x23).u4(0x300).u4(0).u4(2).u1(5).u2('O').u2(0x3A9);              // a char[]: "OΩ"
  heap.u1(0x05).u4(0x100);                                                  // sticky class root
  heap.u1(0x20).u4(0x100).u4(0).u4(0x400).u4(0).u4(0).u4(0).u4(0).u4(0);    // CLASS_DUMP, super 0x400
  heap.u4(12).u2(0).u2(0).u2(2).u4(0x11).u1(10).u4(0x12).u1(2);            // fields count, value
  w.record(0x1C, heap.bytes);
  w.record(0x2C, "");
  HprofSummary dump = read_hprof(w.bytes, true);
  ASSERT_EQ("", dump.error);
  const HprofDetails& d = dump.details;
  EXPECT_EQ((std::map<uint64_t, uint64_t>{{0x200, 0x208}}), d.string_values);
  ASSERT_EQ(2u, d.primitive_arrays.size());
  EXPECT_EQ("hi", string_text(w.bytes, d.primitive_arrays.at(0x208)));
  EXPECT_EQ("O\xCE\xA9", string_text(w.bytes, d.primitive_arrays.at(0x300)));
  EXPECT_EQ(0x400u, d.class_dumps.at(0x100).super_id);
  EXPECT_EQ(1u, d.roots.size());
  EXPECT_EQ(0x100u, d.instances.at(0x200).first);
}

}  // namespace
}  // namespace tarvo::art_host
