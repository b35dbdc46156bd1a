// System::Ipv4Address: the value held, dotted-decimal text in both directions, malformed text,
// and the loopback and private-range classes.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "System/Ipv4Address.h"

using namespace System;

namespace {

struct Vector {
  const char* text;
  uint32_t value;
};

const Vector kWellFormed[] = {
    {"0.0.0.0", 0x00000000},         {"1.2.3.4", 0x01020304},         {"127.0.0.1", 0x7f000001},
    {"254.253.252.251", 0xfefdfcfb}, {"255.255.255.255", 0xffffffff},
};

// Empty parts, too few or too many parts, parts above 255, and leading zeros. A lone "0" is well
// formed, but "00" and "01" are not, so no part can be mistaken for octal.
const char* const kMalformed[] = {
    ".0.0.0.0", "0..0.0.0", "0.0.0",     "0.0.0.",   "0.0.0.0.", "0.0.0.0.0",
    "0.0.0.00", "0.0.0.01", "0.0.0.256", "00.0.0.0", "01.0.0.0", "256.0.0.0",
};

// An address and whether the predicate under test has to hold for it.
struct Class {
  const char* text;
  bool member;
};

}  // namespace

TEST(Ipv4AddressTest, value) {
  Ipv4Address address1(0x00000000);
  ASSERT_EQ(0x00000000, address1.getValue());
  Ipv4Address address2(0xfefdfcfb);
  ASSERT_EQ(0xfefdfcfb, address2.getValue());
  Ipv4Address address3 = address1;
  ASSERT_EQ(0x00000000, address3.getValue());
  Ipv4Address address4 = address2;
  ASSERT_EQ(0xfefdfcfb, address4.getValue());
  // The two copies trade values while address1 and address2 keep theirs, so an assignment has to
  // replace the earlier value completely.
  address3 = address2;
  ASSERT_EQ(0xfefdfcfb, address3.getValue());
  address4 = address1;
  ASSERT_EQ(0x00000000, address4.getValue());
}

TEST(Ipv4AddressTest, dottedDecimal) {
  for (const Vector& v : kWellFormed) {
    ASSERT_EQ(v.value, Ipv4Address(v.text).getValue()) << v.text;
  }

  for (const Vector& v : kWellFormed) {
    ASSERT_EQ(v.text, Ipv4Address(v.value).toDottedDecimal());
  }

  for (const char* text : kMalformed) {
    ASSERT_THROW(Ipv4Address(std::string(text)).getValue(), std::runtime_error) << text;
  }
}

TEST(Ipv4AddressTest, isLoopback) {
  const Class cases[] = {
      {"127.0.0.1", true},       {"127.1.1.1", true},    {"127.1.0.0", true},
      {"127.255.255.255", true}, {"255.0.0.0", false},   {"255.255.255.255", false},
      {"128.1.0.0", false},      {"192.168.1.1", false}, {"10.0.0.1", false},
  };
  for (const Class& c : cases) {
    if (c.member) {
      ASSERT_TRUE(Ipv4Address(c.text).isLoopback()) << c.text;
    } else {
      ASSERT_FALSE(Ipv4Address(c.text).isLoopback()) << c.text;
    }
  }
}

TEST(Ipv4AddressTest, isPrivate) {
  const Class cases[] = {
      // 10.0.0.0/8, both ends and both neighbours
      {"10.0.0.0", true},
      {"10.0.0.1", true},
      {"10.0.0.255", true},
      {"10.255.255.255", true},
      {"11.0.0.255", false},
      {"9.0.0.0", false},
      {"138.0.0.1", false},
      {"255.255.255.255", false},
      // 172.16.0.0/12
      {"172.16.0.255", true},
      {"172.17.0.0", true},
      {"172.19.1.1", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"172.32.0.1", false},
      {"172.15.0.0", false},
      {"172.15.255.255", false},
      // 192.168.0.0/16
      {"192.168.0.0", true},
      {"192.168.1.1", true},
      {"192.168.100.100", true},
      {"192.168.255.255", true},
      {"192.167.255.255", false},
      {"191.168.255.255", false},
      {"192.169.255.255", false},
      {"192.169.0.0", false},
      {"255.255.255.255", false},
  };
  for (const Class& c : cases) {
    if (c.member) {
      ASSERT_TRUE(Ipv4Address(c.text).isPrivate()) << c.text;
    } else {
      ASSERT_FALSE(Ipv4Address(c.text).isPrivate()) << c.text;
    }
  }
}
